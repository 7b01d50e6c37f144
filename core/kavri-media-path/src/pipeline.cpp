#include "pipeline.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio.h"
#include "broken_invariant.h"
#include "decoder.h"
#include "h264.h"
#include "jitter_buffer.h"
#include "logging.h"
#include "media_clock.h"
#include "media_timeline.h"
#include "pipeline_ticks.h"
#include "sync.h"

namespace kavri::daemon {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Rung by stop (on any thread) after it cleared running; the media thread's
// stop_watch hears it and wakes a sleeping tick. Holding one ring is enough: a
// second one before it is heard would only say the same. Only stop_watch
// receives, and its receive is never cancelled: this Boost's channel, once a
// waiting receive is cancelled, refuses try_send until the next receive waits,
// which would lose a ring.
using WakeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr std::size_t kWakeSignalCapacity = 1;

auto pipeline_log() { return logging::logger("kavri_daemon::pipeline"); }

// All media state; touched only on the media thread.
class MediaTask {
 public:
  MediaTask(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<WakeSignal> wake, PacketSender video_rx,
            PacketSender audio_rx, std::unique_ptr<sink::VideoSink> video_sink,
            std::unique_ptr<sink::AudioSink> audio_sink, PipelineClock clock, Clock::time_point epoch)
      : clock_(std::move(clock)),
        running_(std::move(running)),
        wake_(std::move(wake)),
        video_rx_(std::move(video_rx)),
        audio_rx_(std::move(audio_rx)),
        video_sink_(std::move(video_sink)),
        audio_sink_(std::move(audio_sink)),
        video_timeline_(epoch, media::kVideoClockRate),
        audio_timeline_(epoch, media::kAudioClockRate) {}

  // The tick: the only pacing of the media path. The first tick completes at
  // once; ticks that fell behind (a sink blocked) follow one another at once.
  // Between ticks that could do anything the loop sleeps (see skip_idle_ticks):
  // every tick it sleeps through would have released nothing and changed
  // nothing, so each packet is still released on the grid instant it would
  // have been released on with a tick every 5 ms.
  asio::awaitable<void> tick_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = clock_.now();
    while (running_->load()) {
      // Waits even when the instant has come (the grid behind), so that the
      // queues are served between ticks.
      do {
        arm(timer, next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      } while (running_->load() && clock_.now() < next);
      if (!running_->load()) break;
      on_tick(clock_.now());
      next = co_await skip_idle_ticks(
          next + MediaPipeline::kTick, MediaPipeline::kTick, clock_.now, [this] { return first_work_at(); },
          [this, &timer](std::optional<Clock::time_point> until) { return sleep_through_ticks(timer, until); });
    }
    shut_down();
  }

  // Moves packets from a queue into their jitter buffer as they come, until
  // the queue is closed, waking a sleeping tick (a push can move the instant
  // it sleeps until).
  asio::awaitable<void> receive_loop(PacketQueue& queue, media::AdaptiveJitterBuffer& buffer) {
    while (running_->load()) {
      auto [error, packet] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) break;
      buffer.push(std::move(packet));
      wake_tick();
    }
  }

  // Wakes a sleeping tick on every ring, until a ring finds running cleared.
  asio::awaitable<void> stop_watch() {
    for (;;) {
      (void)co_await wake_->async_receive(asio::as_tuple(asio::use_awaitable));
      wake_tick();
      if (!running_->load()) co_return;
    }
  }

  // Once the media thread no longer runs: a receive of stop_watch's still
  // waiting (its context stopped, or left by a broken invariant) is handed to
  // the context, to be dropped with it on this thread, and a ring from a
  // later stop finds the signal closed. Left waiting, that receive would keep
  // the context's executor, and the ring would complete it into a context
  // that is gone.
  void close_wake_signal() { wake_->close(); }

  PacketQueue& video_rx() { return *video_rx_; }
  PacketQueue& audio_rx() { return *audio_rx_; }
  media::AdaptiveJitterBuffer& video_buffer() { return video_buffer_; }
  media::AdaptiveJitterBuffer& audio_buffer() { return audio_buffer_; }

 private:
  void on_tick(Clock::time_point now) {
    drain_audio(now);
    drain_video(now);
  }

  // The earliest instant at which a tick could do anything, as things stand
  // (no packet pushed, no audio released): audio due, or the video packet in
  // hand no longer early, or (none in hand) video due. Only those change
  // anything on a tick; the audio clock runs on by itself. While a packet is
  // in hand the video drain never reaches the buffer. Nothing: no packet to
  // judge.
  std::optional<Clock::time_point> first_work_at() const {
    auto first = audio_buffer_.next_release_at();
    const auto video = early_video_ ? std::optional(sync_.due_at(early_video_->pts_us)) : video_buffer_.next_release_at();
    if (video && (!first || *video < *first)) first = video;
    return first;
  }

  // The sleep of skip_idle_ticks (pipeline_ticks.h), which sleeps until the
  // first grid instant at or after first_work_at(), or with no end while
  // there is nothing to judge. A push (which can bring a new lowest packet, a
  // new target delay or kMaxHeld) ends the sleep, and the choice is made
  // again from the grid instant the push came before; so does stop.
  asio::awaitable<TickSleepEnd> sleep_through_ticks(asio::steady_timer& timer, std::optional<Clock::time_point> until) {
    // A stop that rang before this point was heard while the tick was
    // awake and would not end the sleep; running was cleared before it rang.
    if (!running_->load()) co_return TickSleepEnd::Stopped;
    sleep_timer_ = &timer;
    for (;;) {
      // Without an instant, only a push or stop ends the sleep (wake_tick
      // cancels the wait).
      arm(timer, until);
      asleep_ = true;
      const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const bool woken = !asleep_;
      asleep_ = false;
      if (!running_->load()) co_return TickSleepEnd::Stopped;
      if (error) co_return TickSleepEnd::Woken;
      if (until && clock_.now() >= *until) co_return TickSleepEnd::Reached;
      // The timer ran out at clock_.longest_sleep, before the instant: sleeps
      // on unless a push came meanwhile.
      if (woken) co_return TickSleepEnd::Woken;
    }
  }

  // Sets `timer` for `until` in clock_'s time (none: no end), at most
  // clock_.longest_sleep ahead. With the steady clock, which the timer reads
  // too, it runs out at `until` (late by no more than the two readings lie
  // apart), so the tick never wakes before its instant.
  void arm(asio::steady_timer& timer, std::optional<Clock::time_point> until) const {
    const bool bounded = clock_.longest_sleep != Clock::duration::max();
    if (!until) {
      if (bounded) {
        timer.expires_after(clock_.longest_sleep);
      } else {
        timer.expires_at(Clock::time_point::max());
      }
      return;
    }
    timer.expires_after(std::min(*until - clock_.now(), clock_.longest_sleep));
  }

  void wake_tick() {
    if (!asleep_) return;
    asleep_ = false;
    sleep_timer_->cancel();
  }

  void drain_audio(Clock::time_point now) {
    while (auto packet = audio_buffer_.pop(now)) {
      const std::int64_t pts_us = audio_timeline_.pts_us(*packet);
      sync_.update_audio_clock(pts_us, now);
      // Placeholder audio: silence, one sample per two payload bytes.
      const std::size_t samples = std::max(packet->payload.size() / 2, MediaPipeline::kMinAudioBlock);
      if (silence_.size() < samples) silence_.resize(samples, 0.0f);
      const std::span<const float> block(silence_.data(), samples);
      // Every block is measured; the meter keeps the levels for observation
      // and nothing in the daemon reads them.
      meter_.calculate_levels(block);
      // A push fails only while the sink is not open, which start has
      // already reported; saying so again for every block would add nothing.
      (void)audio_sink_->push(block, pts_us);
    }
  }

  // A packet that is early stays in hand (not in the buffer) and is judged
  // again on later ticks until it is due; the drain ends for the tick.
  void drain_video(Clock::time_point now) {
    for (;;) {
      if (!early_video_) {
        auto packet = video_buffer_.pop(now);
        if (!packet) return;
        const std::int64_t pts_us = video_timeline_.pts_us(*packet);
        early_video_.emplace(HeldVideo{std::move(*packet), pts_us});
      }
      const auto decision = sync_.check_video_frame(early_video_->pts_us, now);
      if (decision.kind == media::SyncDecision::Kind::Wait) return;
      HeldVideo video = std::move(*early_video_);
      early_video_.reset();
      if (decision.kind == media::SyncDecision::Kind::Drop) {
        pipeline_log()->trace("Dropped late video frame at pts {}", video.pts_us);
        continue;
      }
      render(video);
    }
  }

  struct HeldVideo {
    media::RtpPacket packet;
    std::int64_t pts_us;
  };

  void render(const HeldVideo& video) {
    auto unit = depacketizer_.process_rtp_payload(video.packet.payload.span(), video.packet.marker);
    if (!unit) return;
    auto decoded = decoder_.decode(unit->span(), video.pts_us);
    if (!decoded.ok() || !decoded->has_value()) return;
    // As for audio: only a sink that start reported as not open refuses.
    (void)video_sink_->push(**decoded, video.pts_us);
  }

  void shut_down() {
    video_rx_->close();
    audio_rx_->close();
    video_sink_->close();
    audio_sink_->close();
  }

  PipelineClock clock_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<WakeSignal> wake_;
  // True while the tick sleeps through ticks on *sleep_timer_
  // (skip_idle_ticks).
  bool asleep_ = false;
  asio::steady_timer* sleep_timer_ = nullptr;
  PacketSender video_rx_;
  PacketSender audio_rx_;
  std::unique_ptr<sink::VideoSink> video_sink_;
  std::unique_ptr<sink::AudioSink> audio_sink_;

  media::AdaptiveJitterBuffer video_buffer_{media::kVideoClockRate};
  media::AdaptiveJitterBuffer audio_buffer_{media::kAudioClockRate};
  media::H264RtpDepacketizer depacketizer_;
  media::ResilientVideoDecoder decoder_{
      std::make_unique<media::SoftwareVideoDecoder>(MediaPipeline::kVideoWidth, MediaPipeline::kVideoHeight),
      std::make_unique<media::SoftwareVideoDecoder>(MediaPipeline::kVideoWidth, MediaPipeline::kVideoHeight)};
  media::AudioProcessor meter_{MediaPipeline::kAudioChannels};
  media::AvSynchronizer sync_{MediaPipeline::kSyncToleranceUs};
  media::MediaTimeline video_timeline_;
  media::MediaTimeline audio_timeline_;
  std::optional<HeldVideo> early_video_;
  // Zeros, grown to the largest block so far and lent to the audio sink.
  std::vector<float> silence_;
};

// Where others' tasks are started on the media thread (run_on_media_thread):
// its context while the thread runs, none once it is on its way out.
struct GuestTasks {
  std::mutex mutex;
  std::optional<asio::io_context::executor_type> executor;  // guarded by mutex
};

// The media thread's body. The context is destroyed here, before the task,
// so that every coroutine still waiting on it (the guests, the loops a stop
// left waiting) is dropped on this thread while what it refers to lives.
void run_media_thread(std::unique_ptr<MediaTask> task, std::unique_ptr<asio::io_context> context,
                      std::shared_ptr<GuestTasks> guests) {
  pthread_setname_np(pthread_self(), "kavri-media");
  MediaTask& t = *task;
  asio::io_context& io = *context;
  try {
    auto rethrow = [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    };
    // The guests never end by themselves: the tick's end ends the thread.
    asio::co_spawn(io, t.tick_loop(), [&io](std::exception_ptr error) {
      io.stop();
      if (error) std::rethrow_exception(error);
    });
    asio::co_spawn(io, t.receive_loop(t.video_rx(), t.video_buffer()), rethrow);
    asio::co_spawn(io, t.receive_loop(t.audio_rx(), t.audio_buffer()), rethrow);
    asio::co_spawn(io, t.stop_watch(), rethrow);
    io.run();
  } catch (...) {
    // A broken invariant (inside a sink, say) ends the media thread alone.
    // Closing the queues makes the sends of ingest tasks elsewhere fail from
    // now on instead of waiting for a reader that is gone.
    t.video_rx().close();
    t.audio_rx().close();
    report_broken_invariant("media pipeline", std::current_exception());
  }
  {
    std::lock_guard lock(guests->mutex);
    guests->executor.reset();
  }
  t.close_wake_signal();
  context.reset();
}

}  // namespace

struct MediaPipeline::Runner {
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<GuestTasks> guests;
  std::thread thread;
  std::future<void> done;
};

MediaPipeline MediaPipeline::start(asio::any_io_executor executor, std::unique_ptr<sink::VideoSink> video_sink,
                                   std::unique_ptr<sink::AudioSink> audio_sink, PipelineClock clock) {
  MediaPipeline pipeline;
  pipeline.running_ = std::make_shared<std::atomic<bool>>(true);
  pipeline.video_tx_ = std::make_shared<PacketQueue>(executor, kPacketQueueCapacity);
  pipeline.audio_tx_ = std::make_shared<PacketQueue>(executor, kPacketQueueCapacity);
  auto wake = std::make_shared<WakeSignal>(executor, kWakeSignalCapacity);
  if (auto opened = video_sink->open(kVideoWidth, kVideoHeight, kVideoFps); !opened) {
    pipeline_log()->warn("Video sink '{}' could not be opened: {}", video_sink->name(), opened.error().message());
  }
  if (auto opened = audio_sink->open(media::kAudioClockRate, kAudioChannels); !opened) {
    pipeline_log()->warn("Audio sink '{}' could not be opened: {}", audio_sink->name(), opened.error().message());
  }
  const auto epoch = clock.now();

  auto task = std::make_unique<MediaTask>(pipeline.running_, wake, pipeline.video_tx_, pipeline.audio_tx_,
                                          std::move(video_sink), std::move(audio_sink), std::move(clock), epoch);
  auto context = std::make_unique<asio::io_context>(1);
  auto guests = std::make_shared<GuestTasks>();
  guests->executor = context->get_executor();
  std::packaged_task<void()> body([task = std::move(task), context = std::move(context), guests]() mutable {
    run_media_thread(std::move(task), std::move(context), std::move(guests));
  });
  pipeline.runner_ = std::make_unique<Runner>();
  pipeline.runner_->wake = std::move(wake);
  pipeline.runner_->guests = std::move(guests);
  pipeline.runner_->done = body.get_future();
  pipeline.runner_->thread = std::thread(std::move(body));
  return pipeline;
}

MediaPipeline::MediaPipeline(MediaPipeline&&) noexcept = default;

void MediaPipeline::run_on_media_thread(asio::awaitable<void> task) {
  if (!runner_) return;
  std::lock_guard lock(runner_->guests->mutex);
  if (runner_->guests->executor) asio::co_spawn(*runner_->guests->executor, std::move(task), asio::detached);
}

MediaPipeline& MediaPipeline::operator=(MediaPipeline&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
    video_tx_ = std::move(other.video_tx_);
    audio_tx_ = std::move(other.audio_tx_);
    runner_ = std::move(other.runner_);
  }
  return *this;
}

MediaPipeline::~MediaPipeline() { stop(); }

void MediaPipeline::stop() {
  if (!runner_) return;
  running_->store(false);
  // Only this call rings, once, so there is room.
  (void)runner_->wake->try_send(boost::system::error_code{});
  if (runner_->done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    runner_->thread.join();
  } else {
    runner_->thread.detach();
  }
  runner_.reset();
}

}  // namespace kavri::daemon
