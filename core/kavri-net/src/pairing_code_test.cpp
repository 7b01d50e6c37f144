#include "pairing_code.h"

#include <gtest/gtest.h>

#include <map>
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

}  // namespace
}  // namespace kavri::net
