// The newest frame note read from the daemon, handed from the thread that
// reads standard input to the thread that publishes into PipeWire. Only the
// newest is kept: a publisher that falls behind skips frames instead of
// building up a backlog. Both sides hold the lock only to copy the 16-byte
// note (the frame itself stays in its slot, frame_slots.h), so neither waits
// for the other's work.
#pragma once

#include <mutex>

#include "frame_slots.h"

namespace kavri::camera {

class LatestNote {
 public:
  void publish(const FrameNote& note);
  // The newest note; number 0 before any.
  FrameNote newest() const;

 private:
  mutable std::mutex mutex_;
  FrameNote note_;  // guarded by mutex_
};

}  // namespace kavri::camera
