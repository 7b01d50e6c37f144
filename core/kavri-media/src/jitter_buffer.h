// Holds the packets of one medium between arrival and play-out: reorders them
// by sequence number, rejects packets that come after a later one was already
// released, estimates the interarrival jitter as RFC 3550 does (gain 1/16) and
// derives from it how long the lowest-numbered packet is held before release
// (1.5 x jitter + 20 ms, kept within 10..80 ms).
//
// Time comes only from the packets' arrival instants and the `now` given to
// pop, so tests drive it with made-up instants. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "rtp_packet.h"

namespace kavri::media {

class AdaptiveJitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // At or above this many held packets the lowest one is released at once,
  // whatever its age.
  static constexpr std::size_t kMaxHeld = 100;

  // `clock_rate` is the media clock in ticks per second; it must not be 0.
  explicit AdaptiveJitterBuffer(std::uint32_t clock_rate);

  // Holds the packet, or discards it when it is late: its sequence number lies
  // more than 32768 behind the last released one. A packet whose number is
  // already held replaces the held one.
  void push(RtpPacket packet);

  // The lowest-numbered held packet (plain numeric order: 0 before 65535) once
  // it has waited target_delay() since its arrival, or at once when kMaxHeld
  // packets are held; otherwise nothing.
  std::optional<RtpPacket> pop(Clock::time_point now);

  // The earliest `now` for which pop(now) returns a packet, as long as nothing
  // more is pushed: nothing while no packet is held; Clock::time_point::min()
  // while kMaxHeld or more are held (pop releases one whatever `now`);
  // otherwise the lowest-numbered packet's arrival plus target_delay(). Every
  // earlier pop returns nothing and changes nothing, so an owner may skip it.
  std::optional<Clock::time_point> next_release_at() const;

  // Observation only.
  std::chrono::milliseconds target_delay() const { return target_delay_; }
  double jitter_us() const { return jitter_us_; }
  std::uint64_t packets_received() const { return packets_received_; }
  std::uint64_t packets_late() const { return packets_late_; }
  std::uint64_t packets_lost() const { return packets_lost_; }
  std::size_t held() const { return packets_.size(); }

 private:
  void update_jitter(const RtpPacket& packet);

  std::map<std::uint16_t, RtpPacket> packets_;
  std::uint32_t clock_rate_;
  std::chrono::milliseconds target_delay_{20};
  std::chrono::milliseconds min_delay_{10};
  std::chrono::milliseconds max_delay_{80};
  std::optional<Clock::time_point> base_arrival_;
  std::optional<std::uint32_t> base_timestamp_;
  std::optional<std::int64_t> last_transit_us_;
  double jitter_us_ = 0.0;
  std::optional<std::uint16_t> last_popped_sequence_;
  std::uint64_t packets_received_ = 0;
  std::uint64_t packets_late_ = 0;
  std::uint64_t packets_lost_ = 0;
};

}  // namespace kavri::media
