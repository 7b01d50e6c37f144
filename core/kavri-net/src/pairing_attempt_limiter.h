// The limit on guessing a pairing code: each client address may fail a few
// times on one offer, then it is refused until the next offer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kavri::net {

// Failed attempts one client address may make on one offer.
inline constexpr int kMaxFailedPairingAttempts = 5;
// The refusal of an address that has used up its attempts.
inline constexpr std::string_view kTooManyPairingAttempts =
    "Too many failed pairing attempts; start a new pairing session";

// The failed attempts on one offer, by client address. Not thread-safe: its
// owner guards it with the lock of the offer it counts for. The empty
// address stands for a caller that is not limited: it is never counted and
// never refused.
class PairingAttemptLimiter {
 public:
  // Addresses counted one by one. Every later address shares a single
  // count, so memory stays bounded and none of them gets unlimited attempts.
  static constexpr std::size_t kCountedAddresses = 4096;

  // True when `client` may not try: its own count, or (for an address
  // without one) the shared count, has reached kMaxFailedPairingAttempts.
  bool refuses(std::string_view client) const;
  // Counts one failed attempt of `client`.
  void count_failure(std::string_view client);
  // Forgets every count: the offer is replaced or gone.
  void clear();

 private:
  std::map<std::string, int, std::less<>> failed_;
};

}  // namespace kavri::net
