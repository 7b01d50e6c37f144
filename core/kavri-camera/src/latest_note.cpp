/*
 * Each side copies the whole note under the mutex, so neither sees half a publish.
 */
#include "latest_note.h"

namespace kavri::camera {

void LatestNote::publish(const FrameNote& note) {
  std::lock_guard lock(mutex_);
  note_ = note;
}

FrameNote LatestNote::newest() const {
  std::lock_guard lock(mutex_);
  return note_;
}

}  // namespace kavri::camera
