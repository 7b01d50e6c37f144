// The media pipeline with mock sinks, fed straight into its queues.
#include "pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "jitter_buffer.h"
#include "log_capture.h"
#include "media_clock.h"
#include "media_test_support.h"
#include "mock_sinks.h"
#include "pipeline_ticks.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The pipeline's clock in tests that would otherwise wait for instants to
// come: it stands still until the test moves it (by whole ticks or to a tick,
// so that the tick grid stays on the start plus whole ticks), and the media
// thread looks at it every millisecond while it sleeps.
class ManualPipelineClock {
 public:
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void advance(Clock::duration d) { ticks_ += d.count(); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::now().time_since_epoch().count()};
};

// Marks `ran` once it has yielded once on the thread that runs it: all that
// thread had been given before it started has run by then.
boost::asio::awaitable<void> mark_after_a_yield(std::shared_ptr<std::atomic<bool>> ran) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  ran->store(true);
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { start_pipeline(); }
  void TearDown() override { pipeline.reset(); }

  // With `manual_clock`, the pipeline keeps time by `manual`.
  void start_pipeline(bool manual_clock = false) {
    pipeline.reset();
    manual.reset();
    PipelineClock clock;
    if (manual_clock) {
      manual = std::make_shared<ManualPipelineClock>();
      clock = {[m = manual] { return m->now(); }, 1ms};
    }
    auto video = std::make_unique<sink::MockVideoSink>("Phone Camera");
    auto audio = std::make_unique<sink::MockAudioSink>("Phone Mic");
    frames = video->frames_pushed();
    last_pts = video->last_pts_us();
    video_open = video->running();
    samples = audio->samples_pushed();
    audio_open = audio->running();
    pipeline.emplace(MediaPipeline::start(runtime.executor(), std::move(video), std::move(audio), clock));
  }

  // Returns once the media thread has put the packets sent so far into their
  // buffers: their receives were handed to it before this task, which it
  // runs in turn (a receive it was busy for comes before the task's yield).
  void wait_for_media_thread() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pipeline->run_on_media_thread(mark_after_a_yield(ran));
    ASSERT_TRUE(testing::wait_until([&] { return ran->load(); }));
  }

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
  // Begins both streams at `start` one step at a time, so that nothing depends
  // on how fast either thread runs: a frame rendered while no audio exists,
  // then an audio block that starts the audio clock at that frame's
  // presentation time, which is returned.
  // With the manual clock, the clock moves on by 100 ms (past any hold of the
  // buffers') once the video is sent and by a tick once the audio is (the
  // tick that delivers it may lie one ahead), and stands still from there.
  std::int64_t begin_streams(Clock::time_point start) {
    send_video(packet(1, start, 0, Bytes{0x65, 1}));
    if (manual) manual->advance(100ms);
    EXPECT_TRUE(testing::wait_until([&] { return frames->load() == 1; }));
    send_audio(packet(1, start, 0, Bytes(960, 0)));
    if (manual) manual->advance(MediaPipeline::kTick);
    EXPECT_TRUE(testing::wait_until([&] { return samples->load() == 480; }));
    return last_pts->load();
  }
  void send_video(media::RtpPacket p) { ASSERT_TRUE(pipeline->video_tx()->try_send(boost::system::error_code{}, std::move(p))); }
  void send_audio(media::RtpPacket p) { ASSERT_TRUE(pipeline->audio_tx()->try_send(boost::system::error_code{}, std::move(p))); }

  testing::IoThread runtime;
  std::optional<MediaPipeline> pipeline;
  std::shared_ptr<std::atomic<std::uint64_t>> frames, samples;
  std::shared_ptr<std::atomic<std::int64_t>> last_pts;
  std::shared_ptr<std::atomic<bool>> video_open, audio_open;
  std::shared_ptr<ManualPipelineClock> manual;  // none: the steady clock
};

TEST_F(PipelineTest, OpensBothSinksAndClosesThemWhenStopped) {
  EXPECT_TRUE(video_open->load());
  EXPECT_TRUE(audio_open->load());
  EXPECT_TRUE(pipeline->running());
  auto video_tx = pipeline->video_tx();
  pipeline->stop();
  EXPECT_FALSE(pipeline->running());
  EXPECT_FALSE(video_open->load());
  EXPECT_FALSE(audio_open->load());
  EXPECT_FALSE(video_tx->try_send(boost::system::error_code{}, media::RtpPacket{}));
}

// Runs on whatever thread runs it, says which, then waits for ever.
boost::asio::awaitable<void> name_the_thread_and_wait(std::shared_ptr<std::atomic<bool>> on_media_thread) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  on_media_thread->store(std::string_view(name) == "kavri-media");
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, Clock::time_point::max());
  (void)co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

TEST_F(PipelineTest, TasksRunOnTheMediaThreadUntilItStopsAndAreDroppedAfter) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  pipeline->run_on_media_thread(name_the_thread_and_wait(ran));
  EXPECT_TRUE(testing::wait_until([&] { return ran->load(); }));
  // The task never ends by itself, yet stop ends the thread and drops it.
  pipeline->stop();
  EXPECT_EQ(ran.use_count(), 1);

  auto late = std::make_shared<std::atomic<bool>>(false);
  pipeline->run_on_media_thread(name_the_thread_and_wait(late));
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_FALSE(late->load());
}

// A video sink that breaks an invariant on its first frame.
class BrokenVideoSink final : public sink::VideoSink {
 public:
  const std::string& name() const override { return name_; }
  Result<void> open(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  Result<void> push(const Nv12Frame&, std::int64_t) override { throw std::logic_error("a poisoned lock"); }
  void close() override {}
  bool is_open() const override { return true; }

 private:
  std::string name_ = "Phone Camera";
};

// A broken invariant ends the media thread alone: its queues refuse packets
// from then on, and a stop that comes after the thread ended finds nothing of
// it left to touch.
TEST_F(PipelineTest, AMediaThreadEndedByABrokenInvariantRefusesPacketsAndStopsCleanly) {
  pipeline.reset();
  pipeline.emplace(MediaPipeline::start(runtime.executor(), std::make_unique<BrokenVideoSink>(),
                                        std::make_unique<sink::MockAudioSink>("Phone Mic")));
  send_video(packet(1, Clock::now(), 0, Bytes{0x65, 1}));
  EXPECT_TRUE(testing::wait_until(
      [&] { return !pipeline->audio_tx()->try_send(boost::system::error_code{}, media::RtpPacket{}); }));
  pipeline->stop();
  EXPECT_FALSE(pipeline->running());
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
  const auto now = Clock::now();
  const std::int64_t first_pts = begin_streams(now);
  ASSERT_FALSE(HasFailure());
  // Ten seconds ahead of the audio clock: kept, however long this test or the
  // media thread is held up; the next frame, 10 ms later, waits behind it.
  send_video(packet(2, now, 90 * 10'000, Bytes{0x65, 2}));
  send_video(packet(3, now, 90 * 10'010, Bytes{0x65, 3}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames->load(), 1u);
  // Audio of that instant (due at once) sets the clock to it: the kept frame
  // is due on the tick that delivers it, and the next one right after.
  send_audio(packet(2, now - 1s, 48 * 10'000, Bytes(960, 0)));
  ASSERT_TRUE(testing::wait_until([&] { return frames->load() == 3; }));
  EXPECT_EQ(last_pts->load(), first_pts + 10'010'000);
}

// After a quiet spell (nothing to judge for many ticks), an audio and a video
// packet that become due together are released on one tick: the audio first,
// setting the clock to its presentation time, then the video, judged against
// that clock with no time run on. A frame exactly the tolerance behind the
// audio is therefore rendered (a tick later it would be late and dropped).
TEST_F(PipelineTest, AfterAQuietSpellAFrameIsJudgedOnTheTickItIsDue) {
  struct Case {
    const char* name;
    std::int32_t video_ahead_ms;  // even: each medium's timestamp moves by half
  };
  for (const Case& c : {Case{"the tolerance behind", -20}, Case{"on time", 0}}) {
    SCOPED_TRACE(c.name);
    start_pipeline(true);
    testing::LogCapture logs("kavri_daemon::pipeline");
    const auto start = manual->now();
    const std::int64_t first_pts = begin_streams(start);
    ASSERT_FALSE(HasFailure());

    manual->advance(300ms);  // the quiet spell: sixty ticks' worth

    // Both arrive at the present (the clock stands still, so neither is due
    // before both are in their buffers), in whole milliseconds after the
    // start. Their timestamps move by half the lead each way, so both buffers
    // see the same jitter and hold them equally long.
    const auto since_start = std::chrono::ceil<std::chrono::milliseconds>(manual->now() - start);
    const auto arrival = start + since_start;
    const std::int32_t media_ms = static_cast<std::int32_t>(since_start.count());
    const std::int32_t half = c.video_ahead_ms / 2;
    const media::RtpPacket audio =
        packet(2, arrival, static_cast<std::uint32_t>((media_ms - half) * 48), Bytes(960, 0));
    const media::RtpPacket video =
        packet(2, arrival, static_cast<std::uint32_t>((media_ms + half) * 90), Bytes{0x65, 2});
    send_audio(audio);
    send_video(video);
    wait_for_media_thread();
    ASSERT_FALSE(HasFailure());
    // The clock goes to the tick that releases them (ticks fall on the start
    // plus whole ticks) and stands there: a later tick never comes. When they
    // are due, buffers that saw what the pipeline's saw tell.
    media::AdaptiveJitterBuffer audio_buffer(media::kAudioClockRate), video_buffer(media::kVideoClockRate);
    audio_buffer.push(packet(1, start, 0, Bytes(960, 0)));
    video_buffer.push(packet(1, start, 0, Bytes{0x65, 1}));
    ASSERT_TRUE(audio_buffer.pop(Clock::time_point::max()) && video_buffer.pop(Clock::time_point::max()));
    audio_buffer.push(audio);
    video_buffer.push(video);
    const auto due = std::max(*audio_buffer.next_release_at(), *video_buffer.next_release_at());
    manual->advance(first_tick_from(start, due, MediaPipeline::kTick) - manual->now());
    EXPECT_TRUE(testing::wait_until([&] { return frames->load() == 2 || !logs.lines().empty(); }));
    EXPECT_EQ(frames->load(), 2u);
    EXPECT_EQ(last_pts->load(), first_pts + std::int64_t{media_ms + half} * 1000);
    EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
  }
}

// With packets held that are due only in ten seconds the tick sleeps long; a
// push that makes something due at once is still released on the next tick,
// whether it brings a packet due at once in the other buffer, a new lowest
// packet, or the buffer to kMaxHeld.
TEST_F(PipelineTest, APushDuringALongSleepIsNotDelayed) {
  struct Case {
    const char* name;
    std::uint16_t held;  // video packets held, numbered from 2, due in ten seconds
    bool audio;          // what is pushed then: audio or video
    std::uint16_t sequence;
    bool due_at_once;  // or, like the held ones, in ten seconds
    std::uint64_t samples;
    std::uint64_t frames;
  };
  constexpr std::uint16_t kMaxHeld = media::AdaptiveJitterBuffer::kMaxHeld;
  for (const Case& c : {Case{"audio due at once", 1, true, 1, true, 480, 0},
                        Case{"a lower-numbered video packet due at once", 1, false, 1, true, 0, 1},
                        Case{"the packet that makes kMaxHeld", kMaxHeld - 1, false, kMaxHeld + 1, false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    start_pipeline();
    const auto now = Clock::now();
    for (std::uint16_t s = 2; s < 2 + c.held; ++s) {
      auto p = packet(s, now + 10s, s * 3000u, Bytes{0x65, 2});
      // The queue holds 32: wait for the media thread to take the rest.
      ASSERT_TRUE(testing::wait_until([&] { return pipeline->video_tx()->try_send(boost::system::error_code{}, p); }));
    }
    std::this_thread::sleep_for(50ms);  // asleep, with nothing due for ten seconds
    EXPECT_EQ(frames->load(), 0u);
    const auto arrival = c.due_at_once ? now - 1s : now + 10s;
    if (c.audio) send_audio(packet(c.sequence, arrival, 0, Bytes(960, 0)));
    if (!c.audio) send_video(packet(c.sequence, arrival, c.sequence * 3000u, Bytes{0x65, 1}));
    EXPECT_TRUE(testing::wait_until([&] { return samples->load() == c.samples && frames->load() == c.frames; }))
        << samples->load() << " samples, " << frames->load() << " frames";
  }
}

// The frame in hand is due once the audio clock has run on far enough, with
// no packet arriving meanwhile to wake the tick.
TEST_F(PipelineTest, AnEarlyFrameIsRenderedOnceDueWithoutAnotherPacket) {
  start_pipeline(true);
  testing::LogCapture logs("kavri_daemon::pipeline");
  const auto start = manual->now();
  const std::int64_t first_pts = begin_streams(start);
  ASSERT_FALSE(HasFailure());
  // A second ahead of the audio clock (set at most a tick before the present):
  // judged on the next tick, early for about 975 ms, and kept (the media
  // thread has a while to judge it). Then the clock moves on to where the
  // frame is on time within a tick.
  send_video(packet(2, manual->now() - 1s, 90 * 1000, Bytes{0x65, 2}));
  manual->advance(MediaPipeline::kTick);
  std::this_thread::sleep_for(50ms);
  manual->advance(1s - MediaPipeline::kTick);
  EXPECT_TRUE(testing::wait_until([&] { return frames->load() == 2 || !logs.lines().empty(); }, 10s));
  EXPECT_EQ(frames->load(), 2u);
  EXPECT_EQ(last_pts->load(), first_pts + 1'000'000);
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavri::daemon
