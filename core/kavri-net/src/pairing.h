// Pairing: short-lived offers (token, 6-character code, pairing URI), their
// verification, and the paired phones, kept by a PairedDeviceStore
// (paired_device_store.h, which says when a change reaches the file and what
// becomes of a change that cannot be saved).
//
// Thread-safe and synchronous. A call that changes the paired devices
// (verify_and_pair on success, forget_device, update_device_auto_connect)
// returns once the file is written and synced to disk; the other calls take
// only short locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "log_rate_limiter.h"
#include "paired_device_record.h"
#include "paired_device_store.h"
#include "pairing_attempt_limiter.h"
#include "pairing_code.h"
#include "time_text.h"

namespace kavri::net {

struct PairingTokenInfo {
  std::string token;        // lowercase hyphenated UUID v4
  std::string code;         // "ABC DEF": 3 code characters, a space, 3 code characters
  std::string uri;          // kavri://pair?ip=..&port=..&fp=..&tok=..&code=ABCDEF
  std::string host;
  std::string fingerprint;
  UtcTime expires_at;       // creation + 120 s
  std::uint16_t port = 0;
};

class PairingManager {
 public:
  // Loads the paired-device file of `config_directory` (when not given,
  // config_dir() as it resolves now), as PairedDeviceStore does. Offers take
  // their codes from `new_code`.
  PairingManager(std::string host, std::uint16_t port, std::string fingerprint, UtcClock clock = system_utc_now,
                 std::optional<std::filesystem::path> config_directory = std::nullopt,
                 PairingCodeSource new_code = random_pairing_code);

  // A fresh offer; it replaces any earlier one, whose code and token stop
  // working at once.
  PairingTokenInfo create_pairing_session();

  // Ends the open offer, if any: its code and token stop working at once.
  void cancel_pairing_session();

  // Checks `code_or_token` against the open offer and stores the phone.
  // The input matches when it is the offer's token exactly, or when,
  // normalised as normalise_typed_code does (pairing_code.h), it equals the
  // code without its space. Both comparisons take time independent of where
  // the texts differ.
  // The offer is valid up to and including `expires_at`.
  // Errors: "No active pairing session", "Pairing session expired" (the offer
  // is then cleared), "Invalid pairing token or code" (the offer stays open),
  // and, of kind ErrorKind::kLimitReached, kTooManyPairingAttempts once
  // `client` (the sender's address; empty for a caller that is not limited)
  // has used up its attempts on this offer (pairing_attempt_limiter.h): the
  // input is then not even compared, until the next offer.
  // Each failure is logged at info (target kavri_net::pairing) as
  // "Pairing attempt from <client> failed: <why>", or "Pairing attempt
  // failed: <why>" for a caller that gave no address, <why> being "no open
  // offer", "offer expired", "wrong code or token" or "refused, too many
  // failed attempts": at most ten such lines a minute, the next line written
  // after some were left out saying how many (log_rate_limiter.h).
  // On success the offer is cleared, the record (replacing one with the same
  // id) is stored and the file rewritten, and the record now stored under
  // the id is returned. A failed save is not reported to the caller (the
  // phone is paired either way; see the store's rule).
  Result<PairedDeviceRecord> verify_and_pair(std::string_view code_or_token, std::string device_id,
                                             std::string device_name, std::string platform,
                                             std::string fingerprint, std::string_view client = {});

  // Copies of every record, in the device map's order.
  std::vector<PairedDeviceRecord> list_devices() const;
  // PairedDeviceStore::forget.
  Result<bool> forget_device(std::string_view device_id);
  // PairedDeviceStore::update_auto_connect.
  Result<bool> update_device_auto_connect(std::string_view device_id, bool auto_connect);

 private:
  const std::string host_;
  const std::uint16_t port_;
  const std::string fingerprint_;
  const UtcClock clock_;
  const PairingCodeSource new_code_;
  // Never held together with the store's locks: the store is called after
  // the offer's lock is given back.
  mutable std::mutex active_mutex_;
  std::optional<PairingTokenInfo> active_pairing_;  // guarded by active_mutex_
  std::string active_bare_code_;  // guarded by active_mutex_: the open offer's code without its space
  // Failed attempts on the open offer; cleared with it.
  PairingAttemptLimiter attempts_;  // guarded by active_mutex_
  // The budget of failure lines, a few a minute (it has its own lock).
  logging::LogRateLimiter failure_log_;
  PairedDeviceStore devices_;

  void clear_offer_locked();
  // Under active_mutex_: checks the input against the open offer and, on a
  // match, clears the offer and gives a record holding only the pairing's
  // times. On a failure, `failure` is set to what the attempt came to, for
  // the log.
  Result<PairedDeviceRecord> take_offer(std::string_view code_or_token, const std::optional<std::string>& typed,
                                        std::string_view client, std::string_view& failure);
};

}  // namespace kavri::net
