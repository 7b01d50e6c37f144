// The unit that travels through the media path: one received datagram, kept
// whole as the payload, and the header values the ingest task assigns on
// arrival (sequence, media-clock timestamp, stream number, payload type).
// Moved by value from the ingest task into a queue, a jitter buffer and the
// media thread; the payload is shared, never copied again.
#pragma once

#include <chrono>
#include <cstdint>

#include "shared_bytes.h"

namespace kavri::media {

struct RtpPacket {
  // When the ingest task finished receiving and copying the datagram.
  std::chrono::steady_clock::time_point arrival;
  // The datagram's bytes as they came.
  SharedBytes payload;
  // Media clock: Unix time in milliseconds times the ticks per millisecond of
  // the medium (90 video, 48 audio), modulo 2^32.
  std::uint32_t timestamp = 0;
  // Stream number: 1 video, 2 audio.
  std::uint32_t ssrc = 0;
  // Per-stream counter: 1 for the first datagram, wrapping from 65535 to 0.
  std::uint16_t sequence = 0;
  bool marker = true;
  // 96 video, 111 audio.
  std::uint8_t payload_type = 0;
};

}  // namespace kavri::media
