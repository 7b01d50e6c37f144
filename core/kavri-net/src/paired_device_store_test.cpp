#include "paired_device_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log_capture.h"
#include "paired_device_file.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::net {
namespace {

using testing::read_file;
using testing::TempDir;

PairedDeviceRecord phone(const std::string& id, const std::string& name) {
  const UtcTime now = system_utc_now();
  return PairedDeviceRecord{id, name, "android", "f", now, now, true, false};
}

// One rule for every change whose save fails: a change to a phone the file
// holds is undone (the next start would show that phone as the file has it),
// any other change stands in memory.
TEST(PairedDeviceStore, AFailedSaveUndoesOnlyChangesToPhonesTheFileHolds) {
  TempDir root;
  const auto config = root / "config";
  const auto set_aside = root / "set-aside";
  testing::LogCapture log("kavri_net::pairing", "%l %v");
  PairedDeviceStore store(config);
  const auto held = store.add(phone("held", "Held phone"));
  EXPECT_EQ(store.list().at(0), held);

  // The directory becomes a plain file: no save can succeed.
  std::filesystem::rename(config, set_aside);
  testing::write_file(config, "x");
  const std::string reason = "cannot create " + config.string() + "/paired_devices.json.";
  const std::size_t earlier_lines = log.lines().size();

  // A phone paired now is kept for this run, and can be updated and
  // forgotten in it.
  const auto added = phone("new", "New phone");
  EXPECT_EQ(store.add(added), added);
  EXPECT_EQ(store.update_auto_connect("new", false).value(), true);
  EXPECT_FALSE(store.list().at(1).auto_connect);  // "held", then "new"

  // A phone the file holds stays as the file has it.
  const auto updated = store.update_auto_connect("held", false);
  ASSERT_FALSE(updated.ok());
  EXPECT_THAT(updated.error().message(), ::testing::StartsWith(reason));
  EXPECT_THAT(updated.error().message(), ::testing::EndsWith(".tmp: Not a directory"));
  const auto forgotten = store.forget("held");
  ASSERT_FALSE(forgotten.ok());
  EXPECT_THAT(forgotten.error().message(), ::testing::StartsWith(reason));
  const auto repaired = store.add(phone("held", "Renamed"));
  EXPECT_EQ(repaired, held) << "the phone is paired, as the file has it";

  EXPECT_EQ(store.forget("new").value(), true);
  const auto devices = store.list();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.at(0), held);

  const std::string lost = "warning Paired devices not saved, phones paired since the last save are lost when the "
                           "daemon stops: " + reason;
  const std::string undone = "warning Paired devices not saved, the change is undone: " + reason;
  const auto all_lines = log.lines();
  const std::vector<std::string> lines(all_lines.begin() + static_cast<std::ptrdiff_t>(earlier_lines),
                                       all_lines.end());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(lost));
  EXPECT_EQ(lines[1], "info Device paired successfully: New phone (new)");
  EXPECT_THAT(lines[2], ::testing::StartsWith(lost));
  EXPECT_THAT(lines[3], ::testing::StartsWith(undone));
  EXPECT_THAT(lines[4], ::testing::StartsWith(undone));
  EXPECT_THAT(lines[5], ::testing::StartsWith(undone));
  EXPECT_EQ(lines[6], "info Device paired successfully: Held phone (held)");
  EXPECT_THAT(lines[7], ::testing::StartsWith(lost));

  // What the daemon shows is what the file holds, and saves work again once
  // the directory is back.
  std::filesystem::remove(config);
  std::filesystem::rename(set_aside, config);
  EXPECT_EQ(load_persisted_devices(config), (DeviceMap{{"held", held}}));
  EXPECT_EQ(store.forget("held").value(), true);
  EXPECT_EQ(read_file(config / "paired_devices.json"), "{}");
}

// Concurrent changes are saved one at a time, in order: the last file
// written holds every change.
TEST(PairedDeviceStore, ConcurrentChangesAllReachTheFile) {
  TempDir config;
  PairedDeviceStore store(config.path());
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) store.add(phone("d" + std::to_string(t), "n"));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        const std::string id = "d" + std::to_string(t);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(store.update_auto_connect(id, i % 2 == 0).value());
        if (t % 2 == 1) {
          EXPECT_TRUE(store.forget(id).value());
        }
      });
    }
  }
  DeviceMap in_memory;
  for (const auto& d : store.list()) in_memory[d.device_id] = d;
  EXPECT_EQ(in_memory.size(), static_cast<std::size_t>(kThreads / 2));
  EXPECT_EQ(load_persisted_devices(config.path()), in_memory);
}

}  // namespace
}  // namespace kavri::net
