// Puts the streams of both media on one timeline. The ingest derives each
// medium's timestamps from the wall clock at its own rate modulo 2^32, so the
// raw values of video (90 kHz) and audio (48 kHz) are hours apart and cannot be
// compared. A MediaTimeline anchors its stream on the steady-clock arrival of
// the stream's first packet, measured from an epoch that all streams share,
// and advances from there by the timestamp differences at the stream's clock
// rate. Differences are taken packet to packet as signed 32-bit values, so the
// timeline runs on across the 2^32 wrap and a reordered packet steps back.
// Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "rtp_packet.h"

namespace kavri::media {

class MediaTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock_rate` in ticks per second, not 0.
  MediaTimeline(Clock::time_point epoch, std::uint32_t clock_rate) : epoch_(epoch), clock_rate_(clock_rate) {}

  // The packet's presentation time in microseconds since the epoch.
  std::int64_t pts_us(const RtpPacket& packet);

 private:
  Clock::time_point epoch_;
  std::uint32_t clock_rate_;
  std::int64_t anchor_us_ = 0;
  std::optional<std::uint32_t> last_timestamp_;
  // Ticks from the first packet's timestamp to the last one's, unwrapped.
  std::int64_t ticks_ = 0;
};

}  // namespace kavri::media
