// Test support: real programs as child processes, run to completion with their
// output captured, or kept running in the background while a test talks to
// them. Standard input is always the null device. Every call that cannot start
// the program throws std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::testing {

// Changes to an inherited environment: a value replaces or adds the variable,
// an empty optional removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as NAME=value entries.
std::vector<std::string> environment_with(const EnvironmentChanges& changes);

// How a child ended: its exit status, or 128 + the number of the signal that
// ended it (the shell's convention); -1 when unknown.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) to completion with `env` as its
// whole environment (nullopt: inherit this one). Killed with SIGKILL once
// `limit` has passed; its output so far is still returned.
Finished run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
             std::chrono::seconds limit = std::chrono::seconds(60));

// Starts `argv` in the background with standard output and error on `out_fd`
// and `err_fd` when given (>= 0, the caller keeps them open or closes them),
// else on the null device. The caller reaps the child, e.g. with kill_and_wait.
pid_t start(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
            int out_fd = -1, int err_fd = -1);

// Sends `signal` to `pid` (nothing for pid <= 0) and waits until it has ended.
void kill_and_wait(pid_t pid, int signal = SIGTERM);

// A background child whose standard output and error go to two files in
// `output_dir`, readable at any time while it runs. Killed (SIGKILL) and
// reaped on destruction if still running.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
               const EnvironmentChanges& env, const std::filesystem::path& output_dir);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // True once standard output contains `text`; false when the process ended
  // or `timeout` passed first.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // How it ended (see Finished::status), or empty while it still runs after
  // `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends `signal` unless it has already ended, then waits for the end.
  int stop(int signal = SIGTERM);
  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace kavri::testing
