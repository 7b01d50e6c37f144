#include "case_folding.h"

#include <gtest/gtest.h>

namespace kavri::net {
namespace {

TEST(CaseFolding, TypedCodes) {
  struct Case {
    std::string input;
    std::optional<std::string> normalised;
  } cases[] = {
      {"abc def", "ABCDEF"},
      {" \t\nAb2 3z9\r\n ", "AB23Z9"},
      {"\xc2\xa0\xe3\x80\x80" "abc\xe2\x80\xa8", "ABC"},  // no-break, ideographic space, line separator
      {"a  b c", "ABC"},
      {"abc\tdef", "ABC\tDEF"},                           // only U+0020 goes from inside
      {"abc\xc2\xa0" "def", std::nullopt},                // an inner no-break space is no ASCII
      {"", ""},
      {"\u017f\u00df\u0131", "SSSI"},                     // long s, sharp s, dotless i
      {"\ufb00\ufb01\ufb02\ufb03\ufb04\ufb05\ufb06", "FFFIFLFFIFFLSTST"},
      {"\u1e9e", std::nullopt},                           // capital sharp s has no ASCII form
      {"\u00e9", std::nullopt},
      {"abc\xff", std::nullopt},                          // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_typed_code(c.input), c.normalised) << c.input;
  }
}

TEST(CaseFolding, AsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"browser", "BROWSER", true}, {"Browser", "browser", true}, {"browser ", "browser", false},
      {"web-browser", "browser", false}, {"", "", true}, {"\xc3\xa9", "\xc3\x89", false},
      {"[", "{", false},  // 0x5B and 0x7B are no letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kavri::net
