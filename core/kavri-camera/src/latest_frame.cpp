/*
 * Keeps one frame under a mutex: publish swaps new storage in and bumps the counter, and
 * copy_if_newer copies out only when that counter moved.
 */
#include "latest_frame.h"

#include <algorithm>
#include <cstring>

namespace kavri::camera {

void LatestFrame::publish(std::vector<std::uint8_t>& frame) {
  std::lock_guard lock(mutex_);
  // A swap, not a copy: the caller gets the old storage back.
  frame_.swap(frame);
  ++number_;
}

std::size_t LatestFrame::copy_if_newer(std::uint64_t* seen, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  if (number_ == *seen) return 0;
  *seen = number_;
  const std::size_t n = std::min(out.size(), frame_.size());
  std::memcpy(out.data(), frame_.data(), n);
  return n;
}

std::uint64_t LatestFrame::newest_number() const {
  std::lock_guard lock(mutex_);
  return number_;
}

}  // namespace kavri::camera
