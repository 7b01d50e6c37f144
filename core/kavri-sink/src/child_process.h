// External programs started by the sinks (gst-launch-1.0, pactl, pw-cat).
// Programs are looked up on PATH and started with posix_spawnp from an argv
// array: no shell ever sees an argument. A child inherits only its standard
// streams (every other descriptor, sockets included, is closed in it), the
// environment, and default signal handling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace kavri::sink {

// Makes a write to a pipe whose reader has gone return EPIPE instead of ending
// the process. Process-wide and idempotent; spawn_with_piped_stdin calls it.
void ignore_broken_pipe_signal();

// A running child whose standard input is a pipe held by this handle and whose
// standard output and error go to /dev/null. Move-only. Destroying the handle
// closes the pipe (the child sees end of input) but neither kills nor waits
// for the child; it is reaped later without blocking anyone.
class ChildProcess {
 public:
  // Fails when the program cannot be found or started (the cause names why).
  static Result<ChildProcess> spawn_with_piped_stdin(const std::string& program,
                                                     const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return stdin_fd_ >= 0; }

  // Writes every byte into the child's standard input, blocking until the pipe
  // has taken them. Fails (without raising SIGPIPE) when the child has closed
  // its input or exited, or when there is no pipe.
  Result<void> write_all(std::span<const std::uint8_t> bytes);

  // Sends SIGKILL. Fails when the child is already gone and reaped.
  Result<void> kill();

 private:
  ChildProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

struct CompletedProcess {
  // The exit status, or -1 when a signal ended the child.
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a program to completion with no input (/dev/null) and collects what it
// writes (at most `output_limit` bytes per stream; the rest is read and
// dropped). A child still running after `time_limit` is killed and the call
// fails. Fails also when the program cannot be started.
Result<CompletedProcess> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                                           std::size_t output_limit = 1 << 20);

}  // namespace kavri::sink
