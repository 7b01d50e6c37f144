#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include "write_all.h"

extern char** environ;

namespace kavri::sink {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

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

// Owns the attributes and file actions of one posix_spawnp call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void dev_null_to(int target, int flags) { posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0); }
  // Every descriptor above the standard three is closed in the child.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (err != 0) return Error("cannot start " + program, {errno_text(err)});
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  static Result<Pipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("cannot create a pipe", {errno_text(errno)});
    return Pipe{fds[0], fds[1]};
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Result<ChildProcess> ChildProcess::spawn_with_piped_stdin(const std::string& program,
                                                          const std::vector<std::string>& args) {
  ignore_broken_pipe_signal();
  reap_released();
  auto pipe = Pipe::make();
  if (!pipe) return pipe.error();
  SpawnSetup setup;
  setup.dup_to(pipe->read, 0);
  setup.dev_null_to(1, O_WRONLY);
  setup.dev_null_to(2, O_WRONLY);
  setup.close_the_rest();
  auto pid = setup.spawn(program, args);
  ::close(pipe->read);
  if (!pid) {
    ::close(pipe->write);
    return pid.error();
  }
  return ChildProcess(*pid, pipe->write);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  if (pid_ > 0) remember_released(pid_);
  pid_ = -1;
}

Result<void> ChildProcess::write_all(std::span<const std::uint8_t> bytes) {
  if (stdin_fd_ < 0) return Error("the child has no input pipe");
  const int err =
      kavri::write_all(stdin_fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (err != 0) return Error("cannot write to the child's input", {errno_text(err)});
  return {};
}

Result<void> ChildProcess::kill() {
  if (pid_ <= 0) return Error("no child to kill");
  if (::kill(pid_, SIGKILL) != 0) return Error("cannot kill the child", {errno_text(errno)});
  return {};
}

Result<CompletedProcess> run_to_completion(const std::string& program, const std::vector<std::string>& args,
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
  SpawnSetup setup;
  setup.dev_null_to(0, O_RDONLY);
  setup.dup_to(out->write, 1);
  setup.dup_to(err->write, 2);
  setup.close_the_rest();
  auto pid = setup.spawn(program, args);
  ::close(out->write);
  ::close(err->write);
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
    return Error(program + " did not finish in time");
  }
  done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

}  // namespace kavri::sink
