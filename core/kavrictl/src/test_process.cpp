/*
 * Starts child programs for tests with `posix_spawn`. Standard input always goes to /dev/null, and
 * standard output and error go to pipes, given descriptors, or /dev/null. `run` drains both pipes
 * with `poll` until each reaches end of file, sends SIGKILL once past its deadline, and then reaps
 * the child. It decodes the wait status into an exit code, or 128 plus the signal. The remaining
 * helpers pick and probe loopback ports, create a temporary directory that is removed on
 * destruction, and build an environment with some variables replaced.
 */
#include "test_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// When no environment is given, the child inherits this process's environment.
extern char** environ;

namespace kavri::ctl::testing {
namespace {

// Holds pointers into the strings of `items`, so that vector must outlive it. The trailing null
// ends the array as spawn expects. The `const_cast` is there because spawn takes non-const
// `char*`.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& items) {
    for (const auto& s : items) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

pid_t spawn(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env, int out_fd,
            int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // `dup2` leaves the copy on descriptor 1 without close-on-exec, so it survives exec. The pipe
    // ends made by `run` are close-on-exec and vanish.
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
  // `posix_spawn` runs `argv[0]` as a path without a PATH search. An empty `argv` makes `at`
  // throw.
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.ptrs.data(),
                       envp ? envp->ptrs.data() : environ);
  // The actions are destroyed before the error check, so they are freed whether or not spawning
  // succeeded.
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns its error number instead of setting `errno`, hence `strerror(rc)`.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A child killed by signal 9 gives 137. A status that is neither an exit nor a signal gives -1.
int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

Finished run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
             std::chrono::seconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, env, out_pipe[1], err_pipe[1]);
  // The parent must close its write ends, or `read` would never see end of file while this process
  // still held a writer open.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Finished result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    // The 100 ms timeout lets the deadline be checked even when the child writes nothing.
    int rc = poll(fds, 2, 100);
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error also trigger a `read`, which returns 0 or -1 and closes that pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
    // SIGKILL is sent at most once. The loop still runs until both pipes report end of file.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = decode(wstatus);
  return result;
}

pid_t start(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env, int out_fd,
            int err_fd) {
  return spawn(argv, env, out_fd, err_fd);
}

void kill_and_wait(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
}

// Binding port 0 lets the kernel choose a free port. The socket is closed before the port number
// is returned, so another process may take the port meanwhile.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {  // at least one attempt, also for a zero limit
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each attempt uses a fresh socket, with a 20 ms pause between refused attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  // `mkdtemp` rewrites the XXXXXX in place, which is why it needs the string's writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavrictl-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The `error_code` overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The key is the text before the first '='. An entry without '=' uses the whole entry as its
    // key.
    std::string key = entry.substr(0, entry.find('='));
    if (changes.count(key) == 0) env.push_back(entry);
  }
  // Changed variables are appended after the kept entries, in the map's sorted key order.
  for (const auto& [key, value] : changes) env.push_back(key + "=" + value);
  return env;
}

}  // namespace kavri::ctl::testing
