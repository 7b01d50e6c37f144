// Per-packet cost of the jitter buffer and the H.264 depacketiser.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "h264.h"
#include "jitter_buffer.h"
#include "media_clock.h"

namespace {

using kavri::media::AdaptiveJitterBuffer;
using kavri::media::H264RtpDepacketizer;
using kavri::media::kVideoClockRate;
using kavri::media::RtpPacket;
using kavri::SharedBytes;
using Clock = std::chrono::steady_clock;

// The timestamp rises 3000 clock ticks per sequence number, so sequence 5 gets timestamp 15000.
// Packets that share a sequence number share a timestamp.
RtpPacket packet(std::uint16_t sequence, Clock::time_point arrival, const SharedBytes& payload) {
  RtpPacket p;
  p.arrival = arrival;
  p.timestamp = static_cast<std::uint32_t>(sequence) * 3000;
  p.sequence = sequence;
  p.payload = payload;
  return p;
}

// A steady stream: one push and one pop per packet, ~10 packets held (a packet
// is released 20 ms after arrival, packets 2 ms apart).
void BM_JitterBufferInOrder(benchmark::State& state) {
  AdaptiveJitterBuffer buffer(kVideoClockRate);
  const SharedBytes payload = SharedBytes::copy_of(std::vector<std::uint8_t>(1200, 0x41));
  // The start is a fixed time point, not now(), so every run feeds the buffer the same arrival
  // times.
  auto t = Clock::time_point(std::chrono::hours(1));
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    // The first packet is sequence 1. The uint16_t counter wraps from 65535 to 0 on long runs, and
    // the buffer sees that wrap.
    buffer.push(packet(++sequence, t, payload));
    t += std::chrono::milliseconds(2);
    // The first pop and the draining loop together take out every packet released by time t. Only
    // the cost per iteration is recorded.
    auto out = buffer.pop(t);
    benchmark::DoNotOptimize(out);
    while (auto more = buffer.pop(t)) benchmark::DoNotOptimize(more);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JitterBufferInOrder);

// Every pair of packets swapped on the way.
void BM_JitterBufferReordered(benchmark::State& state) {
  AdaptiveJitterBuffer buffer(kVideoClockRate);
  const SharedBytes payload = SharedBytes::copy_of(std::vector<std::uint8_t>(1200, 0x41));
  auto t = Clock::time_point(std::chrono::hours(1));
  std::uint16_t base = 0;
  for (auto _ : state) {
    // Sequence numbers go out in swapped pairs: for base 0, packet 2 is pushed before packet 1, so
    // the buffer must put them back in order.
    buffer.push(packet(static_cast<std::uint16_t>(base + 2), t, payload));
    buffer.push(packet(static_cast<std::uint16_t>(base + 1), t, payload));
    base = static_cast<std::uint16_t>(base + 2);
    // Each pair advances the clock 4 ms, which keeps 2 ms per packet as in the in-order case.
    t += std::chrono::milliseconds(4);
    while (auto out = buffer.pop(t)) benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_JitterBufferReordered);

void BM_DepacketizeSingleNal(benchmark::State& state) {
  H264RtpDepacketizer depacketizer;
  // Every byte is 0x41, so the first byte is also the NAL header. Its low five bits give type 1, a
  // single NAL unit packet.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) {
    auto unit = depacketizer.process_rtp_payload(payload, true);
    benchmark::DoNotOptimize(unit);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes per second are reported over the payload size chosen by Arg: 160 or 1200.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DepacketizeSingleNal)->Arg(160)->Arg(1200);

// One unit in two FU-A fragments (start, end): cost per fragment.
void BM_DepacketizeFuA(benchmark::State& state) {
  H264RtpDepacketizer depacketizer;
  std::vector<std::uint8_t> start(1200, 0xAA), end(1200, 0xBB);
  // 0x7C makes both payloads FU-A fragments. In the FU header, 0x80 flags the start fragment and
  // 0x40 the end fragment, and both carry the same low type bits.
  start[0] = end[0] = 0x7C;
  start[1] = 0x85;
  end[1] = 0x45;
  for (auto _ : state) {
    auto none = depacketizer.process_rtp_payload(start, true);
    auto unit = depacketizer.process_rtp_payload(end, true);
    benchmark::DoNotOptimize(none);
    benchmark::DoNotOptimize(unit);
  }
  // Items count fragments, two per iteration, so the rate reported is per fragment.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_DepacketizeFuA);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs each benchmark registered above.
BENCHMARK_MAIN();
