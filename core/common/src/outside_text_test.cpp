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
      // Every bidirectional control, and one inside a name; their
      // neighbours in the code charts are kept.
      {"\u061C", "\\u{061c}"},
      {"\u200E\u200F", "\\u{200e}\\u{200f}"},
      {"\u202A\u202B\u202C\u202D\u202E", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"Pixel \u202Eevil.exe", "Pixel \\u{202e}evil.exe"},
      {"\u061B\u061D\u200D\u2027\u202F\u2065\u206A", "\u061B\u061D\u200D\u2027\u202F\u2065\u206A"},
      // The line and paragraph separators end a line for some viewers, as
      // does NEL, a C1 control; their neighbour U+2027 is kept above.
      {"\u2028", "\\u{2028}"},
      {"\u2029", "\\u{2029}"},
      {"Pixel\u2028INFO forged\u2029line", "Pixel\\u{2028}INFO forged\\u{2029}line"},
      {"nel\u0085", "nel\\u{85}"},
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
