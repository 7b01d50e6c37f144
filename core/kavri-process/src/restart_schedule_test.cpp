#include "restart_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using Clock = RestartSchedule::Clock;
using std::chrono::milliseconds;

Clock::time_point at(milliseconds ms) { return Clock::time_point{} + std::chrono::hours(1) + ms; }
milliseconds since_zero(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - at(0ms)); }

// A helper started at 0 and, whenever it is given up, restarted as soon as
// the schedule says: each entry of `starts` is how one start went (the first
// is the helper's own start, the others restarts), running for that long
// before it was given up, or nullopt for a restart that could not start the
// program. The instants of the restarts tried follow from the schedule alone
// (RestartTimes' defaults: 2 s doubling to 30 s, afresh after 60 s).
TEST(RestartSchedule, RestartsComeAtOnceThenAfterGapsThatDoubleAndAfreshOnceAHelperHasSettled) {
  struct Case {
    std::string name;
    std::vector<std::optional<milliseconds>> starts;
    std::vector<milliseconds> restarts;
  };
  const std::optional<milliseconds> ends = 0ms, a_minute = 60s, cannot_start = std::nullopt;
  const std::vector<Case> cases = {
      {"ends at once, again and again",
       {ends, ends, ends, ends, ends, ends, ends, ends},
       {0s, 2s, 6s, 14s, 30s, 60s, 90s}},
      {"runs a minute each time", {a_minute, a_minute, a_minute, a_minute}, {60s, 120s, 180s}},
      // 59 s after the restart at 6 s: the gap goes on growing (16 s).
      {"runs just under a minute once the gap has grown", {ends, ends, ends, 59s, ends, ends}, {0s, 2s, 6s, 65s, 81s}},
      {"settles after failing, then fails again",
       {ends, ends, ends, ends, a_minute, ends, ends},
       {0s, 2s, 6s, 14s, 74s, 76s}},
      {"cannot be started twice", {ends, cannot_start, cannot_start, ends, ends}, {0s, 2s, 6s, 14s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartSchedule schedule{RestartTimes{}};
    schedule.started(at(0ms));
    EXPECT_FALSE(schedule.restart_at().has_value());
    EXPECT_FALSE(schedule.due(at(0ms)));
    Clock::time_point now = at(0ms);
    std::vector<milliseconds> tried;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const auto& start = c.starts[i];
      if (i > 0) {
        tried.push_back(since_zero(now));
        schedule.restart_tried(now, start.has_value());
      }
      Clock::time_point due;
      if (start) {
        EXPECT_FALSE(schedule.restart_at().has_value());
        now += *start;
        due = schedule.given_up(now);
      } else {
        ASSERT_TRUE(schedule.restart_at().has_value());
        due = *schedule.restart_at();
      }
      EXPECT_EQ(schedule.restart_at(), due);
      if (due > now) {
        EXPECT_FALSE(schedule.due(due - 1ms));
      }
      EXPECT_TRUE(schedule.due(due));
      now = due;
    }
    EXPECT_EQ(tried, c.restarts);
  }
}

// A fresh start (a new command, or the same one started again by its owner)
// forgets the gaps the restarts before it built up; a cancelled schedule
// awaits nothing.
TEST(RestartSchedule, AFreshStartBeginsTheScheduleAgainAndCancelAwaitsNothing) {
  RestartSchedule schedule{RestartTimes{}};
  schedule.started(at(0ms));
  // Restarts at 0, 2, 6, 14 and 30 s: the next may come at 60 s.
  for (int i = 0; i < 5; ++i) schedule.restart_tried(schedule.given_up(at(0ms)), true);
  EXPECT_EQ(schedule.given_up(at(1s)), at(60s));

  schedule.started(at(2s));
  EXPECT_FALSE(schedule.due(at(100s)));
  EXPECT_EQ(schedule.given_up(at(2s)), at(2s));
  schedule.restart_tried(at(2s), true);
  EXPECT_EQ(schedule.given_up(at(2s)), at(4s));

  schedule.cancel();
  EXPECT_FALSE(schedule.restart_at().has_value());
  EXPECT_FALSE(schedule.due(at(1000s)));
}

}  // namespace
}  // namespace kavri::sink
