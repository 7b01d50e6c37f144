// The paired-device file: the system's only persistent data, the device map
// as pretty-printed JSON keyed by device id (two-space indentation, record
// keys in PairedDeviceRecord's member order, times as RFC 3339 with "Z", an
// empty map as exactly "{}", no trailing newline).
//
// No locking here: the device store (paired_device_store.h) writes (persist,
// set aside) only with its save lock held, so writes of one process never
// interleave, and reads the file once, in its constructor, before it is
// shared. Other processes are kept away by the daemon's claim on the file
// (paired_device_lock.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "paired_device_record.h"

namespace kavri::net {

inline constexpr const char* kPairedDevicesFileName = "paired_devices.json";

// The daemon's configuration directory, which holds the file:
// $HOME/.config/kavri when HOME is set and valid UTF-8 (an empty HOME gives
// the relative .config/kavri); otherwise the relative directory .kavri, which
// resolves against the current working directory. The calls below take the
// directory as `dir` (the empty path is the working directory).
std::filesystem::path config_dir();

// Where `path` really lies: `path` itself unless it is a symbolic link, else
// the end of its chain of links (each relative target taken from its link's
// directory), which need not exist. Fails on a link that cannot be read or
// a chain longer than the kernel follows (a loop).
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

// Replaces the file in `dir` with `devices`, creating missing directories.
// When the file is a symbolic link (a dangling one included), its target is
// what is replaced, and the link stays as it is. The new content goes to a
// temporary file beside the file replaced, is synced to disk and then
// renamed over it, so a failure at any point (or a crash) leaves the
// previous file whole; the temporary file is removed on failure.
// An existing file that this process may not write is left alone (an error).
// The new file keeps the old one's permission bits (0666 less the umask
// when there was none). Logs nothing; the device store logs the error.
Result<void> persist_devices(const std::filesystem::path& dir, const DeviceMap& devices);

// The device map of a file's text, or why the text is not a valid file (the
// rules of read_persisted_devices).
Result<DeviceMap> parse_paired_devices(std::string_view text);

// What reading the file found.
struct LoadedDevices {
  DeviceMap devices;
  // Why the file could not be used, when it exists as a regular file that
  // cannot be read or is malformed; empty when it is missing (or is not a
  // regular file) or was read whole. Such a file is left where it is.
  std::optional<std::string> unreadable;
};

// The map stored in the file. A missing, unreadable or malformed file (bad
// JSON, text after the value, a record lacking one of the eight keys, a wrong
// type, a key repeated inside a record, a bad time) gives an empty map.
// Unknown record keys are ignored; when a device id occurs twice, the later
// one wins. Times with any offset are converted to UTC. Temporary files that
// a writer left behind (paired_devices.json.*.tmp; when the file is a link,
// <its target's name>.*.tmp beside the target) are removed. Logs nothing.
LoadedDevices read_persisted_devices(const std::filesystem::path& dir);
// read_persisted_devices(dir).devices.
DeviceMap load_persisted_devices(const std::filesystem::path& dir);

// How many files set_aside_unreadable_file keeps; older ones are removed.
inline constexpr std::size_t kKeptUnreadableFiles = 3;

// Renames the file (a link's target, the link staying) to
// <its name>.unreadable-<UTC time> (YYYYMMDDTHHMMSS.ffffffZ) in its own
// directory and removes all but the newest kKeptUnreadableFiles such files.
// Gives the new path, or the operating system's reason the rename failed
// (removal failures are ignored).
Result<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& dir);

}  // namespace kavri::net
