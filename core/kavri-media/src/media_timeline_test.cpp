#include "media_timeline.h"

#include <gtest/gtest.h>

namespace kavri::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

RtpPacket at(Clock::time_point arrival, std::uint32_t timestamp) {
  RtpPacket p;
  p.arrival = arrival;
  p.timestamp = timestamp;
  return p;
}

TEST(MediaTimeline, BothMediaMeetOnOneTimeline) {
  const auto epoch = Clock::time_point(std::chrono::hours(3));
  MediaTimeline video(epoch, 90000);
  MediaTimeline audio(epoch, 48000);
  // The same wall-clock millisecond, as the ingest stamps it at both rates.
  const std::uint64_t unix_ms = 1'765'000'000'123ull;
  const auto video_ts = [&](std::uint64_t ms) { return static_cast<std::uint32_t>(ms * 90); };
  const auto audio_ts = [&](std::uint64_t ms) { return static_cast<std::uint32_t>(ms * 48); };

  EXPECT_EQ(audio.pts_us(at(epoch + milliseconds(100), audio_ts(unix_ms))), 100'000);
  EXPECT_EQ(video.pts_us(at(epoch + milliseconds(105), video_ts(unix_ms + 5))), 105'000);
  // Later packets advance by their timestamps, whatever their arrival says.
  EXPECT_EQ(audio.pts_us(at(epoch + milliseconds(900), audio_ts(unix_ms + 20))), 120'000);
  EXPECT_EQ(video.pts_us(at(epoch + milliseconds(900), video_ts(unix_ms + 38))), 138'000);
  // A reordered packet steps back.
  EXPECT_EQ(video.pts_us(at(epoch + milliseconds(900), video_ts(unix_ms + 30))), 130'000);
}

TEST(MediaTimeline, RunsOnAcrossTheWrapAndPastHalfTheRange) {
  const auto epoch = Clock::time_point(std::chrono::hours(3));
  MediaTimeline video(epoch, 90000);
  std::uint32_t ts = 0xFFFFFFFFu - 900;
  EXPECT_EQ(video.pts_us(at(epoch, ts)), 0);
  ts += 1800;  // wraps
  EXPECT_EQ(video.pts_us(at(epoch, ts)), 20'000);
  // Steps of a second for seven hours: more than 2^31 ticks from the start.
  std::int64_t expected = 20'000;
  for (int i = 0; i < 7 * 3600; ++i) {
    ts += 90000;
    expected += 1'000'000;
    ASSERT_EQ(video.pts_us(at(epoch, ts)), expected);
  }
}

TEST(MediaTimeline, AFirstArrivalBeforeTheEpochAnchorsAtZero) {
  const auto epoch = Clock::time_point(std::chrono::hours(3));
  MediaTimeline audio(epoch, 48000);
  EXPECT_EQ(audio.pts_us(at(epoch - milliseconds(5), 480)), 0);
  EXPECT_EQ(audio.pts_us(at(epoch, 960)), 10'000);
}

}  // namespace
}  // namespace kavri::media
