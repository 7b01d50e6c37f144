/*
 * Runs the pairing offers and stores the phones that use them. create_pairing_session builds an
 * offer from the injected clock and code source, then swaps it in under active_mutex_ as the one
 * open offer. verify_and_pair normalises the input outside that lock and checks it in take_offer
 * under the lock. It then logs any failure through the rate limiter and fills the record for
 * devices_ after the lock is released. The offer, its bare code and the attempt counts are always
 * cleared together.
 */
#include "pairing.h"

#include <utility>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "constant_time.h"
#include "logging.h"
#include "paired_device_file.h"
#include "uuid.h"

namespace kavri::net {

namespace {

// With expiry tested by a strict greater-than, a reading exactly 120 s after creation still pairs,
// and 1 ns later does not.
constexpr auto kOfferLifetime = std::chrono::seconds(120);

// At most kFailureLinesPerWindow (10) failure lines per minute go to the log.
constexpr auto kFailureLogWindow = std::chrono::minutes(1);
constexpr int kFailureLinesPerWindow = 10;

std::shared_ptr<spdlog::logger> pairing_log() { return logging::logger("kavri_net::pairing"); }

}  // namespace

PairingManager::PairingManager(std::string host, std::uint16_t port, std::string fingerprint, UtcClock clock,
                               std::optional<std::filesystem::path> config_directory, PairingCodeSource new_code)
    : host_(std::move(host)),
      port_(port),
      fingerprint_(std::move(fingerprint)),
      clock_(std::move(clock)),
      new_code_(std::move(new_code)),
      failure_log_(kFailureLinesPerWindow, kFailureLogWindow),
      devices_(config_directory ? std::move(*config_directory) : config_dir()) {}

// The offer is built before the lock is taken, so the lock is held only to replace the previous
// offer.
PairingTokenInfo PairingManager::create_pairing_session() {
  PairingTokenInfo offer;
  offer.token = new_uuid_v4();
  offer.code = new_code_();
  offer.expires_at = clock_() + kOfferLifetime;
  std::string bare_code = offer.code;
  // A code "ABC DEF" becomes "ABCDEF", the form used both in the URI and in comparisons.
  std::erase(bare_code, ' ');
  offer.uri = fmt::format("kavri://pair?ip={}&port={}&fp={}&tok={}&code={}", host_, port_, fingerprint_,
                          offer.token, bare_code);
  offer.host = host_;
  offer.fingerprint = fingerprint_;
  offer.port = port_;
  std::lock_guard lock(active_mutex_);
  clear_offer_locked();
  active_pairing_ = offer;
  active_bare_code_ = std::move(bare_code);
  return offer;
}

Result<PairedDeviceRecord> PairingManager::verify_and_pair(std::string_view code_or_token, std::string device_id,
                                                           std::string device_name, std::string platform,
                                                           std::string fingerprint, std::string_view client) {
  // Every request of every loop passes here: what does not depend on the
  // offer is done before the offer's lock is taken, and the attempt is
  // logged, and the phone stored, after it is given back.
  const auto typed = normalise_typed_code(code_or_token);
  // Only take_offer sets this, and it always points at a string literal, so it stays valid after
  // that function's lock is released.
  std::string_view failure;
  auto record = take_offer(code_or_token, typed, client, failure);
  if (!record && client.empty()) {
    failure_log_.log(*pairing_log(), spdlog::level::info, "Pairing attempt failed: {}", failure);
  } else if (!record) {
    failure_log_.log(*pairing_log(), spdlog::level::info, "Pairing attempt from {} failed: {}", client, failure);
  }
  if (!record) return record.error();
  record->device_id = std::move(device_id);
  record->device_name = std::move(device_name);
  // This reads platform before the next line moves it; iequals folds only ASCII letter case, so
  // "BROWSER" matches and "browser " does not.
  record->is_browser_mode = boost::beast::iequals(platform, "browser");
  record->platform = std::move(platform);
  record->public_key_fingerprint = std::move(fingerprint);
  // A failed save never refuses the phone: it showed the code and was
  // accepted, and refusing now would leave it with nothing to connect to.
  return devices_.add(std::move(*record));
}

Result<PairedDeviceRecord> PairingManager::take_offer(std::string_view code_or_token,
                                                      const std::optional<std::string>& typed,
                                                      std::string_view client, std::string_view& failure) {
  std::lock_guard offer_lock(active_mutex_);
  if (!active_pairing_) {
    failure = "no open offer";
    return Error("No active pairing session");
  }
  // An expired offer is cleared before the input is looked at, so a wrong code on an old offer
  // also ends it.
  if (clock_() > active_pairing_->expires_at) {
    clear_offer_locked();
    failure = "offer expired";
    return Error("Pairing session expired");
  }
  // A refused client's input is never compared, so even the right code fails until a new offer
  // resets the counts.
  if (attempts_.refuses(client)) {
    failure = "refused, too many failed attempts";
    return Error(ErrorKind::kLimitReached, std::string(kTooManyPairingAttempts));
  }

  // Both comparisons always run, so timing does not tell which one failed.
  const bool token_matches = constant_time_equal(code_or_token, active_pairing_->token);
  // typed is empty for non-ASCII or malformed input, and then no code can match; the token is
  // compared raw, with no trimming or case folding.
  const bool code_matches = typed.has_value() && constant_time_equal(*typed, active_bare_code_);
  if (!(token_matches | code_matches)) {
    // Only a mismatch counts; a missing, expired or refused offer adds nothing.
    attempts_.count_failure(client);
    failure = "wrong code or token";
    return Error("Invalid pairing token or code");
  }
  // The offer is cleared under the same lock that matched it, so of many concurrent correct inputs
  // exactly one pairs.
  clear_offer_locked();
  PairedDeviceRecord record;
  record.paired_at = clock_();
  record.last_seen = clock_();
  record.auto_connect = true;
  return record;
}

void PairingManager::cancel_pairing_session() {
  std::lock_guard lock(active_mutex_);
  clear_offer_locked();
}

// The caller must hold active_mutex_; the attempt counts are cleared here, so each new offer gives
// every address its attempts back.
void PairingManager::clear_offer_locked() {
  active_pairing_.reset();
  active_bare_code_.clear();
  attempts_.clear();
}

std::vector<PairedDeviceRecord> PairingManager::list_devices() const { return devices_.list(); }

Result<bool> PairingManager::forget_device(std::string_view device_id) { return devices_.forget(device_id); }

Result<bool> PairingManager::update_device_auto_connect(std::string_view device_id, bool auto_connect) {
  return devices_.update_auto_connect(device_id, auto_connect);
}

}  // namespace kavri::net
