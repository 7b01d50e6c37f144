// Mock sinks: they count and log what they are given and publish nothing. The
// factories fall back to them where no PipeWire server runs. The flag and the
// counters are shared atomics so that an observer (a test, a benchmark) can
// keep them after the sink itself has moved into the media thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sink.h"

namespace kavri::sink {

class MockVideoSink final : public VideoSink {
 public:
  explicit MockVideoSink(std::string name);

  const std::string& name() const override { return name_; }
  // Logs the size and rate (only logged) and marks the sink open; never fails.
  Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  // Fails with "MockVideoSink is not open" unless open; otherwise counts the
  // frame and remembers its pts.
  Result<void> push(const Nv12Frame& frame, std::int64_t pts_us) override;
  void close() override;
  bool is_open() const override { return running_->load(); }

  std::shared_ptr<std::atomic<bool>> running() const { return running_; }
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed() const { return frames_pushed_; }
  std::shared_ptr<std::atomic<std::int64_t>> last_pts_us() const { return last_pts_us_; }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> last_pts_us_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

class MockAudioSink final : public AudioSink {
 public:
  explicit MockAudioSink(std::string name);

  const std::string& name() const override { return name_; }
  // Stores the channel count (the rate is only logged), marks the sink open.
  Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) override;
  // Fails with "MockAudioSink is not open" unless open; otherwise adds the
  // block's sample count to samples_pushed.
  Result<void> push(std::span<const float> samples, std::int64_t pts_us) override;
  void close() override;
  bool is_open() const override { return running_->load(); }
  std::uint8_t channels() const override { return channels_; }

  std::shared_ptr<std::atomic<bool>> running() const { return running_; }
  std::shared_ptr<std::atomic<std::uint64_t>> samples_pushed() const { return samples_pushed_; }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> samples_pushed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint8_t channels_ = 1;
};

}  // namespace kavri::sink
