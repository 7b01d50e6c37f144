// The child whose output is read: a program that reports events as lines for
// as long as it runs (pactl subscribe). It is started as every child is
// (child_start.h: what it inherits, and that it never outlives the thread
// that started it), with the null device as its input and error output; once
// its handle lets go of it, the reaper (child_reaper.h) reaps it when it
// ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace kavri::sink {

// Move-only. Destroying the handle closes the pipe and hands the child to the
// reaper; it neither kills nor waits for it.
class OutputChild {
 public:
  // Fails when the program cannot be found or started.
  static Result<OutputChild> spawn(const std::string& program, const std::vector<std::string>& args);

  OutputChild(OutputChild&& other) noexcept;
  OutputChild& operator=(OutputChild&& other) noexcept;
  OutputChild(const OutputChild&) = delete;
  OutputChild& operator=(const OutputChild&) = delete;
  ~OutputChild();

  pid_t pid() const { return pid_; }
  // The read end of its output, non-blocking: readable (for poll) when there
  // is output or the output has ended.
  int output_fd() const { return stdout_fd_; }
  // Reads what is there into `into`, without waiting: how many bytes (0 when
  // nothing is there yet), or nothing once the output has ended (the child
  // closed it or exited) or cannot be read.
  std::optional<std::size_t> read_available(std::span<char> into);
  // Sends SIGKILL. Fails when the signal cannot be sent.
  Result<void> kill();

 private:
  OutputChild(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace kavri::sink
