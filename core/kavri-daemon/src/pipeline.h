// Everything between the two packet queues and the two virtual devices. start
// opens the sinks, creates the queues and starts the media thread, which alone
// owns the jitter buffers, the depacketiser, the decoder, the level meter, the
// synchroniser and both sinks, and drives them from a 5 ms tick: every tick
// delivers the audio that is due (bringing the audio clock up to date) before
// it judges the first video packet.
//
// The media thread is a thread of its own (with a single-threaded io_context),
// so that the sinks' blocking writes into external programs never stall the
// network threads; meanwhile the ingest tasks wait on full queues.
//
// A video packet that the synchroniser finds early is kept (outside the
// buffer) and judged again on later ticks until it is due; the video drain
// still ends for the tick that found it early.
//
// Both media are put on one timeline (media_timeline.h) whose epoch is the
// instant start ran, so that video and audio presentation times compare.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "packet_queue.h"
#include "sink.h"

namespace kavri::daemon {

class MediaPipeline {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kTick{5};
  static constexpr std::int64_t kSyncToleranceUs = 20000;
  static constexpr std::uint32_t kVideoWidth = 1920;
  static constexpr std::uint32_t kVideoHeight = 1080;
  static constexpr std::uint32_t kVideoFps = 30;
  static constexpr std::uint32_t kAudioRate = 48000;
  static constexpr std::uint8_t kAudioChannels = 1;
  // An audio packet becomes at least this many samples of silence.
  static constexpr std::size_t kMinAudioBlock = 480;

  // Opens the video sink (1920 x 1080 at 30 fps), then the audio sink (48000 Hz,
  // 1 channel), discarding open errors; creates both queues (capacity 32) on
  // `executor`, which must outlive the queues; starts the media thread.
  static MediaPipeline start(boost::asio::any_io_executor executor, std::unique_ptr<sink::VideoSink> video_sink,
                             std::unique_ptr<sink::AudioSink> audio_sink);

  MediaPipeline(MediaPipeline&&) noexcept;
  MediaPipeline& operator=(MediaPipeline&&) noexcept;
  // Stops the media thread (see stop).
  ~MediaPipeline();

  // True from the start; the media thread checks it on every tick.
  std::shared_ptr<std::atomic<bool>> running;
  // Sending ends of the video and audio queues, for the ingest tasks.
  PacketSender video_tx;
  PacketSender audio_tx;

  // The instant both media timelines count from.
  Clock::time_point epoch() const { return epoch_; }

  // Clears `running`; the media thread then closes both queues (later sends
  // fail), closes the video sink, then the audio sink, and ends. Waits a few
  // seconds at most for that (a sink may be blocked writing into a stuck
  // program) before leaving the thread to finish alone. Idempotent.
  void stop();

 private:
  struct Runner;
  MediaPipeline() = default;

  Clock::time_point epoch_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace kavri::daemon
