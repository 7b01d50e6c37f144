#include "child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

// The C library's clone under its own name: the sanitizers' runtimes
// intercept clone() only (see the header), and this entry is part of the
// library's ABI as the one that clone() is an alias of.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace kavri::sink {
namespace {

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
  const int* sources;  // sources[i] becomes descriptor i; each >= count
  int count;
  int report_fd;  // takes the errno of a failed exec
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
// parent's thread waits meanwhile), so it makes raw system calls only, calls
// nothing instrumented, and writes nothing but its own stack and errno (the
// waiting thread's, which the parent reads only when clone itself failed);
// all signals are blocked on entry.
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
  // Every source lies above the numbers it goes to, so no copy overwrites a
  // source still to be copied.
  for (int fd = 0; fd < plan.count && error == 0; ++fd) {
    if (syscall(SYS_dup3, plan.sources[fd], fd, 0) < 0) error = errno;
  }
  // Every other descriptor ends with the exec (the report pipe too, which is
  // how the parent learns the exec worked).
  if (error == 0 && syscall(SYS_close_range, plan.count, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = plan.count; fd < plan.open_file_limit; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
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

// Entered on the child's side of the clone; as exec_child, uninstrumented
// (an address-sanitized caller of a no-return function would call into the
// sanitizer's runtime first).
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_entry(void* plan) {
  exec_child(*static_cast<const ChildPlan*>(plan));
}

// Descriptors this start opened and closes whatever happens.
class OwnedFds {
 public:
  OwnedFds() = default;
  OwnedFds(const OwnedFds&) = delete;
  OwnedFds& operator=(const OwnedFds&) = delete;
  ~OwnedFds() {
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

}  // namespace

Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args,
                          std::span<const int> descriptors) {
  const std::string failure = "cannot start " + program;
  const int count = static_cast<int>(descriptors.size());
  OwnedFds owned;
  // A source below `count` could be overwritten in the child before it is
  // copied: such a source is given as a copy above them, close-on-exec.
  std::vector<int> sources(descriptors.begin(), descriptors.end());
  for (int& fd : sources) {
    if (fd >= count) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, count);
    if (moved < 0) return Error(failure, {"cannot copy a descriptor", std::strerror(errno)});
    owned.add(moved);
    fd = moved;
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
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(failure, {std::strerror(errno)});
  const int report_read = report[0];
  owned.add(report_read);
  // The child's copies would overwrite a write end among their numbers, and
  // a failed exec would then go unreported.
  int report_write = report[1];
  if (report_write < count) {
    report_write = ::fcntl(report[1], F_DUPFD_CLOEXEC, count);
    const int copy_error = errno;
    ::close(report[1]);
    if (report_write < 0) return Error(failure, {"cannot copy a descriptor", std::strerror(copy_error)});
  }
  rlimit files{};
  const long open_file_limit =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? static_cast<long>(files.rlim_cur)
                                                                                   : 1 << 20;
  const ChildPlan plan{candidate_ptrs.data(), argv.data(), environ, sources.data(), count,
                       report_write, ::getpid(), open_file_limit};

  // The child runs on a stack of its own while this thread waits for its exec
  // (CLONE_VFORK) and shares this memory (CLONE_VM). No signal may be handled
  // by this process's handlers on the child's side, so all are blocked around
  // it.
  constexpr std::size_t kStackBytes = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    ::close(report_write);
    return Error(failure, {std::strerror(err)});
  }
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = __clone(child_entry, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ChildPlan*>(&plan));
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackBytes);
  ::close(report_write);
  if (pid < 0) return Error(failure, {std::strerror(clone_error)});

  // The child has executed the program or ended by now (CLONE_VFORK): an end
  // of file says the exec worked, a number why it did not.
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read, &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  const int read_error = errno;
  if (n == 0) return pid;
  if (n != static_cast<ssize_t>(sizeof exec_error)) {
    // Whether the program runs is unknown: it must not run on unowned.
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    return Error(failure, {std::string("cannot read whether the program started: ") + std::strerror(read_error)});
  }
  if (n != static_cast<ssize_t>(sizeof exec_error)) return Error(failure, {"the start's report was cut short"});
  return Error(failure, {std::strerror(exec_error)});
}

}  // namespace kavri::sink
