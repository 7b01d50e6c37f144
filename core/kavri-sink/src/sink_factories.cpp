#include "sink_factories.h"

#include "logging.h"
#include "mock_sinks.h"
#include "pipewire.h"

namespace kavri::sink {

std::unique_ptr<VideoSink> create_default_video_sink(std::optional<std::string> name) {
  if (is_pipewire_available()) {
    auto sink = PipeWireVideoSink::create(name.value_or("Phone Camera"));
    if (sink) return std::make_unique<PipeWireVideoSink>(std::move(sink).value());
    logging::logger("kavri_sink")
        ->warn("Failed to initialize PipeWire video sink, falling back to virtual: {}", sink.error().message());
  }
  return std::make_unique<MockVideoSink>(name.value_or("Phone Camera (Virtual)"));
}

std::unique_ptr<AudioSink> create_default_audio_sink(std::optional<std::string> name) {
  if (is_pipewire_available()) {
    auto sink = PipeWireAudioSink::create(name.value_or("Phone Mic"));
    if (sink) return std::make_unique<PipeWireAudioSink>(std::move(sink).value());
    logging::logger("kavri_sink")
        ->warn("Failed to initialize PipeWire audio sink, falling back to virtual: {}", sink.error().message());
  }
  return std::make_unique<MockAudioSink>(name.value_or("Phone Mic (Virtual)"));
}

}  // namespace kavri::sink
