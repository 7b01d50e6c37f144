/*
 * Tests the decisions and counters of AvSynchronizer in four settings: with no audio clock,
 * against a clock running on from its setting, with a clock set after the frame's instant, and for
 * the instant due_at names, including its min and max extremes.
 */
#include "sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavri::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(AvSynchronizer, WithoutAnAudioClockEveryFrameIsRendered) {
  AvSynchronizer sync(20000);
  const auto now = Clock::now();
  // These are extreme pts values on both sides; with no clock none of them is compared, so each
  // renders and is counted.
  for (std::int64_t pts : {INT64_MIN / 2, std::int64_t{-1}, std::int64_t{0}, INT64_MAX / 2}) {
    EXPECT_EQ(sync.check_video_frame(pts, now), SyncDecision::render());
  }
  EXPECT_EQ(sync.frames_rendered(), 4u);
}

TEST(AvSynchronizer, JudgesFramesAgainstTheRunningAudioClock) {
  const std::int64_t P = 5'000'000;
  const auto t = Clock::time_point(std::chrono::hours(10));
  const std::int64_t clock_now = P + 10'000;  // audio clock at t + 10 ms
  struct Case {
    const char* name;
    std::int64_t pts;
    SyncDecision expected;
  };
  for (const Case& c : {
           // The 20000 us tolerance is inclusive on both sides. One microsecond past it drops when
           // behind and waits 1 us when ahead. At 100 ms ahead the frame waits 100000 - 20000 =
           // 80000 us.
           Case{"on the clock", clock_now, SyncDecision::render()},
           Case{"20 ms behind", clock_now - 20'000, SyncDecision::render()},
           Case{"20 ms ahead", clock_now + 20'000, SyncDecision::render()},
           Case{"20 ms and 1 us behind", clock_now - 20'001, SyncDecision::drop()},
           Case{"20 ms and 1 us ahead", clock_now + 20'001, SyncDecision::wait_for(microseconds(1))},
           Case{"100 ms ahead", clock_now + 100'000, SyncDecision::wait_for(milliseconds(80))},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh synchronizer for each case keeps the counters to this case's decision alone, and a
    // Wait leaves both at 0.
    AvSynchronizer sync(20000);
    sync.update_audio_clock(P, t);
    EXPECT_EQ(sync.check_video_frame(c.pts, t + milliseconds(10)), c.expected);
    EXPECT_EQ(sync.frames_rendered(), c.expected.kind == SyncDecision::Kind::Render ? 1u : 0u);
    EXPECT_EQ(sync.frames_dropped(), c.expected.kind == SyncDecision::Kind::Drop ? 1u : 0u);
  }
}

TEST(AvSynchronizer, AClockSetAfterNowDoesNotRunBackwards) {
  AvSynchronizer sync(20000);
  const auto t = Clock::time_point(std::chrono::hours(10));
  sync.update_audio_clock(1'000'000, t);
  // The check comes 50 ms before t. The elapsed time clamps to zero, so the clock reads 1000000
  // and the bounds stay exactly 20000 either way.
  EXPECT_EQ(sync.check_video_frame(1'000'000 - 20'000, t - milliseconds(50)), SyncDecision::render());
  EXPECT_EQ(sync.check_video_frame(1'000'000 - 20'001, t - milliseconds(50)), SyncDecision::drop());
}

// The instant it names is exact: a nanosecond before it the frame still
// waits, at it the frame is rendered.
TEST(AvSynchronizer, NamesTheInstantAnEarlyFrameStopsWaiting) {
  const std::int64_t P = 5'000'000;
  // Not on a whole microsecond, so that the rounding of the run-on time shows.
  const auto t = Clock::time_point(std::chrono::hours(10)) + std::chrono::nanoseconds(500);
  struct Case {
    const char* name;
    std::int64_t pts;
    std::optional<Clock::duration> after_t;  // nothing: no waiting at any instant
  };
  for (const Case& c : {
           Case{"on the clock", P, std::nullopt},
           Case{"behind the clock", P - 50'000, std::nullopt},
           Case{"the tolerance ahead", P + 20'000, std::nullopt},
           Case{"the tolerance and 1 us ahead", P + 20'001, microseconds(1)},
           Case{"100 ms ahead", P + 100'000, milliseconds(80)},
           Case{"ten seconds ahead", P + 10'000'000, microseconds(9'980'000)},
       }) {
    SCOPED_TRACE(c.name);
    AvSynchronizer sync(20000);
    sync.update_audio_clock(P, t);
    const auto due = sync.due_at(c.pts);
    if (!c.after_t) {
      EXPECT_EQ(due, Clock::time_point::min());
      EXPECT_NE(sync.check_video_frame(c.pts, t - milliseconds(1)).kind, SyncDecision::Kind::Wait);
      continue;
    }
    // For P + 100000 the frame is 80000 us early beyond the tolerance, so it is due at t + 80 ms.
    ASSERT_EQ(due, t + *c.after_t);
    // One nanosecond earlier, the run-on time truncates to 79999 us, which leaves the frame 1 us
    // beyond the tolerance.
    EXPECT_EQ(sync.check_video_frame(c.pts, due - std::chrono::nanoseconds(1)).kind, SyncDecision::Kind::Wait);
    EXPECT_EQ(sync.check_video_frame(c.pts, due), SyncDecision::render());
  }
}

TEST(AvSynchronizer, WithoutAnAudioClockNoFrameWaits) {
  AvSynchronizer sync(20000);
  EXPECT_EQ(sync.due_at(INT64_MAX / 2), Clock::time_point::min());
}

TEST(AvSynchronizer, AnInstantBeyondTheClockIsTheLatestOne) {
  AvSynchronizer sync(20000);
  sync.update_audio_clock(0, Clock::time_point::max() - std::chrono::seconds(1));
  // The clock sits 1 s before max, so the room is 1000000 us. An early of 1000001 us exceeds it
  // and saturates to max, while 999999 us still fits.
  EXPECT_EQ(sync.due_at(20'000 + 1'000'001), Clock::time_point::max());
  EXPECT_EQ(sync.due_at(20'000 + 999'999), Clock::time_point::max() - std::chrono::seconds(1) + microseconds(999'999));
}

}  // namespace
}  // namespace kavri::media
