/*
 * Checks the filter's prefix matching, its fallback default and its refusal of bad text, and the
 * exact line layout with and without colour escapes.
 */
#include "logging.h"

#include <gtest/gtest.h>

namespace kavri::logging {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, PrefixMatchingAndFallback) {
  auto fallback = Filter::parse(kDefaultFilter);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->level_for("kavri_daemon"), level_enum::debug);
  EXPECT_EQ(fallback->level_for("kavri_daemon::pipeline"), level_enum::debug);
  // Shares the prefix "kavri_daemon" but not the "::" boundary, so it falls back to the default
  // info.
  EXPECT_EQ(fallback->level_for("kavri_daemonx"), level_enum::info);
  EXPECT_EQ(fallback->level_for("kavri_net::pairing"), level_enum::info);

  auto nested = Filter::parse("warn,kavri_net=debug,kavri_net::whip=trace");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->level_for("kavri_net::whip"), level_enum::trace);
  EXPECT_EQ(nested->level_for("kavri_net::mdns"), level_enum::debug);
  EXPECT_EQ(nested->level_for("kavri_daemon"), level_enum::warn);

  // Rejected in turn for: no items, an invalid target, an unknown level, an empty target, and a
  // space inside a target.
  for (const char* bad : {"", "!!", "kavri_daemon=loud", "=info", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogLine, LayoutWithAndWithoutColour) {
  // A fixed instant with a six-digit fraction, so the stamp's microseconds are checked exactly.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1772366405123456LL));
  EXPECT_EQ(format_line(t, level_enum::info, "kavri_daemon", "hello", false),
            "2026-03-01T12:00:05.123456Z  INFO kavri_daemon: hello\n");
  EXPECT_EQ(format_line(t, level_enum::trace, "kavri_net::mdns", "x", false),
            "2026-03-01T12:00:05.123456Z TRACE kavri_net::mdns: x\n");
  EXPECT_EQ(format_line(t, level_enum::warn, "kavri_daemon", "w", true),
            "\x1b[2m2026-03-01T12:00:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mkavri_daemon:\x1b[0m w\n");
}

}  // namespace
}  // namespace kavri::logging
