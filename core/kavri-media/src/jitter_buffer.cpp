/*
 * push drops late packets, updates the jitter estimate and stores each packet by sequence number
 * in an ordered map. pop releases the map's first entry once it has waited the target delay, or at
 * once when the map is full; next_release_at predicts that instant. Sequence comparisons use
 * 16-bit modular differences.
 */
#include "jitter_buffer.h"

#include <algorithm>
#include <cmath>

namespace kavri::media {
namespace {

std::int64_t whole_micros(std::chrono::steady_clock::duration d) {
  // Durations before the base arrival count as zero, never as negative.
  if (d < d.zero()) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

AdaptiveJitterBuffer::AdaptiveJitterBuffer(std::uint32_t clock_rate) : clock_rate_(clock_rate) {}

void AdaptiveJitterBuffer::push(RtpPacket packet) {
  ++packets_received_;
  if (last_popped_sequence_) {
    // Modular distance: 9 after a release of 10 gives 65535, which is above 0x8000 and so late. 10
    // + 32768 gives exactly 0x8000 and is accepted.
    const std::uint16_t ahead = static_cast<std::uint16_t>(packet.sequence - *last_popped_sequence_);
    if (ahead > 0x8000) {
      ++packets_late_;
      return;
    }
  }
  update_jitter(packet);
  const std::uint16_t sequence = packet.sequence;
  // A duplicate overwrites the held packet, and the jitter update above still counted it.
  packets_.insert_or_assign(sequence, std::move(packet));
}

void AdaptiveJitterBuffer::update_jitter(const RtpPacket& packet) {
  // The first accepted packet fixes the base from which every later arrival and timestamp is
  // measured.
  if (!base_arrival_) {
    base_arrival_ = packet.arrival;
    base_timestamp_ = packet.timestamp;
  }
  const std::int64_t arrival_us = whole_micros(packet.arrival - *base_arrival_);
  // Signed 32-bit difference, so timestamps across the 2^32 wrap still give small positive tick
  // counts.
  const auto ticks = static_cast<std::int32_t>(packet.timestamp - *base_timestamp_);
  // e.g. 1800 ticks at 90000 Hz give 20000 us.
  const std::int64_t media_us = static_cast<std::int64_t>(ticks) * 1000000 / static_cast<std::int64_t>(clock_rate_);
  const std::int64_t transit = arrival_us - media_us;
  if (last_transit_us_) {
    const double d = std::abs(static_cast<double>(transit - *last_transit_us_));
    // Each transit difference moves the estimate 1/16 of the way toward it. One packet 100 ms
    // late, starting from 0, gives 6250 us; the target is then 6.25 * 1.5 + 20 = 29.375, cut to 29
    // ms.
    jitter_us_ += (d - jitter_us_) * 0.0625;
    double target_ms = jitter_us_ / 1000.0 * 1.5 + 20.0;
    target_ms = std::clamp(target_ms, static_cast<double>(min_delay_.count()), static_cast<double>(max_delay_.count()));
    target_delay_ = std::chrono::milliseconds(static_cast<std::int64_t>(target_ms));
  }
  last_transit_us_ = transit;
}

std::optional<RtpPacket> AdaptiveJitterBuffer::pop(Clock::time_point now) {
  if (packets_.empty()) return std::nullopt;
  auto lowest = packets_.begin();
  auto waited = now - lowest->second.arrival;
  if (waited < waited.zero()) waited = waited.zero();
  // Holds only while fewer than kMaxHeld are held and the lowest packet is younger than the
  // target.
  if (packets_.size() < kMaxHeld && waited < target_delay_) return std::nullopt;

  RtpPacket packet = std::move(lowest->second);
  packets_.erase(lowest);
  if (last_popped_sequence_) {
    // Numbers skipped between consecutive releases: 1 then 5 gives 3. A repeat of the same number
    // wraps to 65535 and, like any gap of kMaxHeld or more, is not counted.
    const std::uint16_t gap = static_cast<std::uint16_t>(packet.sequence - *last_popped_sequence_ - 1);
    if (gap >= 1 && gap < kMaxHeld) packets_lost_ += gap;
  }
  last_popped_sequence_ = packet.sequence;
  return packet;
}

std::optional<AdaptiveJitterBuffer::Clock::time_point> AdaptiveJitterBuffer::next_release_at() const {
  if (packets_.empty()) return std::nullopt;
  // The smallest instant means "now", whatever clock value the caller holds.
  if (packets_.size() >= kMaxHeld) return Clock::time_point::min();
  // pop's test, waited >= target_delay_ with waited clamped at zero, solved
  // for now; the clamp never decides, as the target is at least min_delay_.
  return packets_.begin()->second.arrival + target_delay_;
}

}  // namespace kavri::media
