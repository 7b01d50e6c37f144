/*
 * Logs each open, push and close of the mock sinks through one named logger and keeps the open
 * flag and counters in shared atomics, so push fails before open and after close.
 */
#include "mock_sinks.h"

#include <utility>

#include "logging.h"

namespace kavri::sink {
namespace {
// The logger keeps the name "kavri_sink::dummy": log levels and filters set by
// that name must go on reaching these lines.
std::shared_ptr<spdlog::logger> mock_sink_log() { return logging::logger("kavri_sink::dummy"); }
}  // namespace

MockVideoSink::MockVideoSink(std::string name) : name_(std::move(name)) {}

Result<void> MockVideoSink::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  mock_sink_log()->info("MockVideoSink '{}' opened: {}x{} @ {}fps", name_, width, height, fps);
  // There is no check for an earlier open: a second open only logs and sets the flag again.
  running_->store(true);
  return {};
}

Result<void> MockVideoSink::push(const Nv12Frame& frame, std::int64_t pts_us) {
  if (!running_->load()) return Error("MockVideoSink is not open");
  // Counted only while open; a failed push leaves the frame count and pts unchanged.
  frames_pushed_->fetch_add(1);
  last_pts_us_->store(pts_us);
  mock_sink_log()->trace("MockVideoSink pushed frame {}x{}, pts: {}us", frame.width, frame.height, pts_us);
  return {};
}

void MockVideoSink::close() {
  mock_sink_log()->info("MockVideoSink '{}' closed", name_);
  running_->store(false);
}

MockAudioSink::MockAudioSink(std::string name) : name_(std::move(name)) {}

Result<void> MockAudioSink::open(std::uint32_t sample_rate, std::uint8_t channels) {
  mock_sink_log()->info("MockAudioSink '{}' opened: {}Hz, {} channels", name_, sample_rate, channels);
  // Kept although the rate is dropped: channels() reports it, and it is 1 before any open.
  channels_ = channels;
  running_->store(true);
  return {};
}

Result<void> MockAudioSink::push(std::span<const float> samples, std::int64_t pts_us) {
  if (!running_->load()) return Error("MockAudioSink is not open");
  // Counts floats, not frames: a block of 960 stereo floats adds 960.
  samples_pushed_->fetch_add(samples.size());
  mock_sink_log()->trace("MockAudioSink pushed {} samples, pts: {}us", samples.size(), pts_us);
  return {};
}

void MockAudioSink::close() {
  mock_sink_log()->info("MockAudioSink '{}' closed", name_);
  running_->store(false);
}

}  // namespace kavri::sink
