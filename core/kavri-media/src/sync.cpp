/*
 * Judges video frames against an audio clock that runs on from its last setting. due_at inverts
 * the Wait test of check_video_frame to name the instant waiting ends.
 */
#include "sync.h"

namespace kavri::media {

void AvSynchronizer::update_audio_clock(std::int64_t pts_us, Clock::time_point at) {
  audio_pts_us_ = pts_us;
  audio_clock_time_ = at;
}

SyncDecision AvSynchronizer::check_video_frame(std::int64_t pts_us, Clock::time_point now) {
  if (!audio_pts_us_ || !audio_clock_time_) {
    ++frames_rendered_;
    return SyncDecision::render();
  }
  auto since = now - *audio_clock_time_;
  // A clock set after `now` is not run backwards: the audio time stays at the pts it was set to.
  if (since < since.zero()) since = since.zero();
  const std::int64_t audio_now = *audio_pts_us_ + std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const std::int64_t difference = pts_us - audio_now;
  // The bound is inclusive: with tolerance 20000, a frame exactly 20000 us behind renders and one
  // 20001 us behind drops.
  if (difference < -tolerance_us_) {
    ++frames_dropped_;
    return SyncDecision::drop();
  }
  // With tolerance 20000, a frame 100000 us ahead waits 80000 us, and one exactly 20000 us ahead
  // renders.
  if (difference - tolerance_us_ > 0) return SyncDecision::wait_for(std::chrono::microseconds(difference - tolerance_us_));
  ++frames_rendered_;
  return SyncDecision::render();
}

AvSynchronizer::Clock::time_point AvSynchronizer::due_at(std::int64_t pts_us) const {
  if (!audio_pts_us_ || !audio_clock_time_) return Clock::time_point::min();
  // check_video_frame waits while the whole microseconds run on since the
  // clock was set are fewer than `early`; they reach it exactly when that
  // many microseconds have passed.
  const std::int64_t early = pts_us - *audio_pts_us_ - tolerance_us_;
  if (early <= 0) return Clock::time_point::min();
  // This is the number of whole microseconds left before time_point::max, so adding `early` below
  // cannot overflow.
  const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - *audio_clock_time_);
  if (early > room.count()) return Clock::time_point::max();
  return *audio_clock_time_ + std::chrono::microseconds(early);
}

}  // namespace kavri::media
