/*
 * Tests that each mock sink refuses pushes until it is opened and again after it is closed. They
 * also check that counters fetched from the sink see every accepted push, and that only opens,
 * closes and accepted pushes are logged under the "kavri_sink::dummy" target as "level|message"
 * lines.
 */
#include "mock_sinks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"

namespace kavri::sink {
namespace {

using ::testing::ElementsAre;

TEST(MockVideoSink, PushNeedsOpenThenCountsAndKeepsPts) {
  testing::LogCapture logs("kavri_sink::dummy");
  MockVideoSink sink("Phone Camera");
  // The counter handles are taken before open and read after the pushes, so they keep showing the
  // sink's counts.
  auto frames = sink.frames_pushed();
  auto last_pts = sink.last_pts_us();
  Nv12Frame frame = Nv12Frame::new_empty(4, 2);

  // A refused push leaves the count at 0 and writes no log line, as the four expected lines below
  // show.
  auto refused = sink.push(frame, 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "MockVideoSink is not open");
  EXPECT_EQ(frames->load(), 0u);

  ASSERT_TRUE(sink.open(1920, 1080, 30).ok());
  EXPECT_TRUE(sink.is_open());
  ASSERT_TRUE(sink.push(frame, 1000).ok());
  ASSERT_TRUE(sink.push(frame, 2000).ok());
  EXPECT_EQ(frames->load(), 2u);
  // Only the newest pts is kept: 2000 replaces 1000.
  EXPECT_EQ(last_pts->load(), 2000);
  sink.close();
  EXPECT_FALSE(sink.is_open());
  EXPECT_FALSE(sink.push(frame, 3000).ok());

  // The trace lines give the frame's own size, 4x2, not the opened 1920x1080.
  EXPECT_THAT(logs.lines(), ElementsAre("info|MockVideoSink 'Phone Camera' opened: 1920x1080 @ 30fps",
                                        "trace|MockVideoSink pushed frame 4x2, pts: 1000us",
                                        "trace|MockVideoSink pushed frame 4x2, pts: 2000us",
                                        "info|MockVideoSink 'Phone Camera' closed"));
}

TEST(MockVideoSink, CloseWithoutOpenStillLogs) {
  testing::LogCapture logs("kavri_sink::dummy");
  MockVideoSink sink("Phone Camera");
  // Close logs even on a sink that was never opened.
  sink.close();
  EXPECT_THAT(logs.lines(), ElementsAre("info|MockVideoSink 'Phone Camera' closed"));
}

TEST(MockAudioSink, CountsSamplesAndStoresChannels) {
  testing::LogCapture logs("kavri_sink::dummy");
  MockAudioSink sink("Phone Mic");
  auto samples = sink.samples_pushed();
  std::vector<float> block(480, 0.0f);

  auto refused = sink.push(block, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "MockAudioSink is not open");
  // Before open the channel count is 1.
  EXPECT_EQ(sink.channels(), 1);

  ASSERT_TRUE(sink.open(48000, 2).ok());
  EXPECT_EQ(sink.channels(), 2);
  ASSERT_TRUE(sink.push(block, 10).ok());
  // An empty block is accepted and logged as 0 samples, so the count stays at 480.
  ASSERT_TRUE(sink.push(std::span<const float>{}, 20).ok());
  EXPECT_EQ(samples->load(), 480u);
  sink.close();

  EXPECT_THAT(logs.lines(), ElementsAre("info|MockAudioSink 'Phone Mic' opened: 48000Hz, 2 channels",
                                        "trace|MockAudioSink pushed 480 samples, pts: 10us",
                                        "trace|MockAudioSink pushed 0 samples, pts: 20us",
                                        "info|MockAudioSink 'Phone Mic' closed"));
}

}  // namespace
}  // namespace kavri::sink
