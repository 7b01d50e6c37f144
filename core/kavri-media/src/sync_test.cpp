#include "sync.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(AvSynchronizer, WithoutAnAudioClockEveryFrameIsRendered) {
  AvSynchronizer sync(20000);
  const auto now = Clock::now();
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
           Case{"on the clock", clock_now, SyncDecision::render()},
           Case{"20 ms behind", clock_now - 20'000, SyncDecision::render()},
           Case{"20 ms ahead", clock_now + 20'000, SyncDecision::render()},
           Case{"20 ms and 1 us behind", clock_now - 20'001, SyncDecision::drop()},
           Case{"20 ms and 1 us ahead", clock_now + 20'001, SyncDecision::wait_for(microseconds(1))},
           Case{"100 ms ahead", clock_now + 100'000, SyncDecision::wait_for(milliseconds(80))},
       }) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(sync.check_video_frame(1'000'000 - 20'000, t - milliseconds(50)), SyncDecision::render());
  EXPECT_EQ(sync.check_video_frame(1'000'000 - 20'001, t - milliseconds(50)), SyncDecision::drop());
}

}  // namespace
}  // namespace kavri::media
