/*
 * Tests the jitter buffer using made-up instants measured from one fixed base. Table-driven push
 * and pop steps check release order, late packets and loss counts. Further tests cover the hold
 * limit, the delay set by the jitter estimate, and whether next_release_at names exactly the first
 * instant at which a pop releases.
 */
#include "jitter_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every test instant is this base plus a millisecond offset, so results never depend on the real
// clock.
const Clock::time_point t0 = Clock::time_point(std::chrono::hours(100));

// Video packets whose timestamps run in step with their arrival (90 ticks per
// millisecond) unless a case says otherwise, so the delay stays at 20 ms.
RtpPacket packet(std::uint16_t sequence, int at_ms, std::uint8_t tag = 0) {
  RtpPacket p;
  p.arrival = t0 + milliseconds(at_ms);
  // 90 ticks per millisecond matches the 90000 Hz buffers, so transit stays constant, jitter stays
  // 0 and the target stays 20 ms.
  p.timestamp = static_cast<std::uint32_t>(at_ms * 90);
  p.sequence = sequence;
  // A one-byte payload carrying the tag, so a pop can tell a replacement from the packet it
  // replaced.
  p.payload = SharedBytes::copy_of(std::vector<std::uint8_t>{tag});
  p.ssrc = 1;
  p.payload_type = 96;
  return p;
}

struct Step {
  enum Op { Push, Pop } op;
  std::uint16_t sequence;  // pushed, or expected from a pop
  int at_ms;
  bool expect_packet = true;  // pops only
  std::uint8_t tag = 0;       // pushed payload byte, or expected one
};
Step push(std::uint16_t seq, int at, std::uint8_t tag = 0) { return {Step::Push, seq, at, true, tag}; }
Step pops(std::uint16_t seq, int at, std::uint8_t tag = 0) { return {Step::Pop, seq, at, true, tag}; }
// Its sequence and tag fields are unused, since the pop must return nothing.
Step pops_nothing(int at) { return {Step::Pop, 0, at, false}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t late = 0;
  std::uint64_t lost = 0;
};

TEST(AdaptiveJitterBuffer, ReleasesInOrderOnceDueAndRejectsLatePackets) {
  // First case traced: 3 arrives at 0, 1 at 2, 2 at 4. At 21 the lowest, 1, has waited 19 ms; at
  // 22 it leaves. 2 is due at 24, and 3, due since 20, follows at once. In the wrap case, 65534
  // after releasing 0 is 65534 ahead, above 0x8000, so late. The wrap gap from 65534 to 1 is 2.
  const std::vector<Case> cases = {
      {"reordered 3, 1, 2 come out 1, 2, 3, each after 20 ms",
       {push(3, 0), push(1, 2), push(2, 4), pops_nothing(21), pops(1, 22), pops_nothing(22), pops(2, 24),
        pops(3, 24), pops_nothing(100)}},
      {"held 19 ms is not due, 20 ms is", {push(1, 0), pops_nothing(19), pops(1, 20)}},
      {"a pop earlier than the arrival waits", {push(1, 50), pops_nothing(0), pops(1, 70)}},
      {"behind the last release is late; the same number again is accepted; 32768 ahead is not late",
       {push(10, 0), pops(10, 20), push(9, 21), pops_nothing(100), push(10, 30), pops(10, 50),
        push(10 + 32768, 60), pops(10 + 32768, 80)},
       1},
      {"around the wrap 0 comes before 65535; 65534 after 0 is late",
       {push(65535, 0), push(0, 1), pops(0, 30), push(65534, 31), pops(65535, 31), pops_nothing(200)},
       1},
      {"a duplicate replaces the held packet",
       {push(5, 0, 'a'), push(5, 1, 'b'), pops_nothing(20), pops(5, 21, 'b'), pops_nothing(100)}},
      {"a gap of 3 between releases counts 3 lost", {push(1, 0), pops(1, 20), push(5, 21), pops(5, 41)}, 0, 3},
      {"a gap of 99, one short of the hold limit, counts 99",
       {push(1, 0), pops(1, 20), push(101, 21), pops(101, 41)}, 0, 99},
      {"a gap of exactly the hold limit counts nothing",
       {push(1, 0), pops(1, 20), push(102, 21), pops(102, 41)}},
      {"a gap of 100 or more counts nothing",
       {push(1, 0), pops(1, 20), push(200, 21), pops(200, 41), push(201, 42), pops(201, 62)}},
      {"a gap across the wrap counts",
       {push(65534, 0), pops(65534, 20), push(1, 21), pops(1, 41)}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveJitterBuffer buffer(90000);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == Step::Push) {
        buffer.push(packet(s.sequence, s.at_ms, s.tag));
        continue;
      }
      auto got = buffer.pop(t0 + milliseconds(s.at_ms));
      ASSERT_EQ(got.has_value(), s.expect_packet);
      if (got) {
        EXPECT_EQ(got->sequence, s.sequence);
        EXPECT_EQ(got->payload[0], s.tag);
      }
    }
    EXPECT_EQ(buffer.packets_late(), c.late);
    EXPECT_EQ(buffer.packets_lost(), c.lost);
    // Every case runs in step, so the delay never leaves its 20 ms start.
    EXPECT_EQ(buffer.target_delay(), milliseconds(20));
  }
}

TEST(AdaptiveJitterBuffer, AHundredHeldPacketsReleaseTheLowestAtOnce) {
  AdaptiveJitterBuffer buffer(90000);
  // 100 packets all arriving at 0, then a 101st at 50.
  for (std::uint16_t s = 1; s <= 100; ++s) buffer.push(packet(s, 0));
  buffer.push(packet(101, 50));  // arrives later than the rest
  auto now = t0 + milliseconds(1);
  // 101 held, at or above kMaxHeld, so the lowest leaves after only 1 ms.
  auto first = buffer.pop(now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sequence, 1);
  auto second = buffer.pop(now);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sequence, 2);
  // Now 99 are held and 3 has waited only 1 ms of its 20, so nothing leaves.
  EXPECT_FALSE(buffer.pop(now).has_value());
  EXPECT_EQ(buffer.held(), 99u);
  // 3..100 become due at 20 ms, 101 only at 70 ms.
  int released = 0;
  while (buffer.pop(t0 + milliseconds(20))) ++released;
  // 3 to 100 arrived at 0 and are due at 20 ms; 101 arrived at 50 and is due at 70 ms, so exactly
  // 98 leave.
  EXPECT_EQ(released, 98);
  EXPECT_FALSE(buffer.pop(t0 + milliseconds(69)).has_value());
  EXPECT_TRUE(buffer.pop(t0 + milliseconds(70)).has_value());
  EXPECT_EQ(buffer.packets_received(), 101u);
}

TEST(AdaptiveJitterBuffer, JitterEstimateSetsTheDelay) {
  struct Case {
    const char* name;
    std::uint32_t clock_rate;
    std::uint32_t first_timestamp;
    int late_by_ms;  // of the last packet
    double jitter_us;
    int target_ms;
  };
  for (const Case& c : {
           Case{"in step", 90000, 0, 0, 0.0, 20},
           Case{"one packet 100 ms late", 90000, 0, 100, 6250.0, 29},
           Case{"audio, one packet 100 ms late", 48000, 1000, 100, 6250.0, 29},
           Case{"in step across the 2^32 wrap", 90000, 0xFFFFFFFFu - 90 * 45, 0, 0.0, 20},
           Case{"a huge delay is held to 80 ms", 90000, 0, 2000, 125000.0, 80},
       }) {
    SCOPED_TRACE(c.name);
    AdaptiveJitterBuffer buffer(c.clock_rate);
    const std::uint32_t per_ms = c.clock_rate / 1000;
    for (int i = 0; i < 6; ++i) {
      RtpPacket p = packet(static_cast<std::uint16_t>(i + 1), i * 20);
      // Timestamps advance 20 ms of media clock per packet from first_timestamp, matching arrivals
      // every 20 ms.
      p.timestamp = c.first_timestamp + static_cast<std::uint32_t>(i * 20) * per_ms;
      // Only the sixth packet arrives late, giving a single transit jump. The "huge" case: 2000000
      // / 16 = 125000 us, and 125 * 1.5 + 20 = 207.5 ms, clamped to 80.
      if (i == 5) p.arrival += milliseconds(c.late_by_ms);
      buffer.push(std::move(p));
    }
    EXPECT_DOUBLE_EQ(buffer.jitter_us(), c.jitter_us);
    EXPECT_EQ(buffer.target_delay(), milliseconds(c.target_ms));
  }
}

TEST(AdaptiveJitterBuffer, LongerDelayHoldsPacketsLonger) {
  AdaptiveJitterBuffer buffer(90000);
  for (int i = 0; i < 5; ++i) buffer.push(packet(static_cast<std::uint16_t>(i + 1), i * 20));
  RtpPacket late = packet(6, 100);
  // The first five arrive at 0 to 80 ms and are all due by 190; the sixth, at 200 with a 29 ms
  // target, is due at 229.
  late.arrival += milliseconds(100);  // at 200 ms; target becomes 29 ms
  buffer.push(std::move(late));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(buffer.pop(t0 + milliseconds(190)).has_value());
  EXPECT_FALSE(buffer.pop(t0 + milliseconds(228)).has_value());
  EXPECT_TRUE(buffer.pop(t0 + milliseconds(229)).has_value());
}

// The instant it names is exact: a pop a nanosecond before it releases
// nothing, a pop at it releases the packet.
TEST(AdaptiveJitterBuffer, NamesTheFirstInstantAPopReleasesAPacket) {
  struct Case {
    const char* name;
    std::function<void(AdaptiveJitterBuffer&)> fill;
    enum { Nothing, AtOnce, At } expected;
    Clock::duration at{};  // after t0
  };
  // In the "earlier pop" case, the pop at t0 comes before the arrival at 50, waits zero and
  // releases nothing, so the packet is due at 70. In the "one below kMaxHeld" case, 100 held lets
  // the pop at t0 release 1; 2, arriving at 2 ms, is due at 22.
  const std::vector<Case> cases = {
      {"empty", [](AdaptiveJitterBuffer&) {}, Case::Nothing},
      {"one packet, not yet due", [](AdaptiveJitterBuffer& b) { b.push(packet(1, 5)); }, Case::At, milliseconds(25)},
      {"a packet arriving after a pop at an earlier instant",
       [](AdaptiveJitterBuffer& b) {
         b.push(packet(1, 50));
         (void)b.pop(t0);
       },
       Case::At, milliseconds(70)},
      {"the lowest number decides, though a higher one came first",
       [](AdaptiveJitterBuffer& b) {
         b.push(packet(3, 0));
         b.push(packet(1, 4));
       },
       Case::At, milliseconds(24)},
      {"a replaced packet counts from the new one's arrival",
       [](AdaptiveJitterBuffer& b) {
         b.push(packet(1, 0));
         b.push(packet(1, 7));
       },
       Case::At, milliseconds(27)},
      {"the next one after a release",
       [](AdaptiveJitterBuffer& b) {
         b.push(packet(1, 0));
         b.push(packet(2, 3));
         (void)b.pop(t0 + milliseconds(20));
       },
       Case::At, milliseconds(23)},
      {"all released", [](AdaptiveJitterBuffer& b) {
         b.push(packet(1, 0));
         (void)b.pop(t0 + milliseconds(20));
       },
       Case::Nothing},
      {"a late push holds nothing", [](AdaptiveJitterBuffer& b) {
         b.push(packet(10, 0));
         (void)b.pop(t0 + milliseconds(20));
         // 9 comes after 10 was released, so it is late and discarded, and the buffer stays empty.
         b.push(packet(9, 21));
       },
       Case::Nothing},
      {"kMaxHeld held: at once, whatever the ages",
       [](AdaptiveJitterBuffer& b) {
         // All arrive at 1000 ms, long after t0, yet a full buffer still releases at once.
         for (std::uint16_t s = 1; s <= AdaptiveJitterBuffer::kMaxHeld; ++s) b.push(packet(s, 1000));
       },
       Case::AtOnce},
      {"more than kMaxHeld held: at once",
       [](AdaptiveJitterBuffer& b) {
         for (std::uint16_t s = 1; s <= AdaptiveJitterBuffer::kMaxHeld + 5; ++s) b.push(packet(s, 1000));
       },
       Case::AtOnce},
      {"one below kMaxHeld after a release: the lowest once due",
       [](AdaptiveJitterBuffer& b) {
         for (std::uint16_t s = 1; s <= AdaptiveJitterBuffer::kMaxHeld; ++s) b.push(packet(s, s));
         (void)b.pop(t0);
       },
       Case::At, milliseconds(22)},
      {"after the target grew to 29 ms",
       [](AdaptiveJitterBuffer& b) {
         for (int i = 0; i < 5; ++i) b.push(packet(static_cast<std::uint16_t>(i + 1), i * 20));
         RtpPacket late = packet(6, 100);
         late.arrival += milliseconds(100);
         b.push(std::move(late));
         for (int i = 0; i < 5; ++i) (void)b.pop(t0 + milliseconds(190));
       },
       Case::At, milliseconds(229)},
      {"a target change moves a packet already held",
       [](AdaptiveJitterBuffer& b) {
         for (int i = 0; i < 5; ++i) b.push(packet(static_cast<std::uint16_t>(i + 1), i * 20));
         RtpPacket late = packet(6, 100);
         late.arrival += milliseconds(100);  // sets the target to 29 ms
         b.push(std::move(late));
       },
       Case::At, milliseconds(29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveJitterBuffer buffer(90000);
    c.fill(buffer);
    const auto at = buffer.next_release_at();
    switch (c.expected) {
      case Case::Nothing:
        EXPECT_EQ(at, std::nullopt);
        // Even an hour later a pop returns nothing.
        EXPECT_FALSE(buffer.pop(t0 + std::chrono::hours(1)).has_value());
        break;
      case Case::AtOnce:
        EXPECT_EQ(at, Clock::time_point::min());
        // t0 lies before every arrival, so only the hold limit can release here.
        EXPECT_TRUE(buffer.pop(t0).has_value());
        break;
      case Case::At:
        ASSERT_EQ(at, t0 + c.at);
        // One clock tick before the named instant must still release nothing.
        EXPECT_FALSE(buffer.pop(*at - Clock::duration(1)).has_value());
        // A pop that returns nothing must leave the prediction unchanged.
        EXPECT_EQ(buffer.next_release_at(), at);
        EXPECT_TRUE(buffer.pop(*at).has_value());
        break;
    }
  }
}

}  // namespace
}  // namespace kavri::media
