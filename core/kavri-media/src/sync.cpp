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
  if (since < since.zero()) since = since.zero();
  const std::int64_t audio_now = *audio_pts_us_ + std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const std::int64_t difference = pts_us - audio_now;
  if (difference < -tolerance_us_) {
    ++frames_dropped_;
    return SyncDecision::drop();
  }
  if (difference - tolerance_us_ > 0) return SyncDecision::wait_for(std::chrono::microseconds(difference - tolerance_us_));
  ++frames_rendered_;
  return SyncDecision::render();
}

}  // namespace kavri::media
