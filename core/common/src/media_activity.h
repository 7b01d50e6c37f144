// "Media heard now": the media ingest records the steady-clock instant of every
// datagram; the session registry reads it to refresh the active session's
// heartbeat. Lock-free and cheap enough for every packet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri {

class MediaActivity {
 public:
  using Clock = std::chrono::steady_clock;

  void record(Clock::time_point at = Clock::now()) {
    last_ns_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The instant of the latest datagram, if any arrived.
  std::optional<Clock::time_point> last() const {
    auto ns = last_ns_.load(std::memory_order_relaxed);
    if (ns == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> last_ns_{kNever};
};

}  // namespace kavri
