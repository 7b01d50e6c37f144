// Where frames and samples leave the daemon. The media pipeline writes through
// these interfaces without knowing what is behind them (a PipeWire device or a
// mock). Implementations are owned through a unique_ptr and handed to the media
// thread, which alone calls them from then on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "frame.h"

namespace kavri::sink {

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual const std::string& name() const = 0;
  // Prepares the sink for frames of this size and rate. May be called again.
  virtual Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) = 0;
  // Writes one frame, lent for the call. Fails when the sink is not open.
  virtual Result<void> push(const Nv12Frame& frame, std::int64_t pts_us) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual const std::string& name() const = 0;
  virtual Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) = 0;
  // Writes one block of interleaved 32-bit float samples, lent for the call.
  // Fails when the sink is not open.
  virtual Result<void> push(std::span<const float> samples, std::int64_t pts_us) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual std::uint8_t channels() const = 0;
};

}  // namespace kavri::sink
