#include "piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "child_reaper.h"
#include "child_start.h"

namespace kavri::sink {
namespace {

constexpr std::chrono::microseconds kRefillPause{200};

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<PipedChild> PipedChild::spawn_with_piped_stdin(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::size_t pipe_bytes, std::span<const int> inherited,
                                                          int error_fd) {
  ignore_broken_pipe_signal();
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return Error("cannot create a pipe", {std::strerror(errno)});
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out < 0) {
    const int open_error = errno;
    ::close(pipe[0]);
    ::close(pipe[1]);
    return Error("cannot open /dev/null", {std::strerror(open_error)});
  }
  std::vector<int> descriptors = {pipe[0], null_out, error_fd >= 0 ? error_fd : null_out};
  descriptors.insert(descriptors.end(), inherited.begin(), inherited.end());
  auto pid = start_child(program, args, descriptors);
  ::close(pipe[0]);
  ::close(null_out);
  if (!pid) {
    ::close(pipe[1]);
    return pid.error();
  }
  // Writes wait only as long as their caller allows (write_until); the
  // child's end stays blocking, being a description of its own.
  ::fcntl(pipe[1], F_SETFL, ::fcntl(pipe[1], F_GETFL) | O_NONBLOCK);
  // Best effort: a size the system refuses leaves the pipe as it is.
  if (pipe_bytes > 0) (void)::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
  return PipedChild(*pid, pipe[1]);
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

PipedChild::~PipedChild() { release(); }

void PipedChild::release() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0 && !reaped_) reap_when_ended(pid_);
  pid_ = -1;
  reaped_ = false;
}

Result<std::size_t> PipedChild::write_until(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (stdin_fd_ < 0) return Error("the child has no input pipe");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error("cannot write to the child's input", {std::strerror(errno)});
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(left_ns / 1'000'000'000), static_cast<long>(left_ns % 1'000'000'000)};
    // A reader that has gone shows as POLLERR: the next write says EPIPE.
    pollfd writable{stdin_fd_, POLLOUT, 0};
    const int ready = ::ppoll(&writable, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return Error("cannot wait for the child's input", {std::strerror(errno)});
    // A full pipe is writable again as soon as the reader takes one page of
    // it. Writing at once would write page by page (three system calls per
    // page, about 2,000 per 1080p frame); a moment's pause lets the reader
    // take more first, so each write fills much of the pipe.
    if (ready > 0 && (writable.revents & POLLOUT) != 0) {
      const auto pause = std::min<Clock::duration>(kRefillPause, deadline - Clock::now());
      if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    }
  }
  return written;
}

std::optional<std::size_t> PipedChild::unread_input_bytes() const {
  int unread = 0;
  if (stdin_fd_ < 0 || ::ioctl(stdin_fd_, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

std::optional<std::string> PipedChild::ended() {
  if (pid_ <= 0) return std::string("ended");
  if (reaped_) return std::string("ended");
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r < 0) return std::string("ended");
  return describe_wait_status(status);
}

Result<void> PipedChild::kill() {
  if (pid_ <= 0 || reaped_) return Error("no child to kill");
  if (::kill(pid_, SIGKILL) != 0) return Error("cannot kill the child", {std::strerror(errno)});
  return {};
}

}  // namespace kavri::sink
