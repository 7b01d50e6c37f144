// Test support: running real programs with captured output, and the small
// fixtures the controller's tests share (temporary directories, free ports).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavri::ctl::testing {

struct Finished {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` to completion with `env` as its whole environment (nullopt:
// inherit) and standard input on the null device; kills it after `limit`.
Finished run(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
             std::chrono::seconds limit = std::chrono::seconds(60));

// A child running in the background with its standard streams on the null
// device, or standard output and error on `out_fd` and `err_fd` when given
// (>= 0); ended by kill_and_wait, or reaped by the caller.
pid_t start(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
            int out_fd = -1, int err_fd = -1);
void kill_and_wait(pid_t pid, int signal = 15);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// True once something accepts TCP connections on 127.0.0.1:`port`.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A fresh directory under the system's temporary directory, removed on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The current environment with the given variables replaced or added.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

}  // namespace kavri::ctl::testing
