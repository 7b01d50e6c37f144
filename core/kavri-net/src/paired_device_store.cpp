/*
 * Keeps the paired phones in memory and saves each change through commit_locked. Under
 * save_mutex_, a change is applied to a copy of the map, the file is written (first moving an
 * unreadable file aside, once), and only then is the copy swapped into devices_ under
 * devices_mutex_. saved_ids_ mirrors the ids the file holds and decides whether a change whose
 * save failed stands or is dropped. Every warning and info line is logged from the returned Commit
 * after both locks are released.
 */
#include "paired_device_store.h"

#include <utility>

#include "logging.h"
#include "outside_text.h"
#include "paired_device_file.h"

namespace kavri::net {

namespace {

std::shared_ptr<spdlog::logger> store_log() { return logging::logger("kavri_net::pairing"); }

// Logs a save that failed, with what became of the change.
void log_not_saved(bool change_stands, const Error& why) {
  if (change_stands) {
    store_log()->warn("Paired devices not saved, phones paired since the last save are lost when the daemon "
                      "stops: {}", why.message());
  } else {
    store_log()->warn("Paired devices not saved, the change is undone: {}", why.message());
  }
}

std::set<std::string, std::less<>> ids_of(const DeviceMap& devices) {
  std::set<std::string, std::less<>> ids;
  // The map iterates in sorted order, so each id goes in at the end of the set.
  for (const auto& [id, record] : devices) ids.insert(ids.end(), id);
  return ids;
}

}  // namespace

PairedDeviceStore::PairedDeviceStore(std::filesystem::path config_directory)
    : config_dir_(std::move(config_directory)), devices_(load_devices()), saved_ids_(ids_of(devices_)) {}

DeviceMap PairedDeviceStore::load_devices() {
  LoadedDevices loaded = read_persisted_devices(config_dir_);
  if (loaded.unreadable) {
    set_aside_pending_ = true;
    store_log()->warn("Paired-device file {} could not be read ({}); no phones are paired until it is mended, "
                      "and it is kept aside before the next save",
                      (config_dir_ / kPairedDevicesFileName).string(),
                      escape_control_characters(*loaded.unreadable, 4 * kEchoedTextLimit));
  }
  return std::move(loaded.devices);
}

PairedDeviceStore::Commit PairedDeviceStore::commit_locked(DeviceMap& next, const std::string& device_id) {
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
    // This write is skipped when moving the unreadable file aside failed, so that file is never
    // overwritten.
    if (auto saved = persist_devices(config_dir_, next); saved) {
      // saved_ids_ changes only on a successful write, so it keeps matching the file.
      saved_ids_ = ids_of(next);
    } else {
      commit.not_saved = saved.error();
    }
  }
  // When the save fails, a change to "held", an id the file holds, is dropped and devices_ stays
  // as it was, while a change to "new", an id the file lacks, is still kept.
  commit.stands = !commit.not_saved || !saved_ids_.contains(device_id);
  if (commit.stands) {
    std::lock_guard lock(devices_mutex_);
    // After the swap, next holds the old map and is discarded by the caller.
    devices_.swap(next);
  }
  return commit;
}

void PairedDeviceStore::log_commit(const Commit& commit) {
  if (commit.kept_aside) store_log()->warn("Unreadable paired-device file kept as {}", commit.kept_aside->string());
  if (commit.not_saved) log_not_saved(commit.stands, *commit.not_saved);
}

PairedDeviceRecord PairedDeviceStore::add(PairedDeviceRecord record) {
  Commit commit;
  PairedDeviceRecord stored;
  {
    std::lock_guard save_lock(save_mutex_);
    DeviceMap next = devices_;
    const std::string id = record.device_id;
    next.insert_or_assign(id, std::move(record));
    commit = commit_locked(next, id);
    // When a re-pairing of a phone the file holds is undone, the phone stays
    // paired as the file has it.
    stored = devices_.at(id);
  }
  // Logging waits until save_mutex_ is released, so other changes are not blocked behind it.
  log_commit(commit);
  store_log()->info("Device paired successfully: {} ({})", echoed(stored.device_name), echoed(stored.device_id));
  return stored;
}

std::vector<PairedDeviceRecord> PairedDeviceStore::list() const {
  // Only devices_mutex_ is taken, so list waits on a swap but never on a file write.
  std::lock_guard lock(devices_mutex_);
  std::vector<PairedDeviceRecord> out;
  out.reserve(devices_.size());
  for (const auto& [id, record] : devices_) out.push_back(record);
  return out;
}

Result<bool> PairedDeviceStore::forget(std::string_view device_id) {
  return change_device(device_id, [](DeviceMap& next, const std::string& id) { next.erase(id); });
}

Result<bool> PairedDeviceStore::update_auto_connect(std::string_view device_id, bool auto_connect) {
  return change_device(device_id,
                       [&](DeviceMap& next, const std::string& id) { next.at(id).auto_connect = auto_connect; });
}

Result<bool> PairedDeviceStore::change_device(std::string_view device_id,
                                              const std::function<void(DeviceMap&, const std::string&)>& change) {
  Commit commit;
  {
    std::lock_guard save_lock(save_mutex_);
    // DeviceMap's comparator is not transparent, so a std::string key is built for the lookup. An
    // unknown id writes nothing.
    auto it = devices_.find(std::string(device_id));
    if (it == devices_.end()) return false;
    const std::string id = it->first;
    DeviceMap next = devices_;
    change(next, id);
    commit = commit_locked(next, id);
  }
  log_commit(commit);
  // The change is dropped only when not_saved is set, so not_saved is always present here.
  if (!commit.stands) return *commit.not_saved;
  return true;
}

}  // namespace kavri::net
