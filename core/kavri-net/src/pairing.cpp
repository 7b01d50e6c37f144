#include "pairing.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "logging.h"
#include "outside_text.h"
#include "paired_device_file.h"
#include "unicode_text.h"
#include "uuid.h"

namespace kavri::net {

namespace {

constexpr auto kOfferLifetime = std::chrono::seconds(120);

// Addresses whose failed attempts are counted one by one; the rest share a
// count under a name no address has.
constexpr std::size_t kTrackedPairingClients = 4096;
constexpr const char* kOtherPairingClients = "(other addresses)";
constexpr auto kFailureLogWindow = std::chrono::minutes(1);
constexpr int kFailureLinesPerWindow = 10;

std::shared_ptr<spdlog::logger> pairing_log() { return logging::logger("kavri_net::pairing"); }

// Logs a save that failed, with what became of the change.
void log_not_saved(bool change_stands, const Error& why) {
  if (change_stands) {
    pairing_log()->warn("Paired devices not saved, phones paired since the last save are lost when the daemon "
                        "stops: {}", why.message());
  } else {
    pairing_log()->warn("Paired devices not saved, the change is undone: {}", why.message());
  }
}

std::set<std::string, std::less<>> ids_of(const DeviceMap& devices) {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, record] : devices) ids.insert(ids.end(), id);
  return ids;
}

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no secure code can be made.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Uniform in [0, bound), 1 <= bound <= 256: bytes at or past the largest
// multiple of `bound` are drawn again, so no index is favoured.
std::size_t random_index(std::size_t bound) {
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char byte;
    fill_random(&byte, 1);
    if (byte < limit) return byte % bound;
  }
}

// Upper-case forms of the non-ASCII characters whose full Unicode upper-case
// mapping is pure ASCII; every other non-ASCII character stays non-ASCII
// when upper-cased, and so can never be part of a code.
const char* ascii_upper_case_of(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";
    case 0x0131: return "I";
    case 0x017F: return "S";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// Typed input as compared with a code: surrounding white space trimmed,
// inner U+0020 removed, upper-cased. Empty when the result would not be
// ASCII (or the input is not UTF-8): such input matches no code.
std::optional<std::string> normalise_typed_code(std::string_view input) {
  auto points = decode_utf8(input);
  if (!points) return std::nullopt;
  std::u32string_view view(*points);
  while (!view.empty() && is_unicode_white_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_unicode_white_space(view.back())) view.remove_suffix(1);
  std::string out;
  for (char32_t c : view) {
    if (c == U' ') continue;
    if (c < 0x80) {
      out += static_cast<char>(c >= U'a' && c <= U'z' ? c - 0x20 : c);
    } else if (const char* upper = ascii_upper_case_of(c)) {
      out += upper;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Equality whose running time depends only on the lengths, never on where
// the texts first differ; the lengths of the token and code are not secret.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string random_pairing_code() {
  std::string code;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) code += ' ';
    code += kPairingCodeAlphabet[random_index(kPairingCodeAlphabet.size())];
  }
  return code;
}

PairingManager::PairingManager(std::string host, std::uint16_t port, std::string fingerprint, UtcClock clock,
                               std::optional<std::filesystem::path> config_directory, PairingCodeSource new_code)
    : host_(std::move(host)),
      port_(port),
      fingerprint_(std::move(fingerprint)),
      clock_(std::move(clock)),
      config_dir_(config_directory ? std::move(*config_directory) : config_dir()),
      new_code_(std::move(new_code)),
      failure_log_(kFailureLinesPerWindow, kFailureLogWindow),
      devices_(load_devices()),
      saved_ids_(ids_of(devices_)) {}

DeviceMap PairingManager::load_devices() {
  LoadedDevices loaded = read_persisted_devices(config_dir_);
  if (loaded.unreadable) {
    set_aside_pending_ = true;
    pairing_log()->warn("Paired-device file {} could not be read ({}); no phones are paired until it is mended, "
                        "and it is kept aside before the next save",
                        (config_dir_ / kPairedDevicesFileName).string(),
                        escape_control_characters(*loaded.unreadable, 4 * kEchoedTextLimit));
  }
  return std::move(loaded.devices);
}

PairingManager::Commit PairingManager::commit_locked(DeviceMap& next, const std::string& device_id) {
  Commit commit;
  if (set_aside_pending_) {
    // Writing before the file is kept aside would destroy the phones it may
    // still hold.
    auto kept = set_aside_unreadable_file(config_dir_);
    if (kept) {
      set_aside_pending_ = false;
      commit.kept_aside = std::move(*kept);
    } else {
      commit.not_saved = kept.error();
    }
  }
  if (!commit.not_saved) {
    if (auto saved = persist_devices(config_dir_, next); saved) {
      saved_ids_ = ids_of(next);
    } else {
      commit.not_saved = saved.error();
    }
  }
  commit.stands = !commit.not_saved || !saved_ids_.contains(device_id);
  if (commit.stands) {
    std::lock_guard lock(devices_mutex_);
    devices_.swap(next);
  }
  return commit;
}

void PairingManager::log_commit(const Commit& commit) {
  if (commit.kept_aside) pairing_log()->warn("Unreadable paired-device file kept as {}", commit.kept_aside->string());
  if (commit.not_saved) log_not_saved(commit.stands, *commit.not_saved);
}

PairingTokenInfo PairingManager::create_pairing_session() {
  PairingTokenInfo offer;
  offer.token = new_uuid_v4();
  offer.code = new_code_();
  offer.expires_at = clock_() + kOfferLifetime;
  std::string bare_code = offer.code;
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
  std::string_view failure;
  auto record = take_offer(code_or_token, typed, client, failure);
  if (!failure.empty()) {
    failure_log_.log(*pairing_log(), spdlog::level::info, "Pairing attempt from {} failed: {}", client, failure);
  }
  if (!record) return record.error();
  record->device_id = std::move(device_id);
  record->device_name = std::move(device_name);
  record->is_browser_mode = equals_ignoring_ascii_case(platform, "browser");
  record->platform = std::move(platform);
  record->public_key_fingerprint = std::move(fingerprint);

  // A failed save never refuses the phone: it showed the code and was
  // accepted, and refusing now would leave it with nothing to connect to.
  Commit commit;
  PairedDeviceRecord stored;
  {
    std::lock_guard save_lock(save_mutex_);
    DeviceMap next = devices_;
    next.insert_or_assign(record->device_id, *record);
    commit = commit_locked(next, record->device_id);
    // When a re-pairing of a phone the file holds is undone, the phone stays
    // paired as the file has it.
    stored = devices_.at(record->device_id);
  }
  log_commit(commit);
  pairing_log()->info("Device paired successfully: {} ({})", echoed(stored.device_name), echoed(stored.device_id));
  return stored;
}

Result<PairedDeviceRecord> PairingManager::take_offer(std::string_view code_or_token,
                                                      const std::optional<std::string>& typed,
                                                      std::string_view client, std::string_view& failure) {
  std::lock_guard offer_lock(active_mutex_);
  if (!active_pairing_) return Error("No active pairing session");
  if (clock_() > active_pairing_->expires_at) {
    clear_offer_locked();
    return Error("Pairing session expired");
  }
  if (!client.empty()) {
    // An address without a count of its own is counted in the shared one
    // (which exists only once the table of addresses is full).
    auto it = failed_attempts_.find(client);
    if (it == failed_attempts_.end()) it = failed_attempts_.find(std::string_view(kOtherPairingClients));
    if (it != failed_attempts_.end() && it->second >= kMaxFailedPairingAttempts) {
      failure = "refused, too many failed attempts";
      return Error(std::string(kTooManyPairingAttempts));
    }
  }

  // Both comparisons always run, so timing does not tell which one failed.
  const bool token_matches = constant_time_equal(code_or_token, active_pairing_->token);
  const bool code_matches = typed.has_value() && constant_time_equal(*typed, active_bare_code_);
  if (!(token_matches | code_matches)) {
    if (!client.empty()) {
      // Past the bound, new addresses share one count: memory stays bounded
      // and none of them gets unlimited attempts.
      auto it = failed_attempts_.find(client);
      if (it == failed_attempts_.end()) {
        it = failed_attempts_.size() < kTrackedPairingClients
                 ? failed_attempts_.emplace(std::string(client), 0).first
                 : failed_attempts_.emplace(kOtherPairingClients, 0).first;
      }
      ++it->second;
      failure = "wrong code or token";
    }
    return Error("Invalid pairing token or code");
  }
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

void PairingManager::clear_offer_locked() {
  active_pairing_.reset();
  active_bare_code_.clear();
  failed_attempts_.clear();
}

std::vector<PairedDeviceRecord> PairingManager::list_devices() const {
  std::lock_guard lock(devices_mutex_);
  std::vector<PairedDeviceRecord> out;
  out.reserve(devices_.size());
  for (const auto& [id, record] : devices_) out.push_back(record);
  return out;
}

Result<bool> PairingManager::forget_device(std::string_view device_id) {
  return change_device(device_id, [](DeviceMap& next, const std::string& id) { next.erase(id); });
}

Result<bool> PairingManager::update_device_auto_connect(std::string_view device_id, bool auto_connect) {
  return change_device(device_id,
                       [&](DeviceMap& next, const std::string& id) { next.at(id).auto_connect = auto_connect; });
}

Result<bool> PairingManager::change_device(std::string_view device_id,
                                           const std::function<void(DeviceMap&, const std::string&)>& change) {
  Commit commit;
  {
    std::lock_guard save_lock(save_mutex_);
    auto it = devices_.find(std::string(device_id));
    if (it == devices_.end()) return false;
    const std::string id = it->first;
    DeviceMap next = devices_;
    change(next, id);
    commit = commit_locked(next, id);
  }
  log_commit(commit);
  if (!commit.stands) return *commit.not_saved;
  return true;
}

Result<std::string> PairingManager::generate_qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  try {
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, /*mask=*/-1, /*boostEcl=*/false);
    const int width = code.getSize();
    const int side = width + 4;
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>",
        side);
    for (int row = 0; row < width; ++row) {
      for (int column = 0; column < width; ++column) {
        if (!code.getModule(column, row)) continue;
        fmt::format_to(std::back_inserter(svg), "<rect x=\"{}\" y=\"{}\" width=\"1\" height=\"1\" fill=\"#0F0F0F\"/>",
                       column + 2, row + 2);
      }
    }
    svg += "</svg>";
    return svg;
  } catch (const qrcodegen::data_too_long& e) {
    return Error(e.what());
  }
}

}  // namespace kavri::net
