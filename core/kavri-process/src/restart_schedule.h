// When a helper program that was given up may be started again: the first
// restart comes at once; each later one at least a gap after the one before,
// the gap doubling from `first_restart_gap` up to `max_restart_gap`, so that
// a helper that fails again and again (a server that never answers) costs one
// start per gap; a helper that ran for `settled_after` before it was given up
// starts the schedule afresh. A restart that could not start the program
// counts as one: the next waits for the gap.
//
// Reads no clock: every call is given the instant it is about, in steady
// time, so the schedule is the same function of those instants however slow
// the caller is.
#pragma once

#include <chrono>
#include <optional>

namespace kavri::sink {

struct RestartTimes {
  // A helper that takes no byte for this long while units wait is stuck
  // (helper_feed.h; not part of the schedule).
  std::chrono::milliseconds stall_limit{2000};
  std::chrono::milliseconds first_restart_gap{2000};
  std::chrono::milliseconds max_restart_gap{30000};
  std::chrono::milliseconds settled_after{60000};
};

class RestartSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartSchedule(RestartTimes times = {}) : times_(times) {}

  // A helper was started afresh at `now` (not as a restart): the schedule
  // begins again, and no restart is awaited.
  void started(Clock::time_point now);
  // The running helper was given up at `now`: gives the instant from which
  // its restart is due (`now` itself when it may come at once).
  Clock::time_point given_up(Clock::time_point now);
  // Whether a restart is awaited and due at `now`.
  bool due(Clock::time_point now) const;
  // A restart was tried at `now`; `started` says whether the program runs.
  // When it does not, the next try is due one gap later.
  void restart_tried(Clock::time_point now, bool started);
  // Nothing is awaited any more (the helper was stopped).
  void cancel() { restart_at_.reset(); }

  // When the awaited restart is due; none when none is awaited.
  std::optional<Clock::time_point> restart_at() const { return restart_at_; }

 private:
  RestartTimes times_;
  Clock::time_point running_since_{};
  // The earliest instant any restart may come, and the gap that the next
  // restart puts before the one after it.
  Clock::time_point next_allowed_{};
  std::chrono::milliseconds gap_{0};
  std::optional<Clock::time_point> restart_at_;
};

}  // namespace kavri::sink
