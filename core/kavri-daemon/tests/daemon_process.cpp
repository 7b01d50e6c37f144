/*
 * Test support built directly on POSIX. It finds free loopback ports, creates temporary
 * directories that remove themselves, spawns programs with posix_spawn with stdout and stderr
 * redirected to files, and polls those programs for output and exit. start_daemon combines these
 * pieces: it writes the requested HOME files, starts the daemon on two fresh ports with its own
 * HOME, waits for the startup line and retries the client connection. A ChildProcess caches its
 * exit status once reaped, so later waits and its destructor do not touch a pid that is gone.
 */
#include "daemon_process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The process environment, which serves as the base the child's variables are merged into.
extern char** environ;

namespace kavri::daemon::testing {

std::uint16_t free_tcp_port() {
  // Binding to port 0 lets the kernel choose a port. The port is read back and the socket closed,
  // so another process can take it before the caller binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot find a free port";
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavri-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so on success pattern holds the path of the created
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path daemon_binary() {
  return std::filesystem::path(KAVRI_BINARY_DIR) / "core/kavri-daemon/kavri-daemon";
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::filesystem::path& output_dir) {
  static int counter = 0;
  // The pid keeps names apart between test processes sharing a directory, and the counter keeps
  // them apart between children of one process.
  const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_ = output_dir / (stem + ".out");
  err_ = output_dir / (stem + ".err");

  std::map<std::string, std::string> merged;
  // Inherited entries without '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A value replaces or adds a variable, and an empty optional removes it; for example, {NO_COLOR,
  // nullopt} drops an inherited NO_COLOR.
  for (const auto& [key, value] : env) {
    if (value) {
      merged[key] = *value;
    } else {
      merged.erase(key);
    }
  }
  // env_text owns the strings that envp points into, so it must outlive the spawn call below.
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // argv[0] is the program path, followed by the caller's arguments.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null. Standard output and error go to files in output_dir,
  // truncated on each start.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. On failure pid_ stays -1, which
  // wait_exit reports as -1.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << " failed: " << rc;
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // Only a child that is still unreaped is killed and waited for, so neither a running process nor
  // a zombie is left behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

namespace {
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string ChildProcess::stdout_text() const { return read_file(out_); }
std::string ChildProcess::stderr_text() const { return read_file(err_); }

bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // Once the process has exited its output is complete, so one last read decides. The call
    // returns early instead of waiting out the timeout for a process that is gone.
    if (wait_exit(std::chrono::milliseconds(0))) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A cached status is returned as is, because waitpid on a pid that was already reaped would
  // fail.
  if (status_) return status_;
  // A child that was never spawned reports -1 without waiting.
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its exit code, and death by a signal gives the negated signal number;
      // SIGKILL, for example, gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    // The deadline is checked after the first poll, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningDaemon start_daemon(const DaemonLaunch& launch) {
  RunningDaemon d;
  d.home = std::make_unique<TempDir>();
  for (const auto& [relative, content] : launch.home_files) {
    auto p = d.home->path() / relative;
    // Parent directories of nested paths such as .config/kavri/... are created before the file is
    // written.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  d.grpc_port = free_tcp_port();
  d.whip_port = free_tcp_port();
  std::vector<std::string> args{"-w", std::to_string(d.whip_port), "-g", std::to_string(d.grpc_port)};
  args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
  // HOME points at the temporary directory, so everything the daemon keeps under HOME lands there.
  // NO_COLOR=1 keeps the log lines plain for matching.
  std::map<std::string, std::optional<std::string>> env{{"HOME", d.home->path().string()}, {"NO_COLOR", "1"}};
  for (const auto& [k, v] : launch.env) env[k] = v;
  d.process = std::make_unique<ChildProcess>(daemon_binary(), args, env, d.home->path());

  if (!d.process->wait_for_stdout("gRPC IPC server listening on", std::chrono::seconds(10))) {
    ADD_FAILURE() << "daemon did not start\nstdout:\n" << d.process->stdout_text() << "\nstderr:\n"
                  << d.process->stderr_text();
    return d;
  }
  // The line is written just before the port is bound: retry briefly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = kavri::proto::connect(d.endpoint());
    if (client) {
      d.client = std::move(*client);
      return d;
    }
    // A daemon that exits while connections are being retried ends the loop early, and the failure
    // shows its stderr.
    if (d.process->wait_exit(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "cannot connect to the daemon\nstderr:\n" << d.process->stderr_text();
  return d;
}

}  // namespace kavri::daemon::testing
