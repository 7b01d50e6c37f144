#include "pairing_attempt_limiter.h"

namespace kavri::net {

namespace {

// The shared count's key: no address has this name.
constexpr std::string_view kOtherAddresses = "(other addresses)";

}  // namespace

bool PairingAttemptLimiter::refuses(std::string_view client) const {
  if (client.empty()) return false;
  // The shared count exists only once the table of addresses is full.
  auto it = failed_.find(client);
  if (it == failed_.end()) it = failed_.find(kOtherAddresses);
  return it != failed_.end() && it->second >= kMaxFailedPairingAttempts;
}

void PairingAttemptLimiter::count_failure(std::string_view client) {
  if (client.empty()) return;
  auto it = failed_.find(client);
  if (it == failed_.end()) {
    it = failed_.size() < kCountedAddresses ? failed_.emplace(std::string(client), 0).first
                                            : failed_.emplace(kOtherAddresses, 0).first;
  }
  ++it->second;
}

void PairingAttemptLimiter::clear() { failed_.clear(); }

}  // namespace kavri::net
