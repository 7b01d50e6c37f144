#include "pairing_code.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>

namespace kavri::net {
namespace {

// Every character of the alphabet turns up, nothing else does, and no
// character is clearly favoured (the bound is far beyond chance).
TEST(RandomPairingCode, ShapeAndUniformCharacters) {
  std::map<char, int> counts;
  constexpr int kCodes = 2000;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = random_pairing_code();
    ASSERT_TRUE(std::regex_match(code, std::regex("[2-9A-HJ-NP-Z]{3} [2-9A-HJ-NP-Z]{3}"))) << code;
    for (char c : code) {
      if (c != ' ') ++counts[c];
    }
  }
  ASSERT_EQ(counts.size(), kPairingCodeAlphabet.size());
  const double expected = kCodes * 6.0 / 32.0;
  double chi_square = 0;
  for (char c : kPairingCodeAlphabet) {
    chi_square += (counts[c] - expected) * (counts[c] - expected) / expected;
  }
  EXPECT_LT(chi_square, 120.0);  // 31 degrees of freedom: p < 1e-10 beyond this
}

TEST(TypedPairingCode, IsNormalisedAsItIsComparedWithCodes) {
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

}  // namespace
}  // namespace kavri::net
