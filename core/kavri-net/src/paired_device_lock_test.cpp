#include "paired_device_lock.h"

#include <gtest/gtest.h>

#include <csignal>

#include "child_process_runner.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::net {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(PairedDeviceLock, OneClaimAtATime) {
  TempDir root;
  const fs::path dir = root / "config" / "kavri";  // made by the claim
  {
    auto first = PairedDeviceLock::claim(dir);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->held()) << first->not_held_reason();
    EXPECT_EQ(first->lock_path(), dir / "paired_devices.json.lock");
    EXPECT_TRUE(fs::is_regular_file(first->lock_path()));
    EXPECT_FALSE(fs::exists(dir / "paired_devices.json")) << "claiming writes no file";

    const auto second = PairedDeviceLock::claim(dir);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "another daemon uses the paired-device file " +
                                            (dir / "paired_devices.json").string());

    // Moving the claim keeps it.
    PairedDeviceLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(PairedDeviceLock::claim(dir).ok());
  }
  // Given back with the object; the lock file stays.
  auto again = PairedDeviceLock::claim(dir);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->held());
}

// A program started while the lock is held (as the daemon starts pactl,
// pw-cat and kavri-camera) does not keep it once this process gives it back.
TEST(PairedDeviceLock, ChildProgramsDoNotInheritIt) {
  TempDir root;
  pid_t child = -1;
  {
    auto lock = PairedDeviceLock::claim(root.path());
    ASSERT_TRUE(lock.ok() && lock->held());
    child = testing::start({"/bin/sleep", "60"});
  }
  const auto after = PairedDeviceLock::claim(root.path());
  testing::kill_and_wait(child, SIGKILL);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after->held());
}

// Two homes whose files link to one file share its lock.
TEST(PairedDeviceLock, ALinkedFileIsLockedBesideItsTarget) {
  TempDir root;
  const fs::path target = root / "dotfiles" / "devices.json";
  for (const char* home : {"a", "b"}) {
    fs::create_directories(root / home);
    fs::create_symlink(target, root / home / "paired_devices.json");
  }
  auto first = PairedDeviceLock::claim(root / "a");
  ASSERT_TRUE(first.ok() && first->held());
  EXPECT_EQ(first->lock_path(), root / "dotfiles" / "devices.json.lock");
  const auto second = PairedDeviceLock::claim(root / "b");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "another daemon uses the paired-device file " + (root / "b" / "paired_devices.json").string());
}

// Where no lock file can be made, the claim holds nothing and says why.
TEST(PairedDeviceLock, NoLockFileHoldsNothing) {
  TempDir root;
  testing::write_file(root / "plain", "x");
  const auto lock = PairedDeviceLock::claim(root / "plain" / "kavri");
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(lock->not_held_reason(),
            "cannot open " + (root / "plain" / "kavri" / "paired_devices.json.lock").string() + ": Not a directory");
}

}  // namespace
}  // namespace kavri::net
