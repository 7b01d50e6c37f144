/*
 * Starts real programs with posix_spawn, either run to completion with standard output and error
 * read through two pipes, or left in the background writing to two files. start is the shared
 * step: it points descriptors 0, 1 and 2 of the child at the null device or at given descriptors
 * and spawns; run and BackgroundProgram call it and then do the reaping themselves. decode turns a
 * wait status into the number that Finished::status and BackgroundProgram's status_ carry.
 * BackgroundProgram keeps that status once it has reaped the child, so wait_exit, stop and the
 * destructor never wait on the same pid twice.
 */
#include "child_process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_files.h"

// Read to copy the inherited environment, and passed to posix_spawn when no environment is given.
extern char** environ;

namespace kavri::testing {
namespace {

// argv/envp views of strings that outlive the posix_spawn call.
struct CStrings {
  // The pointers point into the strings of `items`, so that vector must outlive `ptrs`; the
  // const_cast only fits posix_spawn's char* parameter type.
  explicit CStrings(const std::vector<std::string>& items) {
    for (const auto& s : items) ptrs.push_back(const_cast<char*>(s.c_str()));
    // posix_spawn finds the end of argv and envp by a null pointer.
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// A normal exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137; any other status gives -1.
int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// Keeps each inherited entry whose name (the text before the first '=') is not a key of `changes`,
// then appends the keys that have a value. Example: PATH=/bin with {PATH: "/x", TZ: empty} gives
// PATH=/x and no TZ at all.
std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : changes) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The file actions run in the child in order; adddup2 onto 1 and 2 works with O_CLOEXEC
// descriptors because dup2 clears close-on-exec on the copy. posix_spawn does not search PATH, so
// argv[0] must be a path.
pid_t start(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  CStrings args(argv);
  std::optional<CStrings> envp;
  if (env) envp.emplace(*env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.ptrs.data(),
                             envp ? envp->ptrs.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Both pipes are drained in one poll loop, so a child that fills one pipe is not left blocked
// while the other is read. The parent's write ends are closed after spawning so that read reports
// end of file once the child side closes.
Finished run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
             std::chrono::seconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe");
  }
  pid_t pid = -1;
  try {
    pid = start(argv, env, out_pipe[1], err_pipe[1]);
  } catch (...) {
    // Closes all four pipe ends before the exception leaves.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Finished result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    // The 100 ms timeout makes the deadline check run even while the child is silent.
    const int rc = ::poll(fds, 2, 100);
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so a closed pipe is still read, which gives 0 and retires
      // it; a descriptor set to -1 is skipped.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file and a read error both close the pipe and count it out of open_count.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    // After SIGKILL the loop goes on until both pipes end, so output written before the kill is
    // kept; `killed` keeps the signal to one.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  // Only descriptors still open when a poll error left the loop remain here.
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = decode(wstatus);
  return result;
}

// The guard matters: kill with 0 or -1 would signal a whole process group or every process it may
// signal.
void kill_and_wait(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
}

// The name stem joins this process's id and a per-process counter, so children of one process, or
// of processes sharing output_dir, get distinct files. The child holds its own copies of the
// descriptors, so the parent closes its copies once the child is started, and the files stay
// readable by path.
BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvironmentChanges& env, const std::filesystem::path& output_dir) {
  static int counter = 0;
  const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_ = output_dir / (stem + ".out");
  err_ = output_dir / (stem + ".err");
  const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    // Checked inside the try so that a descriptor that did open is closed before the exception
    // leaves.
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create output files in " + output_dir.string());
    // environment_with always gives a whole environment, so `env` is applied on top of this
    // process's one.
    pid_ = start(argv, environment_with(env), out_fd, err_fd);
  } catch (...) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    throw;
  }
  ::close(out_fd);
  ::close(err_fd);
}

BackgroundProgram::~BackgroundProgram() {
  // Kills and reaps only a child not yet reaped by wait_exit or stop.
  if (!status_) stop(SIGKILL);
}

// Reads the file anew on each call; a file that cannot be read gives an empty string.
std::string BackgroundProgram::stdout_text() const { return read_file(out_).value_or(""); }
std::string BackgroundProgram::stderr_text() const { return read_file(err_).value_or(""); }

bool BackgroundProgram::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // Once the child has ended, the file is read again, as the text may have been written between
    // the first read and the exit.
    if (wait_exit(std::chrono::milliseconds(0))) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Polls with WNOHANG every 10 ms; a zero timeout checks once.
std::optional<int> BackgroundProgram::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    // waitpid returns 0 while the child runs, and -1 on an error; neither equals pid_, so both
    // keep waiting until the deadline.
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      status_ = decode(wstatus);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Blocks until the child ends, however long the signal takes to end it.
int BackgroundProgram::stop(int signal) {
  if (status_) return *status_;
  ::kill(pid_, signal);
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  status_ = decode(wstatus);
  return *status_;
}

}  // namespace kavri::testing
