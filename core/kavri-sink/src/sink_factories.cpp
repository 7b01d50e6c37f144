#include "sink_factories.h"

#include "mock_sinks.h"
#include "pipewire_audio_sink.h"
#include "pipewire_server.h"
#include "pipewire_video_sink.h"

namespace kavri::sink {

// The PipeWire sinks' create() only names and logs the sink and never fails,
// so its value is taken as it is.

std::unique_ptr<VideoSink> create_default_video_sink(std::optional<std::string> name) {
  if (!is_pipewire_available()) return std::make_unique<MockVideoSink>(name.value_or("Phone Camera (Virtual)"));
  return std::make_unique<PipeWireVideoSink>(PipeWireVideoSink::create(name.value_or("Phone Camera")).value());
}

std::unique_ptr<AudioSink> create_default_audio_sink(std::optional<std::string> name) {
  if (!is_pipewire_available()) return std::make_unique<MockAudioSink>(name.value_or("Phone Mic (Virtual)"));
  return std::make_unique<PipeWireAudioSink>(PipeWireAudioSink::create(name.value_or("Phone Mic")).value());
}

}  // namespace kavri::sink
