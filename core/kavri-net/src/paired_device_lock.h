// The claim of one process on the paired-device file: an exclusive advisory
// lock (flock) on a lock file beside it, so that no two daemons rewrite the
// same file, each dropping the phones the other paired.
//
// The lock file is <the file's name>.lock in the file's directory (beside a
// link's target when the file is a symbolic link, so that two homes linking
// to one file share one lock). The kernel gives the lock back when the
// process ends, however it ends; the descriptor is close-on-exec, so the
// programs the daemon starts never hold it. The lock file itself stays:
// removing it would let a second process lock a new file while the first
// still holds the old one.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace kavri::net {

class PairedDeviceLock {
 public:
  // Claims the paired-device file of `dir` (paired_device_file.h), creating
  // missing directories for the lock file. Fails, without waiting, when the
  // file is claimed already (by another process or by another claim in this
  // one): "another daemon uses the paired-device file <path>". When the lock
  // cannot be taken for any other reason (the lock file cannot be made, a
  // file system without locks), the claim succeeds holding nothing and
  // not_held_reason() says why.
  static Result<PairedDeviceLock> claim(const std::filesystem::path& dir);

  PairedDeviceLock(PairedDeviceLock&& other) noexcept;
  PairedDeviceLock& operator=(PairedDeviceLock&& other) noexcept;
  PairedDeviceLock(const PairedDeviceLock&) = delete;
  PairedDeviceLock& operator=(const PairedDeviceLock&) = delete;
  // Gives the lock back.
  ~PairedDeviceLock();

  bool held() const { return fd_ >= 0; }
  // Why the lock is not held; empty when it is.
  const std::string& not_held_reason() const { return not_held_reason_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  PairedDeviceLock(int fd, std::filesystem::path lock_path, std::string not_held_reason);

  int fd_ = -1;
  std::filesystem::path lock_path_;
  std::string not_held_reason_;
};

}  // namespace kavri::net
