// Everything between the two packet queues and the two virtual devices. start
// opens the sinks, creates the queues and starts the media thread, which alone
// owns the jitter buffers, the depacketiser, the decoder, the level meter, the
// synchroniser and both sinks, and drives them from a 5 ms tick: every tick
// delivers the audio that is due (bringing the audio clock up to date) before
// it judges the first video packet.
//
// The tick keeps its 5 ms grid but sleeps through the ticks that could do
// nothing: until the first grid instant at or after the earliest instant at
// which a jitter buffer would release a packet or the kept early video packet
// would stop being early, or without end while nothing is held; the next
// packet to reach a buffer (which may change that instant) or stop wakes it.
// Every packet is therefore released on the same grid instant as with a tick
// every 5 ms, an idle daemon costs no wake-ups, and a streaming one wakes
// only for ticks that release something.
//
// The media thread is a thread of its own (with a single-threaded io_context),
// so that the sinks' blocking writes into external programs never stall the
// network threads. The ingest tasks run on it too (run_on_media_thread): a
// datagram is then received, queued and put into its buffer in one wake-up of
// one thread; on the network threads it would take a wake-up of each of three
// (a reactor's thread, the worker it hands the completion to, the media
// thread), each of which costs more than all the work it carries. While a
// sink write blocks, datagrams wait in the ingest sockets' buffers.
//
// A video packet that the synchroniser finds early is kept (outside the
// buffer) and judged again on later ticks until it is due; the video drain
// still ends for the tick that found it early.
//
// Both media are put on one timeline (media_timeline.h) whose epoch is the
// instant start ran, so that video and audio presentation times compare.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "packet_queue.h"
#include "sink.h"

namespace kavri::daemon {

// Where the pipeline reads the present (the epoch, every tick's instant), and
// the longest its tick sleeps before reading it again. The steady clock,
// which the media thread's timers follow, needs no bound: the tick sleeps
// until the instant it waits for. A clock that moves by jumps (a test's
// manual one) needs one, above zero, for the tick to see each jump. `now`
// never goes back, and is called on the thread that calls start and on the
// media thread.
struct PipelineClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration longest_sleep = std::chrono::steady_clock::duration::max();
};

class MediaPipeline {
 public:
  static constexpr std::chrono::milliseconds kTick{5};
  static constexpr std::int64_t kSyncToleranceUs = 20000;
  static constexpr std::uint32_t kVideoWidth = 1920;
  static constexpr std::uint32_t kVideoHeight = 1080;
  static constexpr std::uint32_t kVideoFps = 30;
  static constexpr std::uint8_t kAudioChannels = 1;
  // An audio packet becomes at least this many samples of silence.
  static constexpr std::size_t kMinAudioBlock = 480;

  // Opens the video sink (1920 x 1080 at 30 fps), then the audio sink (the
  // audio clock rate, 1 channel); a sink that fails to open is reported as a
  // warning (target kavri_daemon::pipeline) and the pipeline runs on without
  // it. Creates both queues (capacity 32) on `executor`, which must outlive
  // the queues; starts the media thread, which keeps time by `clock`.
  static MediaPipeline start(boost::asio::any_io_executor executor, std::unique_ptr<sink::VideoSink> video_sink,
                             std::unique_ptr<sink::AudioSink> audio_sink, PipelineClock clock = {});

  MediaPipeline(MediaPipeline&&) noexcept;
  MediaPipeline& operator=(MediaPipeline&&) noexcept;
  // Stops the media thread (see stop).
  ~MediaPipeline();

  // True from the start until stop.
  bool running() const { return running_ && running_->load(); }
  // Sending ends of the video and audio queues, for the ingest tasks (who
  // share them; sends fail once the media thread has closed the queues).
  const PacketSender& video_tx() const { return video_tx_; }
  const PacketSender& audio_tx() const { return audio_tx_; }

  // Starts `task` on the media thread, beside the pipeline's own work; it may
  // do anything the pipeline's own coroutines do but block. It runs until it
  // ends or until the media thread ends (stop), and is then dropped wherever
  // it waits, on the media thread. After stop the task is dropped unstarted.
  // Thread-safe.
  void run_on_media_thread(boost::asio::awaitable<void> task);

  // Ends running (waking the media thread if its tick sleeps); the media
  // thread then closes both queues (later sends fail), closes the video sink,
  // then the audio sink, drops the tasks it runs for others and ends. Waits a
  // few seconds at most for that (a sink may be blocked writing into a stuck
  // program) before leaving the thread to finish alone. Idempotent.
  void stop();

 private:
  struct Runner;
  MediaPipeline() = default;

  // Shared with the media thread, which may outlive this handle (see stop).
  std::shared_ptr<std::atomic<bool>> running_;
  PacketSender video_tx_;
  PacketSender audio_tx_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace kavri::daemon
