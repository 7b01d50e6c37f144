#include "outside_text.h"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(EscapeControlCharacters, EveryKindOfCharacter) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"Pixel 9", "Pixel 9"},
      {"Caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x93\xB1", "Caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x93\xB1"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B" "2J", "csi\\u{9b}2J"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},
      {"surrogate\xED\xA0\x80", "surrogate\\xed\\xa0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(escape_control_characters(row.in), row.out) << row.in;
  }
}

TEST(EscapeControlCharacters, LongTextIsCutBetweenCharacters) {
  EXPECT_EQ(escape_control_characters("abcdef", 4), "abcd... (2 more bytes)");
  EXPECT_EQ(escape_control_characters("abcd", 4), "abcd");
  // A two-byte character that would cross the bound is left out whole.
  EXPECT_EQ(escape_control_characters("abc\xC3\xA9", 4), "abc... (2 more bytes)");
  EXPECT_EQ(echoed(std::string(1000, 'x')), std::string(kEchoedTextLimit, 'x') + "... (744 more bytes)");
}

}  // namespace
}  // namespace kavri
