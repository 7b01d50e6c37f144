/*
 * Table-driven cases feed payload sequences to a fresh depacketizer and check each call's unit, or
 * the absence of one. A second test checks that units completed one after another keep separate
 * bytes.
 */
#include "h264.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Input {
  Bytes payload;
  bool marker;
  // nullopt means this call must return nothing.
  std::optional<Bytes> expected;
};

struct DepacketizerCase {
  const char* name;
  std::vector<Input> inputs;
};

TEST(H264RtpDepacketizer, ReassemblesFuAAndPassesOtherPayloadsThrough) {
  // Indicator 0x7C (NRI bits 0x60, type 28) with FU headers 0x85 (start), 0x05 (middle) and 0x45
  // (end), all for type 5, so the rebuilt header is 0x65.
  const Bytes start = {0x7C, 0x85, 0xAA};
  const Bytes middle = {0x7C, 0x05, 0xBB};
  const Bytes end = {0x7C, 0x45, 0xCC};
  // In the "new start" case, 0x5C with 0x81 rebuilds header 0x40 | 0x01 = 0x41, and the first
  // start's 0xAA no longer appears. In the "between fragments" case, the pass-through payload 0x06
  // 0x05 does not disturb the open assembly.
  const std::vector<DepacketizerCase> cases = {
      {"single NAL unit", {{{0x65, 0x11, 0x22}, true, Bytes{0, 0, 0, 1, 0x65, 0x11, 0x22}}}},
      {"single NAL unit, marker false", {{{0x41, 0x01}, false, Bytes{0, 0, 0, 1, 0x41, 0x01}}}},
      {"FU-A, marker false: the end bit completes",
       {{start, false, std::nullopt}, {middle, false, std::nullopt},
        {end, false, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}}}},
      {"FU-A, marker true: the second fragment completes, the third is thrown away",
       {{start, true, std::nullopt}, {middle, true, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xBB}}, {end, true, std::nullopt}}},
      {"start fragment with the end bit and marker still waits",
       {{{0x7C, 0xC5, 0xAA}, true, std::nullopt}, {end, false, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xCC}}}},
      {"a new start discards the half-built unit",
       {{start, false, std::nullopt}, {{0x5C, 0x81, 0xDD}, false, std::nullopt},
        {end, false, Bytes{0, 0, 0, 1, 0x41, 0xDD, 0xCC}}}},
      {"end fragment without a start", {{end, true, std::nullopt}, {middle, false, std::nullopt}}},
      {"FU-A of one byte", {{{0x7C}, true, std::nullopt}}},
      {"empty payload", {{{}, true, std::nullopt}}},
      {"STAP-A passes through whole",
       {{{0x78, 0x00, 0x02, 0x67, 0x42}, true, Bytes{0, 0, 0, 1, 0x78, 0x00, 0x02, 0x67, 0x42}}}},
      {"a single NAL unit between fragments leaves the assembly alone",
       {{start, false, std::nullopt}, {{0x06, 0x05}, false, Bytes{0, 0, 0, 1, 0x06, 0x05}},
        {end, false, Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xCC}}}},
  };
  for (const DepacketizerCase& c : cases) {
    SCOPED_TRACE(c.name);
    H264RtpDepacketizer depacketizer;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i));
      const Input& in = c.inputs[i];
      auto got = depacketizer.process_rtp_payload(in.payload, in.marker);
      // Presence is asserted before the bytes, so a missing or unexpected unit stops the case
      // before any dereference.
      ASSERT_EQ(got.has_value(), in.expected.has_value());
      if (got) {
        EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), *in.expected);
      }
    }
  }
}

TEST(H264RtpDepacketizer, SuccessiveUnitsDoNotShareBytes) {
  H264RtpDepacketizer depacketizer;
  // The second start comes after the first unit has taken the buffer; both units must still hold
  // their own bytes.
  ASSERT_FALSE(depacketizer.process_rtp_payload(Bytes{0x7C, 0x85, 1}, false));
  auto first = depacketizer.process_rtp_payload(Bytes{0x7C, 0x45, 2}, false);
  ASSERT_FALSE(depacketizer.process_rtp_payload(Bytes{0x7C, 0x85, 3}, false));
  auto second = depacketizer.process_rtp_payload(Bytes{0x7C, 0x45, 4}, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Bytes(first->span().begin(), first->span().end()), (Bytes{0, 0, 0, 1, 0x65, 1, 2}));
  EXPECT_EQ(Bytes(second->span().begin(), second->span().end()), (Bytes{0, 0, 0, 1, 0x65, 3, 4}));
}

}  // namespace
}  // namespace kavri::media
