// Keeps an audio clock (the presentation time of the last audio block handed
// to the audio sink, running on with the steady clock since) and judges each
// video frame against it: render it when it lies within the tolerance either
// way (bounds included), drop it when it is later, hold it when it is earlier.
// Without an audio clock every frame is rendered. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri::media {

struct SyncDecision {
  enum class Kind { Render, Drop, Wait };
  Kind kind = Kind::Render;
  // For Wait: how far the frame is early beyond the tolerance.
  std::chrono::microseconds wait{0};

  static SyncDecision render() { return {Kind::Render, {}}; }
  static SyncDecision drop() { return {Kind::Drop, {}}; }
  static SyncDecision wait_for(std::chrono::microseconds d) { return {Kind::Wait, d}; }
  bool operator==(const SyncDecision&) const = default;
};

class AvSynchronizer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AvSynchronizer(std::int64_t tolerance_us) : tolerance_us_(tolerance_us) {}

  // The audio block with this pts was handed on at `at`.
  void update_audio_clock(std::int64_t pts_us, Clock::time_point at);

  // Counts Render and Drop decisions; Wait changes no counter.
  SyncDecision check_video_frame(std::int64_t pts_us, Clock::time_point now);

  // The earliest `now` at which check_video_frame(pts_us, now) answers
  // something other than Wait, as long as the audio clock is not set again:
  // Clock::time_point::min() when it would not wait at any instant (no audio
  // clock, or the frame not early even at the clock's own instant);
  // Clock::time_point::max() when the instant lies beyond what the clock can
  // represent.
  Clock::time_point due_at(std::int64_t pts_us) const;

  std::uint64_t frames_dropped() const { return frames_dropped_; }
  std::uint64_t frames_rendered() const { return frames_rendered_; }

 private:
  std::optional<std::int64_t> audio_pts_us_;
  std::optional<Clock::time_point> audio_clock_time_;
  std::int64_t tolerance_us_;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t frames_rendered_ = 0;
};

}  // namespace kavri::media
