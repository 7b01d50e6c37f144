// The paired phones: the device map in memory and its copy in the
// paired-device file (paired_device_file.h), with the rule for a change that
// cannot be saved.
//
// Thread-safe and synchronous. A change (add, forget, update_auto_connect)
// returns once the file is written and synced to disk, waiting for any
// change already being saved; list takes only a short lock.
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

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "paired_device_record.h"

namespace kavri::net {

class PairedDeviceStore {
 public:
  // Loads the paired-device file of `config_directory` (a missing file gives
  // no devices). Every later save goes to the same directory. An unreadable
  // or malformed file is reported in a warning and never overwritten: the
  // first save moves it aside (paired_device_file.h), and when that fails
  // the save fails as a failed write does.
  explicit PairedDeviceStore(std::filesystem::path config_directory);

  // Stores `record` under its device id, replacing a record with the same
  // id, saves the file and logs the pairing at info. Gives the record now
  // stored under the id: `record`, or the one the file holds when the rule
  // above undid the change. A failed save is not reported (it is logged).
  PairedDeviceRecord add(PairedDeviceRecord record);

  // Copies of every record, in the device map's order.
  std::vector<PairedDeviceRecord> list() const;
  // True when the record was removed; false when no record has the id
  // (nothing is written). An error, saying why the file could not be
  // written, when the rule above undid the change: the record is still there.
  Result<bool> forget(std::string_view device_id);
  // True when the record exists and now has the flag (the file is rewritten
  // also when the value did not change); false when no record has the id. An
  // error when the rule above undid the change, as for forget.
  Result<bool> update_auto_connect(std::string_view device_id, bool auto_connect);

 private:
  const std::filesystem::path config_dir_;  // declared before devices_, whose initialiser reads it

  // Lock order: save_mutex_ before devices_mutex_. Nothing is logged while
  // either is held.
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
  // forget and update_auto_connect: `change` applied to a copy of the map,
  // which holds `device_id`, then committed and logged.
  Result<bool> change_device(std::string_view device_id,
                             const std::function<void(DeviceMap&, const std::string&)>& change);
};

}  // namespace kavri::net
