#include "child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace kavri::sink {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

constexpr std::chrono::microseconds kRefillPause{200};

// Children whose handles were released before they ended. They are reaped with
// WNOHANG whenever a child is started or released, so none lingers as a zombie
// for long and no thread ever blocks on one.
std::mutex released_mutex;
std::vector<pid_t> released_pids;  // guarded by released_mutex

void reap_released() {
  std::lock_guard lock(released_mutex);
  std::erase_if(released_pids, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void remember_released(pid_t pid) {
  {
    std::lock_guard lock(released_mutex);
    released_pids.push_back(pid);
  }
  reap_released();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The paths to try for `program`, in order, as execvp tries them: the program
// itself when it names a path, else each PATH directory in turn (an empty
// entry is the current directory). Made before the child exists, which may
// not allocate.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

// Everything the child needs between clone and exec, prepared by the parent.
struct ChildPlan {
  const char* const* candidates;  // null-terminated
  char* const* argv;
  char* const* envp;
  int streams[3];  // what becomes descriptors 0, 1 and 2; each >= 3
  const int* inherited;  // what becomes descriptors 3, 4, ...; each >= 3 + inherited_count
  int inherited_count;
  int report_fd;   // takes the errno of a failed exec
  pid_t parent;
  long open_file_limit;
};

// The kernel's own sigaction record (x86-64 and arm64), so that the child
// calls no libc or sanitizer wrapper that might touch the parent's memory.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The child, between clone and exec. It shares the parent's memory (the
// parent's thread waits meanwhile), so it makes raw system calls only and
// writes nothing but its own stack and errno (the waiting thread's, which
// the parent reads only when clone itself failed); all signals are blocked
// on entry.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void exec_child(const ChildPlan& plan) {
  // Default handling of every signal, before any can be delivered: a parent's
  // handler must never run here, and ignored signals (SIGPIPE) must not stay
  // ignored in the program.
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
  }
  // Killed when the thread that started it ends. If the starter's process has
  // gone already, the signal was missed: end now.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != plan.parent) syscall(SYS_exit, 127);
  int error = 0;
  for (int fd = 0; fd < 3 && error == 0; ++fd) {
    if (syscall(SYS_dup3, plan.streams[fd], fd, 0) < 0) error = errno;
  }
  // Copies clear close-on-exec: these stay open in the program.
  for (int i = 0; i < plan.inherited_count && error == 0; ++i) {
    if (syscall(SYS_dup3, plan.inherited[i], 3 + i, 0) < 0) error = errno;
  }
  // Every other descriptor ends with the exec (the report pipe too, which is
  // how the parent learns the exec worked).
  const unsigned first_closed = 3 + static_cast<unsigned>(plan.inherited_count);
  if (error == 0 && syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = first_closed; fd < plan.open_file_limit; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  if (error == 0) {
    const std::uint64_t empty_mask = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, 8);
    // As execvp: a directory where the program cannot be executed does not
    // end the search, but is reported when nothing else is found.
    bool denied = false;
    error = ENOENT;
    for (const char* const* path = plan.candidates; *path != nullptr; ++path) {
      syscall(SYS_execve, *path, plan.argv, plan.envp);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
        break;
      }
    }
    if (denied && (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT)) {
      error = EACCES;
    }
  }
  syscall(SYS_write, plan.report_fd, &error, sizeof error);
  syscall(SYS_exit, 127);
  __builtin_unreachable();
}

int child_entry(void* plan) { exec_child(*static_cast<const ChildPlan*>(plan)); }

// A descriptor that stays open across the exec and may be moved to 0, 1 or
// 2 without overwriting another of the three: above 2, close-on-exec. Fails
// with the errno of the copy.
Result<int> above_standard_streams(int& fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error("cannot copy a descriptor", {errno_text(errno)});
  ::close(fd);
  fd = moved;
  return fd;
}

// Copies of `fds` numbered `lowest` or above (close-on-exec), so that moving
// them to 3, 4, ... in the child overwrites none of them; closed with the
// object.
struct InheritedCopies {
  std::vector<int> fds;
  InheritedCopies() = default;
  InheritedCopies(const InheritedCopies&) = delete;
  InheritedCopies& operator=(const InheritedCopies&) = delete;
  ~InheritedCopies() {
    for (int fd : fds) ::close(fd);
  }
  Result<void> make(std::span<const int> from, int lowest) {
    for (int fd : from) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
      if (copy < 0) return Error("cannot copy a descriptor", {errno_text(errno)});
      fds.push_back(copy);
    }
    return {};
  }
};

// Starts `program` with `streams` as its descriptors 0, 1 and 2 and
// `inherited` as its 3, 4, .... The caller keeps and closes all of them.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int (&streams)[3],
                    std::span<const int> inherited = {}) {
  for (int& fd : streams) {
    if (auto moved = above_standard_streams(fd); !moved) return moved.error().context("cannot start " + program);
  }
  InheritedCopies copies;
  if (auto made = copies.make(inherited, 3 + static_cast<int>(inherited.size())); !made) {
    return made.error().context("cannot start " + program);
  }
  const std::vector<std::string> candidates = exec_candidates(program);
  std::vector<const char*> candidate_ptrs;
  for (const auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  candidate_ptrs.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("cannot start " + program, {errno_text(errno)});
  int report_read = report[0], report_write = report[1];
  // Where the inherited descriptors go in the child, the report must not be.
  if (!inherited.empty() && report_write < 3 + static_cast<int>(inherited.size())) {
    const int moved = ::fcntl(report_write, F_DUPFD_CLOEXEC, 3 + static_cast<int>(inherited.size()));
    const int err = errno;
    close_fd(report_write);
    if (moved < 0) {
      close_fd(report_read);
      return Error("cannot start " + program, {errno_text(err)});
    }
    report_write = moved;
  }
  rlimit files{};
  const long open_file_limit =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? static_cast<long>(files.rlim_cur)
                                                                                   : 1 << 20;
  const ChildPlan plan{candidate_ptrs.data(),
                       argv.data(),
                       environ,
                       {streams[0], streams[1], streams[2]},
                       copies.fds.data(),
                       static_cast<int>(copies.fds.size()),
                       report_write,
                       ::getpid(),
                       open_file_limit};

  // The child runs on a stack of its own while this thread waits for its exec
  // (CLONE_VFORK) and shares this memory (CLONE_VM): no copy of the address
  // space, however large the process. No signal may be handled by this
  // process's handlers on the child's side, so all are blocked around it.
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    close_fd(report_read);
    close_fd(report_write);
    return Error("cannot start " + program, {errno_text(err)});
  }
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan));
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackBytes);
  close_fd(report_write);
  if (pid < 0) {
    close_fd(report_read);
    return Error("cannot start " + program, {errno_text(clone_error)});
  }

  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read, &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close_fd(report_read);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    // The child ends right after its report.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error("cannot start " + program, {errno_text(exec_error)});
  }
  return pid;
}

struct Pipe {
  int read = -1;
  int write = -1;
  static Result<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("cannot create a pipe", {errno_text(errno)});
    return Pipe{fds[0], fds[1]};
  }
};

Result<int> open_dev_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Error("cannot open /dev/null", {errno_text(errno)});
  return fd;
}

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

Result<ChildProcess> ChildProcess::spawn_with_piped_stdin(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::size_t pipe_bytes, std::span<const int> inherited) {
  ignore_broken_pipe_signal();
  reap_released();
  auto pipe = Pipe::make();
  if (!pipe) return pipe.error();
  auto null_out = open_dev_null(O_WRONLY);
  if (!null_out) {
    ::close(pipe->read);
    ::close(pipe->write);
    return null_out.error();
  }
  int streams[3] = {pipe->read, *null_out, *null_out};
  // Descriptors 1 and 2 share one; it is moved once, for both.
  auto moved = above_standard_streams(streams[1]);
  if (moved) streams[2] = streams[1];
  auto pid = moved ? spawn(program, args, streams, inherited) : Result<pid_t>(moved.error());
  ::close(streams[0]);
  ::close(streams[1]);
  if (!pid) {
    ::close(pipe->write);
    return pid.error();
  }
  // Writes wait only as long as their caller allows (write_until); the
  // child's end stays blocking, being a description of its own.
  ::fcntl(pipe->write, F_SETFL, ::fcntl(pipe->write, F_GETFL) | O_NONBLOCK);
  // Best effort: a size the system refuses leaves the pipe as it is.
  if (pipe_bytes > 0) (void)::fcntl(pipe->write, F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
  return ChildProcess(*pid, pipe->write);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  if (pid_ > 0 && !reaped_) remember_released(pid_);
  pid_ = -1;
  reaped_ = false;
}

Result<std::size_t> ChildProcess::write_until(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (stdin_fd_ < 0) return Error("the child has no input pipe");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error("cannot write to the child's input", {errno_text(errno)});
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(left_ns / 1'000'000'000), static_cast<long>(left_ns % 1'000'000'000)};
    // A reader that has gone shows as POLLERR: the next write says EPIPE.
    pollfd writable{stdin_fd_, POLLOUT, 0};
    const int ready = ::ppoll(&writable, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return Error("cannot wait for the child's input", {errno_text(errno)});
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

std::optional<std::size_t> ChildProcess::unread_input_bytes() const {
  int unread = 0;
  if (stdin_fd_ < 0 || ::ioctl(stdin_fd_, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

std::optional<std::string> ChildProcess::ended() {
  if (pid_ <= 0) return std::string("ended");
  if (reaped_) return std::string("ended");
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  if (r < 0) return std::string("ended");
  return describe_wait_status(status);
}

Result<void> ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return Error("no child to kill");
  if (::kill(pid_, SIGKILL) != 0) return Error("cannot kill the child", {errno_text(errno)});
  return {};
}

Result<std::optional<CompletedProcess>> run_within(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds time_limit, std::size_t output_limit) {
  reap_released();
  auto out = Pipe::make();
  if (!out) return out.error();
  auto err = Pipe::make();
  if (!err) {
    ::close(out->read);
    ::close(out->write);
    return err.error();
  }
  auto null_in = open_dev_null(O_RDONLY);
  if (!null_in) {
    for (int fd : {out->read, out->write, err->read, err->write}) ::close(fd);
    return null_in.error();
  }
  int streams[3] = {*null_in, out->write, err->write};
  auto pid = spawn(program, args, streams);
  for (int fd : streams) ::close(fd);
  if (!pid) {
    ::close(out->read);
    ::close(err->read);
    return pid.error();
  }

  CompletedProcess done;
  int fds[2] = {out->read, err->read};
  std::string* texts[2] = {&done.stdout_text, &done.stderr_text};
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool timed_out = false;
  char chunk[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = pollfd{fds[i], POLLIN, 0};
      which[count++] = i;
    }
    int ready = ::poll(polls, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (polls[k].revents == 0) continue;
      int i = which[k];
      ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n > 0) {
        std::size_t room = output_limit - std::min(output_limit, texts[i]->size());
        texts[i]->append(chunk, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  // A child may close its output and keep running: the deadline holds here too.
  int status = 0;
  while (!timed_out) {
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::optional<CompletedProcess>();
  }
  done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::optional<CompletedProcess>(std::move(done));
}

Result<CompletedProcess> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit, std::size_t output_limit) {
  auto run = run_within(program, args, time_limit, output_limit);
  if (!run) return run.error();
  if (!*run) return Error(program + " did not finish within " + std::to_string(time_limit.count()) + " ms");
  return std::move(**run);
}

}  // namespace kavri::sink
