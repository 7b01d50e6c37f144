// The paired-device file: the system's only persistent data, the device map
// as pretty-printed JSON keyed by device id (two-space indentation, record
// keys in PairedDeviceRecord's member order, times as RFC 3339 with "Z", an
// empty map as exactly "{}", no trailing newline).
//
// No locking here: the pairing manager calls these with its device-map lock
// held, so writes of one process never interleave.
#pragma once

#include <filesystem>

#include "error.h"
#include "pairing.h"

namespace kavri::net {

inline constexpr const char* kPairedDevicesFileName = "paired_devices.json";

// $HOME/.config/kavri when HOME is set and valid UTF-8 (an empty HOME gives
// the relative .config/kavri); otherwise the relative directory .kavri, which
// resolves against the current working directory.
std::filesystem::path config_dir();

// Replaces the file with `devices`, creating missing directories. The new
// content goes to a temporary file in the same directory, is synced to disk
// and then renamed over the old file, so a failure at any point (or a crash)
// leaves the previous file whole; the temporary file is removed on failure.
// An existing file that this process may not write is left alone (an error).
// The new file keeps the old one's permission bits (0666 less the umask
// when there was none). Logs nothing; the error is for callers that care.
Result<void> persist_devices(const DeviceMap& devices);

// The map stored in the file. A missing, unreadable or malformed file (bad
// JSON, text after the value, a record lacking one of the eight keys, a wrong
// type, a key repeated inside a record, a bad time) gives an empty map.
// Unknown record keys are ignored; when a device id occurs twice, the later
// one wins. Times with any offset are converted to UTC. Logs nothing.
DeviceMap load_persisted_devices();

}  // namespace kavri::net
