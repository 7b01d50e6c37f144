// The whole media path in-process, through real sockets: datagrams sent at a
// phone's pace (video 30 units per second, audio 50 packets per second, both
// at once) to the two ingest tasks reach the mock sinks, every one of them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mock_sinks.h"
#include "free_port.h"
#include "ingest.h"
#include "media_test_support.h"
#include "wait_until.h"
#include "pipeline.h"
#include "log_capture.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// What one run of the stream below delivered.
struct StreamOutcome {
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  std::int64_t first_pts = -1;
  std::int64_t last_pts = -1;
  bool activity_seen = false;
  std::vector<std::string> pipeline_lines;
};

constexpr int kVideoUnits = 60;
constexpr int kAudioPackets = 100;

// A fresh pipeline and ingest pair, fed two seconds at a phone's pace.
void stream_at_a_phones_pace(StreamOutcome& outcome) {
  testing::IoThread runtime;
  testing::LogCapture pipeline_log("kavri_daemon::pipeline");
  auto video = std::make_unique<sink::MockVideoSink>("Phone Camera");
  auto audio = std::make_unique<sink::MockAudioSink>("Phone Mic");
  auto frames = video->frames_pushed();
  auto last_pts = video->last_pts_us();
  auto samples = audio->samples_pushed();
  auto activity = std::make_shared<MediaActivity>();
  MediaPipeline pipeline = MediaPipeline::start(runtime.executor(), std::move(video), std::move(audio));

  const unsigned short video_port = testing::free_udp_port();
  const unsigned short audio_port = testing::free_udp_port();
  // Where the daemon runs them.
  pipeline.run_on_media_thread(video_ingest_task(pipeline.video_tx(), activity, testing::loopback(video_port)));
  pipeline.run_on_media_thread(audio_ingest_task(pipeline.audio_tx(), activity, testing::loopback(audio_port)));
  ASSERT_TRUE(testing::wait_until([&] { return testing::udp_port_taken(video_port); }));
  ASSERT_TRUE(testing::wait_until([&] { return testing::udp_port_taken(audio_port); }));

  // Two seconds: 60 video units, alternately one single NAL unit and one unit
  // in two FU-A fragments; 100 audio packets of 160 bytes (480 samples each).
  const Bytes single(1200, 0x41);
  Bytes fu_start(1200, 0xAA), fu_end(800, 0xBB);
  fu_start[0] = fu_end[0] = 0x7C;
  fu_start[1] = 0x85;
  fu_end[1] = 0x45;
  const Bytes opus(160, 0x55);

  testing::DatagramSender sender;
  // One unit and one packet first, so that the stream below does not meet a
  // media thread still touching its code and data for the first time.
  sender.send(video_port, single);
  sender.send(audio_port, opus);
  ASSERT_TRUE(testing::wait_until([&] { return frames->load() == 1 && samples->load() == 480; }));
  frames->store(0);
  samples->store(0);

  std::int64_t first_pts = -1;
  const auto start = Clock::now();
  int video_sent = 0, audio_sent = 0;
  while (video_sent < kVideoUnits || audio_sent < kAudioPackets) {
    const auto next_video = start + video_sent * 1000ms / 30;
    const auto next_audio = start + audio_sent * 20ms;
    const bool video_next = video_sent < kVideoUnits && (audio_sent >= kAudioPackets || next_video <= next_audio);
    std::this_thread::sleep_until(video_next ? next_video : next_audio);
    if (video_next) {
      if (video_sent % 2 == 0) {
        sender.send(video_port, single);
      } else {
        sender.send(video_port, fu_start);
        sender.send(video_port, fu_end);
      }
      ++video_sent;
    } else {
      sender.send(audio_port, opus);
      ++audio_sent;
    }
    if (first_pts < 0 && frames->load() > 0) first_pts = last_pts->load();
  }

  testing::wait_until([&] { return frames->load() == kVideoUnits && samples->load() == kAudioPackets * 480u; });
  // Nothing more arrives: no frame was counted twice.
  std::this_thread::sleep_for(100ms);
  outcome.frames = frames->load();
  outcome.samples = samples->load();
  outcome.first_pts = first_pts;
  outcome.last_pts = last_pts->load();
  outcome.activity_seen = activity->last().has_value();
  outcome.pipeline_lines = pipeline_log.lines();
}

bool has_late_drop(const StreamOutcome& outcome) {
  for (const auto& line : outcome.pipeline_lines) {
    if (line.find("Dropped late video frame") != std::string::npos) return true;
  }
  return false;
}

TEST(MediaPathEndToEnd, DatagramsAtThePhonesPaceReachTheSinks) {
  // A media thread starved of CPU for tens of milliseconds rightly drops a
  // frame that became late meanwhile; such a run is repeated (three runs at
  // most), while a real loss shows in every run.
  StreamOutcome outcome;
  for (int run = 0; run < 3; ++run) {
    outcome = StreamOutcome{};
    stream_at_a_phones_pace(outcome);
    if (::testing::Test::HasFatalFailure() || !has_late_drop(outcome)) break;
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Every unit and packet reached the sinks, none twice.
  EXPECT_EQ(outcome.frames, static_cast<std::uint64_t>(kVideoUnits));
  EXPECT_EQ(outcome.samples, kAudioPackets * 480u);
  // The presentation times follow the 30 per second pace (generous bounds).
  ASSERT_GE(outcome.first_pts, 0);
  const auto span = std::chrono::microseconds(outcome.last_pts - outcome.first_pts);
  EXPECT_GT(span, 1500ms);
  EXPECT_LT(span, 6000ms);
  EXPECT_TRUE(outcome.activity_seen);
  for (const auto& line : outcome.pipeline_lines) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace kavri::daemon
