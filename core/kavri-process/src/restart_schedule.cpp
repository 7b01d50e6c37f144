/*
 * Keeps three values, all set from the instants callers pass in: when the helper began running,
 * the earliest instant a restart may come, and the current gap. given_up sets the awaited restart,
 * and restart_tried moves the next allowed instant one gap ahead.
 */
#include "restart_schedule.h"

#include <algorithm>

namespace kavri::sink {

void RestartSchedule::started(Clock::time_point now) {
  running_since_ = now;
  next_allowed_ = now;
  gap_ = times_.first_restart_gap;
  restart_at_.reset();
}

RestartSchedule::Clock::time_point RestartSchedule::given_up(Clock::time_point now) {
  if (now - running_since_ >= times_.settled_after) {
    next_allowed_ = now;
    gap_ = times_.first_restart_gap;
  }
  restart_at_ = std::max(now, next_allowed_);
  return *restart_at_;
}

bool RestartSchedule::due(Clock::time_point now) const { return restart_at_ && now >= *restart_at_; }

void RestartSchedule::restart_tried(Clock::time_point now, bool started) {
  next_allowed_ = now + gap_;
  // With the defaults the gap goes 2, 4, 8, 16 s, then 30 s, since 32 s is capped at
  // max_restart_gap.
  gap_ = std::min(gap_ * 2, times_.max_restart_gap);
  if (started) {
    running_since_ = now;
    restart_at_.reset();
  } else {
    restart_at_ = next_allowed_;
  }
}

}  // namespace kavri::sink
