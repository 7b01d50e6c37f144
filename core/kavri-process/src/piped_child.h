// The piped child: a helper program (the camera's program, pw-cat) that a
// sink keeps running and writes into through its standard input. It is
// started as every child is (child_start.h: what it inherits, and that it
// never outlives the thread that started it); once its handle lets go of it,
// the reaper (child_reaper.h) reaps it when it ends.
//
// Running a program to completion instead (pactl): program_run.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace kavri::sink {

// Makes a write to a pipe whose reader has gone return EPIPE instead of ending
// the process. Process-wide and idempotent; spawn_with_piped_stdin calls it.
void ignore_broken_pipe_signal();

// A running child whose standard input is a pipe held by this handle and whose
// standard output goes to /dev/null, as does its standard error unless its
// starter gives another. Move-only. Destroying the handle closes the pipe
// (the child sees end of input) but neither kills nor waits for the child:
// the reaper reaps it when it ends, without blocking anyone.
class PipedChild {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the program cannot be found or started (the cause names why,
  // e.g. "No such file or directory"). With `pipe_bytes`, the pipe is made to
  // hold that many bytes where the system allows it (up to
  // /proc/sys/fs/pipe-max-size, 1 MiB by default), else it keeps the
  // system's size (64 KiB). The descriptors in `inherited` (the caller's,
  // left open and unchanged here) become the child's 3, 4, ... in that order.
  // `error_fd`, when not negative, becomes its standard error (the caller's
  // too, left open: e.g. a pipe's write end that a LineRelay reads).
  static Result<PipedChild> spawn_with_piped_stdin(const std::string& program, const std::vector<std::string>& args,
                                                     std::size_t pipe_bytes = 0,
                                                     std::span<const int> inherited = {}, int error_fd = -1);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const { return pid_; }

  // Writes `bytes` into the child's standard input until the pipe has taken
  // all of them or `deadline` has passed, and gives how many it took: all of
  // them, or fewer (down to none) when the deadline came first. Never waits
  // past the deadline; with a deadline already passed it writes only what the
  // pipe takes at once. While the pipe is full it writes again a fraction of
  // a millisecond after the child has begun to read, not page by page. Fails
  // (without raising SIGPIPE) when the child has closed its input or exited,
  // or when there is no pipe; the stream ends there, so what went in before
  // is of no account.
  Result<std::size_t> write_until(std::span<const std::uint8_t> bytes, Clock::time_point deadline);

  // How many bytes written into the child's input it has not read yet (the
  // pipe's FIONREAD); none when there is no pipe or the system does not say.
  std::optional<std::size_t> unread_input_bytes() const;

  // Whether the child has ended: how ("exited with status 1", "was killed by
  // signal 9"), reaping it, or nothing while it runs. Once reaped, kill fails.
  std::optional<std::string> ended();

  // Sends SIGKILL. Fails when the child is already gone and reaped.
  Result<void> kill();

 private:
  PipedChild(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // non-blocking
  bool reaped_ = false;
};

}  // namespace kavri::sink
