// One paired phone as the device store keeps it (paired_device_store.h) and
// the paired-device file stores it (its members in the file's key order).
#pragma once

#include <map>
#include <string>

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

}  // namespace kavri::net
