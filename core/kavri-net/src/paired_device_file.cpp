#include "paired_device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "json_reader.h"
#include "json_string.h"
#include "utf8.h"
#include "uuid.h"
#include "write_all.h"

namespace kavri::net {

namespace fs = std::filesystem;

namespace {

// The file's text, written out directly in one pass (the layout of a JSON
// pretty printer at two spaces, strings escaped as append_json_string does),
// so a save costs time linear in the phones.
Result<std::string> file_text(const DeviceMap& devices) {
  if (devices.empty()) return std::string("{}");
  std::string out;
  out.reserve(devices.size() * 320);
  out += "{\n";
  for (const auto& [id, r] : devices) {
    for (const std::string* text : {&id, &r.device_id, &r.device_name, &r.platform, &r.public_key_fingerprint}) {
      // Such text cannot be written as JSON; the pairing endpoint and the
      // file's reader never let any in.
      if (!is_valid_utf8(*text)) return Error("cannot encode paired devices: a record holds text that is not UTF-8");
    }
    if (out.size() > 2) out += ",\n";
    out += "  ";
    append_json_string(out, id);
    out += ": {\n    \"device_id\": ";
    append_json_string(out, r.device_id);
    out += ",\n    \"device_name\": ";
    append_json_string(out, r.device_name);
    out += ",\n    \"platform\": ";
    append_json_string(out, r.platform);
    out += ",\n    \"public_key_fingerprint\": ";
    append_json_string(out, r.public_key_fingerprint);
    out += ",\n    \"paired_at\": ";
    append_json_string(out, format_rfc3339(r.paired_at, UtcSuffix::kZ));
    out += ",\n    \"last_seen\": ";
    append_json_string(out, format_rfc3339(r.last_seen, UtcSuffix::kZ));
    out += ",\n    \"auto_connect\": ";
    out += r.auto_connect ? "true" : "false";
    out += ",\n    \"is_browser_mode\": ";
    out += r.is_browser_mode ? "true" : "false";
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Error errno_error(const std::string& what, const fs::path& path, int err = errno) {
  return Error(what + " " + path.string() + ": " + std::strerror(err));
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (const int err = kavri::write_all(fd, bytes); err != 0) return errno_error("cannot write", path, err);
  return {};
}

std::optional<PairedDeviceRecord> record_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const std::string* device_id = text("device_id");
  const std::string* device_name = text("device_name");
  const std::string* platform = text("platform");
  const std::string* fingerprint = text("public_key_fingerprint");
  const std::string* paired_at = text("paired_at");
  const std::string* last_seen = text("last_seen");
  const auto auto_connect = flag("auto_connect");
  const auto is_browser_mode = flag("is_browser_mode");
  if (!device_id || !device_name || !platform || !fingerprint || !paired_at || !last_seen || !auto_connect ||
      !is_browser_mode) {
    return std::nullopt;
  }
  const auto paired_time = parse_rfc3339(*paired_at);
  const auto seen_time = parse_rfc3339(*last_seen);
  if (!paired_time || !seen_time) return std::nullopt;
  return PairedDeviceRecord{*device_id, *device_name, *platform,     *fingerprint,
                            *paired_time, *seen_time, *auto_connect, *is_browser_mode};
}

}  // namespace

Result<DeviceMap> parse_paired_devices(std::string_view text) {
  // Every member of the outer object must be a valid record; a key repeated
  // inside a record makes the file invalid, one repeated in the outer object
  // (a device id given twice) does not: the later record wins.
  std::optional<std::string> repeated_in_record;
  std::optional<std::string> invalid_record;
  auto root = read_json(
      text,
      [&](std::size_t depth, const std::string& key) {
        if (depth == 2 && !repeated_in_record) repeated_in_record = key;
      },
      [&](const std::string& id, const nlohmann::json& value) {
        if (!invalid_record && !record_from_json(value)) invalid_record = id;
      });
  if (!root) return Error("not valid JSON: " + root.error().message());
  if (!root->is_object()) return Error("the content is not a JSON object");
  if (repeated_in_record) return Error("a record repeats the key \"" + *repeated_in_record + "\"");
  if (invalid_record) return Error("the record \"" + *invalid_record + "\" is not a valid paired device");
  DeviceMap devices;
  for (const auto& [id, value] : root->items()) {
    auto record = record_from_json(value);
    if (!record) return Error("the record \"" + id + "\" is not a valid paired device");
    devices.insert_or_assign(id, std::move(*record));
  }
  return devices;
}

fs::path config_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fs::path(".kavri");
  return fs::path(home) / ".config" / "kavri";
}

Result<fs::path> resolve_links(const fs::path& path) {
  // As many links as the kernel follows in one path lookup.
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) return Error("cannot read the link " + current.string() + ": " + ec.message());
    // A relative target is relative to the link's own directory.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return errno_error("cannot follow", path, ELOOP);
}

Result<void> persist_devices(const fs::path& dir, const DeviceMap& devices) {
  auto text = file_text(devices);
  if (!text) return text.error();

  // The file is replaced where it really lies, so that a link to it stays a
  // link and its target gets the new content.
  auto resolved = resolve_links(dir / kPairedDevicesFileName);
  if (!resolved) return resolved.error();
  const fs::path& path = *resolved;
  const fs::path file_dir = path.parent_path();
  std::error_code ignored;
  if (!file_dir.empty()) fs::create_directories(file_dir, ignored);  // a failure shows up when the file is created

  struct stat old_file {};
  const bool replacing = ::stat(path.c_str(), &old_file) == 0;
  if (replacing && ::access(path.c_str(), W_OK) != 0) return errno_error("cannot write", path);

  // Beside the file, so that the rename stays within one file system.
  const fs::path temp = file_dir / (path.filename().string() + "." + new_uuid_v4() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error("cannot create", temp);

  auto fail = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    return error;
  };
  if (replacing) ::fchmod(fd, old_file.st_mode & 07777);  // best effort; the umask's bits are the fallback
  if (auto written = write_all(fd, *text, temp); !written) {
    ::close(fd);
    return fail(written.error());
  }
  if (::fsync(fd) != 0) {
    Error error = errno_error("cannot sync", temp);
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(errno_error("cannot close", temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_error("cannot replace", path));

  // Make the rename itself durable; the new content is complete either way.
  const fs::path dir_to_sync = file_dir.empty() ? fs::path(".") : file_dir;
  const int dir_fd = ::open(dir_to_sync.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kUnreadableInfix = ".unreadable-";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A crashed writer's temporary files beside `file`: nothing else writes names
// of that form.
void remove_stale_temporary_files(const fs::path& file) {
  std::error_code ec;
  const std::string prefix = file.filename().string() + ".";
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!starts_with(name, prefix) || name.size() < prefix.size() + kTempSuffix.size() ||
        name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) != 0) {
      continue;
    }
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

std::string file_stamp(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

}  // namespace

LoadedDevices read_persisted_devices(const fs::path& dir) {
  const fs::path path = dir / kPairedDevicesFileName;
  // A loop of links is found again, and reported, by the next save.
  const auto resolved = resolve_links(path);
  remove_stale_temporary_files(resolved ? *resolved : path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {DeviceMap{}, std::string("cannot open it: ") + std::strerror(errno)};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {DeviceMap{}, "cannot read it"};
  auto devices = parse_paired_devices(content.str());
  if (!devices) return {DeviceMap{}, devices.error().message()};
  return {std::move(*devices), std::nullopt};
}

DeviceMap load_persisted_devices(const fs::path& dir) { return read_persisted_devices(dir).devices; }

Result<fs::path> set_aside_unreadable_file(const fs::path& dir) {
  // The file where it really lies: a link to it stays, and the next save
  // writes through it.
  auto resolved = resolve_links(dir / kPairedDevicesFileName);
  if (!resolved) return resolved.error();
  const fs::path& path = *resolved;
  const fs::path file_dir = path.parent_path();
  const std::string prefix = path.filename().string() + std::string(kUnreadableInfix);
  const fs::path kept = file_dir / (prefix + file_stamp(std::chrono::system_clock::now()));
  if (::rename(path.c_str(), kept.c_str()) != 0) return errno_error("cannot move aside", path);

  // The stamps sort in time order.
  std::vector<fs::path> set_aside;
  std::error_code ec;
  for (fs::directory_iterator it(file_dir.empty() ? fs::path(".") : file_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (starts_with(it->path().filename().string(), prefix)) set_aside.push_back(it->path());
  }
  std::sort(set_aside.begin(), set_aside.end());
  for (std::size_t i = 0; i + kKeptUnreadableFiles < set_aside.size(); ++i) {
    std::error_code ignored;
    fs::remove(set_aside[i], ignored);
  }
  return kept;
}

}  // namespace kavri::net
