/*
 * Tables of byte sequences check the decoder case by case: each malformed case must report length
 * 0 with the expected prefix and truncation flag, and must make a whole text invalid wherever it
 * sits; each well-formed edge case must decode to its exact length and code point.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri {
namespace {

// One expected failure: the bytes, the prefix the decoder should report, and whether the text ran
// out.
struct Malformed {
  const char* name;
  std::string bytes;
  std::size_t valid_prefix;
  bool truncated;
};

// Each case is one malformed sequence at the start of the text; the text
// after it (if any) is well-formed and must not change the verdict.
TEST(Utf8, RejectsEveryMalformedSequence) {
  // Overlong forms and surrogates stop at the second byte, so their prefix is 1; only the cases
  // broken by ASCII or ended early keep 2 or 3 bytes.
  const Malformed cases[] = {
      {"stray continuation byte", "\x80", 1, false},
      {"last continuation byte alone", "\xBF", 1, false},
      {"overlong two-byte NUL", "\xC0\x80", 1, false},
      {"overlong two-byte slash", "\xC1\xBF", 1, false},
      {"overlong three-byte", "\xE0\x80\xAF", 1, false},
      {"overlong three-byte, largest", "\xE0\x9F\xBF", 1, false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 1, false},
      {"overlong four-byte, largest", "\xF0\x8F\xBF\xBF", 1, false},
      {"first high surrogate", "\xED\xA0\x80", 1, false},
      {"last low surrogate", "\xED\xBF\xBF", 1, false},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB2\xA9", 1, false},
      {"just above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
      {"lead byte past F4", "\xF5\x80\x80\x80", 1, false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 1, false},
      {"six-byte lead", "\xFC\x84\x80\x80\x80\x80", 1, false},
      {"FE", "\xFE", 1, false},
      {"FF", "\xFF", 1, false},
      {"two-byte lead then ASCII", "\xC3(", 1, false},
      {"three-byte lead, one continuation, then ASCII", "\xE2\x82(", 2, false},
      {"four-byte lead, two continuations, then ASCII", "\xF0\x9F\x93(", 3, false},
      {"three-byte lead then another lead", "\xE2\xC3\xA9", 1, false},
      {"two-byte lead at the end", "\xC3", 1, true},
      {"three-byte sequence cut after two bytes", "\xE2\x82", 2, true},
      {"four-byte sequence cut after three bytes", "\xF0\x9F\x93", 3, true},
      {"four-byte lead at the end", "\xF4", 1, true},
  };
  // SCOPED_TRACE names the failing row, since all rows share one set of assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Sequence s = decode_utf8_sequence(c.bytes);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.valid_prefix, c.valid_prefix);
    EXPECT_EQ(s.truncated, c.truncated);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    // Placing the bad sequence after valid text checks that is_valid_utf8 keeps walking rather
    // than judging only the first sequence.
    EXPECT_FALSE(is_valid_utf8("ok " + c.bytes));
    // The check with trailing text runs only for sequences broken by a byte, not by the end of the
    // text.
    if (!c.truncated) {
      EXPECT_FALSE(is_valid_utf8(c.bytes + " ok"));
    }
  }
}

struct WellFormed {
  const char* name;
  std::string bytes;
  char32_t code_point;
};

// The edges of each length's range and of the gaps the malformed cases probe.
TEST(Utf8, AcceptsTheEdgesOfEveryRange) {
  // Each range's first and last code point, and the points next to the surrogate gap.
  const WellFormed cases[] = {
      {"NUL", std::string("\0", 1), 0x0},
      {"last one-byte", "\x7F", 0x7F},
      {"first two-byte", "\xC2\x80", 0x80},
      {"last two-byte", "\xDF\xBF", 0x7FF},
      {"first three-byte", "\xE0\xA0\x80", 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000},
      {"byte order mark", "\xEF\xBB\xBF", 0xFEFF},
      {"last three-byte", "\xEF\xBF\xBF", 0xFFFF},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000},
      {"an emoji", "\xF0\x9F\x93\xB7", 0x1F4F7},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing "x" checks that the length stops at the sequence's own end rather than at the
    // end of the text.
    const Utf8Sequence s = decode_utf8_sequence(c.bytes + "x");
    EXPECT_EQ(s.length, c.bytes.size());
    EXPECT_EQ(s.code_point, c.code_point);
    EXPECT_TRUE(is_valid_utf8(c.bytes));
    EXPECT_TRUE(is_valid_utf8("a" + c.bytes + "b"));
  }
  // An empty text has no sequence to fail, so it is valid.
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace kavri
