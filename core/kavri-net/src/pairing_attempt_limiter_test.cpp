#include "pairing_attempt_limiter.h"

#include <gtest/gtest.h>

namespace kavri::net {
namespace {

std::string address(std::size_t i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; }

TEST(PairingAttemptLimiter, EachAddressHasItsOwnAttempts) {
  PairingAttemptLimiter limiter;
  for (int i = 0; i < kMaxFailedPairingAttempts; ++i) {
    EXPECT_FALSE(limiter.refuses("10.0.0.1")) << i;
    limiter.count_failure("10.0.0.1");
  }
  EXPECT_TRUE(limiter.refuses("10.0.0.1"));
  EXPECT_FALSE(limiter.refuses("10.0.0.2"));
  // The empty address is never limited.
  for (int i = 0; i < 2 * kMaxFailedPairingAttempts; ++i) limiter.count_failure("");
  EXPECT_FALSE(limiter.refuses(""));
  limiter.clear();
  EXPECT_FALSE(limiter.refuses("10.0.0.1"));
}

TEST(PairingAttemptLimiter, AddressesBeyondTheCountedOnesShareOneCount) {
  PairingAttemptLimiter limiter;
  for (std::size_t i = 0; i < PairingAttemptLimiter::kCountedAddresses; ++i) limiter.count_failure(address(i));
  // The first addresses past the table share a count; it is used up by
  // their failures together, and then refuses every address without a count
  // of its own, also one never seen.
  const std::size_t past = PairingAttemptLimiter::kCountedAddresses;
  for (int i = 0; i < kMaxFailedPairingAttempts; ++i) {
    EXPECT_FALSE(limiter.refuses(address(past + static_cast<std::size_t>(i)))) << i;
    limiter.count_failure(address(past + static_cast<std::size_t>(i)));
  }
  EXPECT_TRUE(limiter.refuses(address(past)));
  EXPECT_TRUE(limiter.refuses("10.200.0.1"));
  // An address counted on its own keeps its own attempts.
  EXPECT_FALSE(limiter.refuses(address(0)));
  for (int i = 1; i < kMaxFailedPairingAttempts; ++i) limiter.count_failure(address(0));
  EXPECT_TRUE(limiter.refuses(address(0)));
  limiter.clear();
  EXPECT_FALSE(limiter.refuses("10.200.0.1"));
}

}  // namespace
}  // namespace kavri::net
