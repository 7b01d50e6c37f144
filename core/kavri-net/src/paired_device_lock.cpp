/*
 * Takes an exclusive, non-blocking flock on a lock file named after the paired-device file, beside
 * the link's target when resolve_links succeeds, and ties the lock to the PairedDeviceLock that
 * owns the descriptor. Only a lock already held elsewhere makes claim fail; every other failure
 * still gives an object, with fd -1 and a reason, so the caller can run unlocked. Moves hand the
 * descriptor over, so only one object closes it.
 */
#include "paired_device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "paired_device_file.h"

namespace kavri::net {

namespace fs = std::filesystem;

Result<PairedDeviceLock> PairedDeviceLock::claim(const fs::path& dir) {
  const fs::path file = dir / kPairedDevicesFileName;
  auto resolved = resolve_links(file);
  // For a dir of "/h/kavri" with no link, this gives "/h/kavri/paired_devices.json.lock".
  const fs::path lock_path = (resolved ? *resolved : file).string() + ".lock";
  // The lock path is still computed from the unresolved file so that lock_path() has a value.
  if (!resolved) return PairedDeviceLock(-1, lock_path, resolved.error().message());

  std::error_code ignored;
  // Errors are ignored here because a missing directory makes open fail, and open's error is the
  // one reported.
  if (!lock_path.parent_path().empty()) fs::create_directories(lock_path.parent_path(), ignored);
  // Read-only is enough to lock, and works on a lock file this user may not
  // write.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return PairedDeviceLock(-1, lock_path, "cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int err = errno;
    ::close(fd);
    // The lock is per open file description, so a second claim inside this process also lands
    // here.
    if (err == EWOULDBLOCK) return Error("another daemon uses the paired-device file " + file.string());
    return PairedDeviceLock(-1, lock_path, "cannot lock " + lock_path.string() + ": " + std::strerror(err));
  }
  return PairedDeviceLock(fd, lock_path, {});
}

PairedDeviceLock::PairedDeviceLock(int fd, fs::path lock_path, std::string not_held_reason)
    : fd_(fd), lock_path_(std::move(lock_path)), not_held_reason_(std::move(not_held_reason)) {}

// Setting other's fd to -1 stops its destructor from closing the descriptor, and so from dropping
// the lock.
PairedDeviceLock::PairedDeviceLock(PairedDeviceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_path_(std::move(other.lock_path_)),
      not_held_reason_(std::move(other.not_held_reason_)) {}

PairedDeviceLock& PairedDeviceLock::operator=(PairedDeviceLock&& other) noexcept {
  if (this != &other) {
    // The lock this object already holds is released before it takes over the other's lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
    not_held_reason_ = std::move(other.not_held_reason_);
  }
  return *this;
}

PairedDeviceLock::~PairedDeviceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavri::net
