// Pairing: short-lived offers (token, 6-character code, pairing URI), their
// verification, and the paired-device records persisted in the paired-device
// file (paired_device_file.h).
//
// Thread-safe; every call is short and synchronous (file writes included), so
// it may be called from asynchronous tasks. Lock order: the open offer before
// the device map (only verify_and_pair holds both).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // when that fails the save fails as a failed write does (see the calls
  // below). Offers take their codes from `new_code`.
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
  // id) is stored and the file rewritten; a failed write is not reported to
  // the caller, leaves the record in memory only and is logged as a warning.
  Result<PairedDeviceRecord> verify_and_pair(std::string_view code_or_token, std::string device_id,
                                             std::string device_name, std::string platform,
                                             std::string fingerprint, std::string_view client = {});

  // Copies of every record, in the device map's order.
  std::vector<PairedDeviceRecord> list_devices() const;
  // True when a record was removed and the file rewritten without it; false
  // when no record has the id (nothing is written). When the file cannot be
  // written the record is put back, so that memory keeps agreeing with the
  // file (a phone forgotten only for this run would return at the next
  // start), a warning is logged, and the error says why the file could not
  // be written.
  Result<bool> forget_device(std::string_view device_id);
  // True when the record exists and the file was rewritten with the flag
  // (also when the value did not change); false when no record has the id.
  // A failed write puts the old value back, as for forget_device.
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
  // Logs, within the budget, a failure of `client`; the attempt's outcome is `why`.
  void note_failure_locked(std::string_view client, std::string_view why);
  mutable std::mutex devices_mutex_;
  // The file on disk could not be read and has not been moved aside yet.
  // Declared before devices_, whose initialiser sets it.
  bool set_aside_pending_ = false;  // guarded by devices_mutex_ (set in the constructor before any sharing)
  DeviceMap devices_;  // guarded by devices_mutex_; the file is written only while it is held

  DeviceMap load_devices();
  // Writes devices_ to the file, first moving an unreadable file aside (the
  // write is skipped when that fails). Gives why the map was not written;
  // the caller decides whether the change stands and logs the failure.
  Result<void> save_devices_locked();
};

}  // namespace kavri::net
