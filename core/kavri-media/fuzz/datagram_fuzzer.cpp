// Datagrams as the video ingest hands them on: each input is split into
// datagrams (a two-byte length before each), wrapped as the ingest wraps
// them, passed through the jitter buffer and then the H.264 depacketiser.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "h264.h"
#include "jitter_buffer.h"
#include "media_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  kavri::media::AdaptiveJitterBuffer buffer(kavri::media::kVideoClockRate);
  kavri::media::H264RtpDepacketizer depacketizer;
  auto now = steady_clock::time_point{} + hours(1);
  std::uint16_t sequence = 0;
  std::size_t at = 0;
  auto drain = [&](steady_clock::time_point when) {
    while (auto packet = buffer.pop(when)) {
      auto unit = depacketizer.process_rtp_payload(packet->payload.span(), packet->marker);
      if (unit) (void)unit->size();
    }
  };
  while (at + 3 <= size) {
    // Length, then an arrival step and a sequence jump, so reordering, loss
    // and late packets all occur.
    const std::size_t length = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % 2048;
    const std::uint8_t step = data[at + 2];
    at += 3;
    const std::size_t taken = std::min(length, size - at);
    kavri::media::RtpPacket packet;
    now += microseconds(step * 250);
    packet.arrival = now;
    packet.payload = kavri::SharedBytes::copy_of(std::span<const std::uint8_t>(data + at, taken));
    sequence = static_cast<std::uint16_t>(sequence + 1 + (step >> 5) * (step & 1 ? 1000 : 1));
    packet.sequence = sequence;
    packet.timestamp = static_cast<std::uint32_t>(duration_cast<milliseconds>(now.time_since_epoch()).count() * 90);
    packet.ssrc = 1;
    packet.marker = (step & 2) != 0;
    packet.payload_type = 96;
    buffer.push(std::move(packet));
    at += taken;
    drain(now);
  }
  drain(now + seconds(1));
  return 0;
}
