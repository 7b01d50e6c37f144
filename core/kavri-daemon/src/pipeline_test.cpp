// The media pipeline with mock sinks, fed straight into its queues.
#include "pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"
#include "media_test_support.h"
#include "mock_sinks.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto video = std::make_unique<sink::MockVideoSink>("Phone Camera");
    auto audio = std::make_unique<sink::MockAudioSink>("Phone Mic");
    frames = video->frames_pushed();
    last_pts = video->last_pts_us();
    video_open = video->running();
    samples = audio->samples_pushed();
    audio_open = audio->running();
    pipeline.emplace(MediaPipeline::start(runtime.executor(), std::move(video), std::move(audio)));
  }
  void TearDown() override { pipeline.reset(); }

  // A packet that arrived at `arrival` with a media timestamp `ticks` after
  // the stream's first one.
  media::RtpPacket packet(std::uint16_t sequence, Clock::time_point arrival, std::uint32_t ticks, Bytes payload) {
    media::RtpPacket p;
    p.arrival = arrival;
    p.timestamp = 0xFFFF0000u + ticks;  // close to the wrap on purpose
    p.sequence = sequence;
    p.payload = SharedBytes::copy_of(payload);
    return p;
  }
  void send_video(media::RtpPacket p) { ASSERT_TRUE(pipeline->video_tx->try_send(boost::system::error_code{}, std::move(p))); }
  void send_audio(media::RtpPacket p) { ASSERT_TRUE(pipeline->audio_tx->try_send(boost::system::error_code{}, std::move(p))); }

  testing::IoThread runtime;
  std::optional<MediaPipeline> pipeline;
  std::shared_ptr<std::atomic<std::uint64_t>> frames, samples;
  std::shared_ptr<std::atomic<std::int64_t>> last_pts;
  std::shared_ptr<std::atomic<bool>> video_open, audio_open;
};

TEST_F(PipelineTest, OpensBothSinksAndClosesThemWhenStopped) {
  EXPECT_TRUE(video_open->load());
  EXPECT_TRUE(audio_open->load());
  EXPECT_TRUE(pipeline->running->load());
  auto video_tx = pipeline->video_tx;
  pipeline->stop();
  EXPECT_FALSE(pipeline->running->load());
  EXPECT_FALSE(video_open->load());
  EXPECT_FALSE(audio_open->load());
  EXPECT_FALSE(video_tx->try_send(boost::system::error_code{}, media::RtpPacket{}));
}

TEST_F(PipelineTest, EachAudioPacketBecomesABlockOfSilence) {
  struct Case {
    std::size_t payload;
    std::uint64_t samples;
  };
  const auto now = Clock::now();
  std::uint64_t expected = 0;
  std::uint16_t sequence = 0;
  for (const Case& c : {Case{100, 480}, Case{2000, 1000}, Case{1001, 500}, Case{0, 480}, Case{960, 480}}) {
    ++sequence;
    send_audio(packet(sequence, now, sequence * 960u, Bytes(c.payload, 0)));
    expected += c.samples;
  }
  EXPECT_TRUE(testing::wait_until([&] { return samples->load() == expected; })) << samples->load();
}

TEST_F(PipelineTest, WithoutAudioEveryCompleteUnitIsRendered) {
  const auto now = Clock::now();
  send_video(packet(1, now, 0, Bytes{0x65, 1, 2, 3}));
  send_video(packet(2, now, 3000, Bytes{0x7C, 0x85, 1}));  // FU-A start: nothing yet
  send_video(packet(3, now, 3000, Bytes{0x7C, 0x45, 2}));  // its end: one unit
  send_video(packet(4, now, 6000, Bytes{}));               // empty: nothing
  send_video(packet(5, now, 6000, Bytes{0x41, 9}));
  EXPECT_TRUE(testing::wait_until([&] { return frames->load() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames->load(), 3u);
}

TEST_F(PipelineTest, AudioIsDeliveredBeforeVideoIsJudged) {
  testing::LogCapture logs("kavri_daemon::pipeline");
  // Arrivals a little ahead, so that nothing is due before all four packets
  // are in their buffers, however slowly this thread sends them.
  const auto now = Clock::now() + 200ms;
  // Each medium: two packets arriving together, the second stamped 500 ms
  // after the first, so both buffers hold them equally long and release all
  // four on one tick. Audio first sets the clock 500 ms past the first video
  // packet, which is then late; the second is on time. (Judged first, with no
  // audio clock, both would be rendered.)
  send_audio(packet(1, now, 0, Bytes(960, 0)));
  send_audio(packet(2, now, 48 * 500, Bytes(960, 0)));
  send_video(packet(1, now, 0, Bytes{0x65, 1}));
  send_video(packet(2, now, 90 * 500, Bytes{0x65, 2}));
  ASSERT_TRUE(testing::wait_until([&] { return samples->load() == 960 && frames->load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames->load(), 1u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("trace|Dropped late video frame at pts ", 0), 0u) << lines[0];
}

TEST_F(PipelineTest, AnEarlyFrameIsKeptAndRenderedOnceDue) {
  // Arrivals a little ahead, so that nothing is due before all four packets
  // are in their buffers, however slowly this thread sends them.
  const auto now = Clock::now() + 200ms;
  send_audio(packet(1, now, 0, Bytes(960, 0)));
  send_video(packet(1, now, 0, Bytes{0x65, 1}));
  // 150 ms ahead of its arrival: early by 130 ms beyond the tolerance.
  send_video(packet(2, now, 90 * 150, Bytes{0x65, 2}));
  send_video(packet(3, now, 90 * 160, Bytes{0x65, 3}));
  ASSERT_TRUE(testing::wait_until([&] { return frames->load() >= 1; }));
  const std::int64_t first_pts = last_pts->load();
  ASSERT_TRUE(testing::wait_until([&] { return frames->load() == 3; }));
  EXPECT_EQ(last_pts->load(), first_pts + 160'000);
}

}  // namespace
}  // namespace kavri::daemon
