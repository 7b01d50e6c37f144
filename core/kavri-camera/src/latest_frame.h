// The newest complete frame read from the daemon, handed from the thread that
// reads standard input to the thread that publishes into PipeWire. Only the
// latest frame is kept: a publisher that falls behind skips frames instead of
// building up a backlog, and the reader never waits for the publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kavri::camera {

class LatestFrame {
 public:
  explicit LatestFrame(std::size_t frame_bytes) : frame_bytes_(frame_bytes), frame_(frame_bytes) {}

  // Makes `frame` (exactly frame_bytes() long) the latest frame; the caller
  // gets back the storage of the frame it replaces, to read the next one into.
  void publish(std::vector<std::uint8_t>& frame);

  // Copies the latest frame into `out` (up to out.size() bytes) when it is
  // newer than `*seen`, the number of the last frame taken, and updates
  // `*seen`. Returns the number of bytes copied: 0 when no newer frame exists.
  std::size_t copy_if_newer(std::uint64_t* seen, std::span<std::uint8_t> out) const;

  // The number of the latest frame (1 for the first); 0 before any.
  std::uint64_t newest_number() const;

  std::size_t frame_bytes() const { return frame_bytes_; }

 private:
  const std::size_t frame_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> frame_;  // guarded by mutex_
  std::uint64_t number_ = 0;         // guarded by mutex_; 0: no frame yet
};

}  // namespace kavri::camera
