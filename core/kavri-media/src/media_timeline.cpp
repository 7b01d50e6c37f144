/*
 * Maps each packet's wrapping media timestamp to microseconds since the shared epoch.
 */
#include "media_timeline.h"

namespace kavri::media {

std::int64_t MediaTimeline::pts_us(const RtpPacket& packet) {
  if (!last_timestamp_) {
    auto since = packet.arrival - epoch_;
    if (since < since.zero()) since = since.zero();
    anchor_us_ = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  } else {
    // This is a signed 32-bit step, so 1800 ticks across the wrap stay +1800 and a reordered
    // packet steps back.
    ticks_ += static_cast<std::int32_t>(packet.timestamp - *last_timestamp_);
  }
  last_timestamp_ = packet.timestamp;
  return anchor_us_ + ticks_ * 1000000 / static_cast<std::int64_t>(clock_rate_);
}

}  // namespace kavri::media
