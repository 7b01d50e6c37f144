// Pairing: short-lived offers (token, 6-character code, pairing URI), their
// verification, and the paired-device records persisted in the paired-device
// file (paired_device_file.h).
//
// Thread-safe and synchronous. A call that changes the paired devices
// (verify_and_pair on success, forget_device, update_device_auto_connect)
// returns once the file is written and synced to disk, waiting for any
// change already being saved; the other calls take only short locks.
//
// A change that cannot be saved: when the file holds the phone it concerns,
// the change is undone, so that a phone the file holds is shown exactly as
// the next start will show it (it is neither forgotten nor changed for one
// run only); any other change stands in memory. A phone paired while the
// file could not be written is thus kept, updated and forgotten in memory
// (it is lost when the daemon stops, until a later save writes it), and a
// re-pairing of a phone the file holds leaves that phone paired as the file
// has it. Each failed save is logged as a warning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "log_rate_limiter.h"
#include "time_text.h"

namespace kavri::net {

struct PairedDeviceRecord {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string public_key_fingerprint;
  UtcTime paired_at;
  UtcTime last_seen;
  bool auto_connect = true;
  bool is_browser_mode = false;

  bool operator==(const PairedDeviceRecord&) const = default;
};

// Keyed by device id.
using DeviceMap = std::map<std::string, PairedDeviceRecord>;

struct PairingTokenInfo {
  std::string token;        // lowercase hyphenated UUID v4
  std::string code;         // "ABC DEF": 3 code characters, a space, 3 code characters
  std::string uri;          // kavri://pair?ip=..&port=..&fp=..&tok=..&code=ABCDEF
  std::string host;
  std::string fingerprint;
  UtcTime expires_at;       // creation + 120 s
  std::uint16_t port = 0;
};

// The 32 characters a pairing code is drawn from (no 0, 1, I, O).
inline constexpr std::string_view kPairingCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Gives the code of each new offer: six characters of kPairingCodeAlphabet,
// a space after the third ("ABC DEF").
using PairingCodeSource = std::function<std::string()>;

// The codes of the daemon's offers: every character drawn uniformly from
// kPairingCodeAlphabet with the operating system's random source (which not
// working aborts the process: no secure code can be made without it).
std::string random_pairing_code();

// Failed attempts one client address may make on one offer.
inline constexpr int kMaxFailedPairingAttempts = 5;
inline constexpr std::string_view kTooManyPairingAttempts =
    "Too many failed pairing attempts; start a new pairing session";

class PairingManager {
 public:
  // Loads the paired-device file of `config_directory` (when not given,
  // config_dir() as it resolves now; a missing or unreadable file gives no
  // devices). Every later save goes to the same directory.
  // An unreadable or malformed file is reported in a warning and never
  // overwritten: the first save moves it aside (paired_device_file.h), and
  // when that fails the save fails as a failed write does. Offers take their
  // codes from `new_code`.
  PairingManager(std::string host, std::uint16_t port, std::string fingerprint, UtcClock clock = system_utc_now,
                 std::optional<std::filesystem::path> config_directory = std::nullopt,
                 PairingCodeSource new_code = random_pairing_code);

  // A fresh offer; it replaces any earlier one, whose code and token stop
  // working at once.
  PairingTokenInfo create_pairing_session();

  // Ends the open offer, if any: its code and token stop working at once.
  void cancel_pairing_session();

  // Checks `code_or_token` against the open offer and stores the phone.
  // The input matches when it is the offer's token exactly, or when, with
  // surrounding Unicode white space trimmed, inner spaces (U+0020 only)
  // removed and upper-cased, it equals the code without its space. Both
  // comparisons take time independent of where the texts differ.
  // The offer is valid up to and including `expires_at`.
  // Errors: "No active pairing session", "Pairing session expired" (the offer
  // is then cleared), "Invalid pairing token or code" (the offer stays open),
  // kTooManyPairingAttempts once `client` (the sender's address; empty for a
  // caller that is not limited) has failed kMaxFailedPairingAttempts times on
  // this offer: the input is then not even compared, until the next offer.
  // Only the first 4,096 failing addresses of an offer are counted one by
  // one; every later address shares a single count, and is refused once that
  // count is used up.
  // Each failure is logged at info with the address, at most a few lines a
  // minute.
  // On success the offer is cleared, the record (replacing one with the same
  // id) is stored and the file rewritten, and the record now stored under
  // the id is returned. A failed save is not reported to the caller (the
  // phone is paired either way; see the rule above).
  Result<PairedDeviceRecord> verify_and_pair(std::string_view code_or_token, std::string device_id,
                                             std::string device_name, std::string platform,
                                             std::string fingerprint, std::string_view client = {});

  // Copies of every record, in the device map's order.
  std::vector<PairedDeviceRecord> list_devices() const;
  // True when the record was removed; false when no record has the id
  // (nothing is written). An error, saying why the file could not be
  // written, when the rule above undid the change: the record is still there.
  Result<bool> forget_device(std::string_view device_id);
  // True when the record exists and now has the flag (the file is rewritten
  // also when the value did not change); false when no record has the id. An
  // error when the rule above undid the change, as for forget_device.
  Result<bool> update_device_auto_connect(std::string_view device_id, bool auto_connect);

  // The QR code of `text` (its bytes) as SVG markup: error-correction level M
  // kept as it is, the smallest version that holds the text, a quiet zone of
  // two modules, one user unit per module, a white background and one
  // #0F0F0F rectangle per dark module, row by row. Starts with "<svg" and ends
  // with "</svg>". Fails with the encoder's message when the text does not fit
  // (more than 2331 bytes of binary data at level M). Needs no manager.
  static Result<std::string> generate_qr_svg(std::string_view text);

 private:
  const std::string host_;
  const std::uint16_t port_;
  const std::string fingerprint_;
  const UtcClock clock_;
  const std::filesystem::path config_dir_;  // declared before devices_, whose initialiser reads it
  const PairingCodeSource new_code_;
  mutable std::mutex active_mutex_;
  std::optional<PairingTokenInfo> active_pairing_;  // guarded by active_mutex_
  std::string active_bare_code_;  // guarded by active_mutex_: the open offer's code without its space
  // Failed attempts on the open offer per client address; cleared with it.
  std::map<std::string, int, std::less<>> failed_attempts_;  // guarded by active_mutex_
  // The budget of failure lines, a few a minute (it has its own lock).
  logging::LogRateLimiter failure_log_;

  void clear_offer_locked();
  // Under active_mutex_: checks the input against the open offer and, on a
  // match, clears the offer and gives a record holding only the pairing's
  // times. `failure` is set to what an attempt of `client` that should be
  // logged came to.
  Result<PairedDeviceRecord> take_offer(std::string_view code_or_token, const std::optional<std::string>& typed,
                                        std::string_view client, std::string_view& failure);

  // Lock order: save_mutex_ before devices_mutex_; active_mutex_ is never
  // held together with either. Nothing is logged while any of them is held.
  //
  // Serialises the changes with their saves, so that the file is written by
  // one change at a time, in the order the changes are made.
  std::mutex save_mutex_;
  mutable std::mutex devices_mutex_;
  // The file on disk could not be read and has not been moved aside yet.
  // Declared before devices_, whose initialiser sets it.
  bool set_aside_pending_ = false;  // guarded by save_mutex_ (set in the constructor before any sharing)
  // Written only with both save_mutex_ and devices_mutex_ held, so either
  // of them is enough to read it.
  DeviceMap devices_;
  // The ids of the records the file holds, as last read or written.
  std::set<std::string, std::less<>> saved_ids_;  // guarded by save_mutex_

  DeviceMap load_devices();

  // What became of a change.
  struct Commit {
    bool stands = true;                               // devices_ now holds it
    std::optional<Error> not_saved;                   // why the file was not written
    std::optional<std::filesystem::path> kept_aside;  // where an unreadable file was moved
  };
  // With save_mutex_ held: saves `next`, the device map with one change to
  // the phone `device_id` applied (first moving an unreadable file aside;
  // the write is skipped when that fails), and, unless the rule above undoes
  // the change, swaps it into devices_ (`next` then holds the old map).
  // Logs nothing.
  Commit commit_locked(DeviceMap& next, const std::string& device_id);
  // The warnings a commit calls for; called with no lock held.
  static void log_commit(const Commit& commit);
  // forget_device and update_device_auto_connect: `change` applied to a copy
  // of the map, which holds `device_id`, then committed and logged.
  Result<bool> change_device(std::string_view device_id,
                             const std::function<void(DeviceMap&, const std::string&)>& change);
};

}  // namespace kavri::net
