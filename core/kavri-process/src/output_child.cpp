/*
 * Starts a program with its standard output on a pipe and the null device as its input and error
 * output, and keeps the child's pid and the pipe's read end. read_available reads that end without
 * waiting and tells "nothing yet" (0) apart from "ended" (nothing), and kill signals the child.
 * release closes the read end and hands the pid to the reaper, so the handle never waits for the
 * child itself.
 */
#include "output_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "child_reaper.h"
#include "child_start.h"

namespace kavri::sink {

Result<OutputChild> OutputChild::spawn(const std::string& program, const std::vector<std::string>& args) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Error("cannot create a pipe", {std::strerror(errno)});
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) {
    const int open_error = errno;
    for (int fd : {pipe[0], pipe[1], null_in, null_out}) {
      if (fd >= 0) ::close(fd);
    }
    return Error("cannot open /dev/null", {std::strerror(open_error)});
  }
  // In the order input, output, error output: only output goes to the pipe.
  const int streams[3] = {null_in, pipe[1], null_out};
  auto pid = start_child(program, args, streams);
  // Closed here whether or not the start worked, so that once the child and whatever holds a copy
  // close theirs, reads see the end.
  for (int fd : {pipe[1], null_in, null_out}) ::close(fd);
  if (!pid) {
    ::close(pipe[0]);
    return pid.error();
  }
  ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
  return OutputChild(*pid, pipe[0]);
}

OutputChild::OutputChild(OutputChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_fd_(std::exchange(other.stdout_fd_, -1)) {}

OutputChild& OutputChild::operator=(OutputChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
  }
  return *this;
}

OutputChild::~OutputChild() { release(); }

void OutputChild::release() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  // pid_ is then set to -1, so a moved-from or released handle never hands the same pid over
  // twice.
  if (pid_ > 0) reap_when_ended(pid_);
  pid_ = -1;
}

std::optional<std::size_t> OutputChild::read_available(std::span<char> into) {
  if (stdout_fd_ < 0) return std::nullopt;
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, into.data(), into.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // Returned as 0, not as the end: the pipe is still open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
    return std::nullopt;
  }
}

Result<void> OutputChild::kill() {
  // Not yet reaped (only release hands it over), so the pid is still this
  // child's, ended or not.
  if (pid_ <= 0) return Error("no child to kill");
  if (::kill(pid_, SIGKILL) != 0) return Error("cannot kill the child", {std::strerror(errno)});
  return {};
}

}  // namespace kavri::sink
