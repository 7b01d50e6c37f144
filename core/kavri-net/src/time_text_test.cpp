/*
 * Checks format_rfc3339 and parse_rfc3339 against fixed text and against each other, using
 * instants given as nanosecond offsets from kBase.
 */
#include "time_text.h"

#include <gtest/gtest.h>

namespace kavri::net {
namespace {

using std::chrono::nanoseconds;

// 2026-03-01T09:30:05Z
constexpr long long kBase = 1772357405LL * 1'000'000'000LL;

UtcTime at(long long nanos_after_base) { return UtcTime{nanoseconds{kBase + nanos_after_base}}; }

TEST(Rfc3339Text, FormatsShortestExactFraction) {
  struct Case {
    long long offset;
    const char* z;
  } cases[] = {
      {0, "2026-03-01T09:30:05Z"},
      {120'000'000, "2026-03-01T09:30:05.120Z"},
      {123'456'000, "2026-03-01T09:30:05.123456Z"},
      {123'456'789, "2026-03-01T09:30:05.123456789Z"},
      {1, "2026-03-01T09:30:05.000000001Z"},
      {1'000, "2026-03-01T09:30:05.000001Z"},
      {-1'000'000, "2026-03-01T09:30:04.999Z"},
  };
  // A negative offset of one millisecond borrows from the whole second, so the -1,000,000 case
  // prints 09:30:04.999.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(c.offset), UtcSuffix::kZ), c.z);
    // Builds the same case with the other suffix by replacing the trailing Z with +00:00; both
    // forms must parse back to the same instant.
    std::string plus = c.z;
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(format_rfc3339(at(c.offset), UtcSuffix::kPlusZero), plus);
    EXPECT_EQ(parse_rfc3339(c.z), at(c.offset)) << c.z;
    EXPECT_EQ(parse_rfc3339(plus), at(c.offset)) << plus;
  }
  EXPECT_EQ(format_rfc3339(UtcTime{}, UtcSuffix::kZ), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339Text, ParsesOffsetsAndRejectsMalformedText) {
  // Both lines name the base instant: subtracting +02:00, or adding back the 05:30 of -05:30,
  // lands on 09:30:05 UTC.
  EXPECT_EQ(parse_rfc3339("2026-03-01T11:30:05+02:00"), at(0));
  EXPECT_EQ(parse_rfc3339("2026-03-01T04:00:05-05:30"), at(0));
  EXPECT_EQ(parse_rfc3339("2026-03-01t09:30:05z"), at(0));
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:30:05.1234567891Z"), at(123'456'789));
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:30:05.5Z"), at(500'000'000));
  EXPECT_EQ(parse_rfc3339("2026-03-01T09:30:60Z"), at(55'000'000'000LL));  // leap second
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), UtcTime{nanoseconds{1709164800LL * 1'000'000'000LL}});
  // The list includes years outside UtcTime's range (9999 and 1000), an offset without its colon,
  // a 24-hour offset, and characters left over before or after the text.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T09:30:05", "2026-03-01 09:30:05Z", "2026-03-01T09:30:05.Z",
                          "2026-03-01T09:30:05Z ", " 2026-03-01T09:30:05Z", "2026-3-01T09:30:05Z",
                          "2026-02-29T09:30:05Z", "2026-13-01T09:30:05Z", "2026-03-01T24:00:00Z",
                          "2026-03-01T09:60:05Z", "2026-03-01T09:30:05+24:00", "2026-03-01T09:30:05+0200",
                          "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z", "2026-03-01T09:30:05ZZ"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavri::net
