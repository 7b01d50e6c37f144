/*
 * Checks constant_time_equal on a table of pairs: a match, a mismatch at either end, one character
 * too many or too few, empty texts, and texts with embedded NUL bytes.
 */
#include "constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri::net {
namespace {

TEST(ConstantTimeEqual, EqualityOfTexts) {
  const std::string token = "0f8e2b1c-4d3a-4b5c-9e6f-7a8b9c0d1e2f";
  std::string last_differs = token;
  last_differs.back() = '0';
  std::string first_differs = token;
  first_differs.front() = '1';
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {token, token, true},
      {token, last_differs, false},
      {token, first_differs, false},
      {token, token + " ", false},
      {token, token.substr(0, 35), false},
      {"", "", true},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Each pair is also tried swapped, so a length mismatch must give false whichever side is the
    // longer.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kavri::net
