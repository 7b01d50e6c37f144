// The two sink factories: the PipeWire camera and microphone when a PipeWire
// server runs for the user (is_pipewire_available), mock sinks otherwise.
// Neither fails: making a PipeWire sink only names it (its programs start at
// open, which never fails either), so there is no failure to fall back from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sink.h"

namespace kavri::sink {

// Named `name`, or "Phone Camera" (PipeWire) / "Phone Camera (Virtual)" (mock)
// when none is given.
std::unique_ptr<VideoSink> create_default_video_sink(std::optional<std::string> name = std::nullopt);

// Named `name`, or "Phone Mic" (PipeWire) / "Phone Mic (Virtual)" (mock).
std::unique_ptr<AudioSink> create_default_audio_sink(std::optional<std::string> name = std::nullopt);

}  // namespace kavri::sink
