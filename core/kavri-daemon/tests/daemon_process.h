// Test support: the real kavri-daemon binary as a child process on free
// loopback ports with a temporary HOME, and the generated client connected
// to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"

namespace kavri::daemon::testing {

// A TCP port that was free a moment ago (bound to port 0, read back, closed).
std::uint16_t free_tcp_port();

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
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

std::filesystem::path daemon_binary();

// A child process whose standard output and error go to files. Killed (and
// reaped) on destruction if still running.
class ChildProcess {
 public:
  // `env` entries replace or add to the inherited environment; an empty
  // optional removes the variable.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once standard output contains `text`; false when the process ended
  // or `timeout` passed first.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // The exit status, or empty when still running after `timeout` (or killed
  // by a signal: then -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// kavri-daemon on free ports with its own HOME, already answering calls.
struct RunningDaemon {
  std::unique_ptr<TempDir> home;
  std::uint16_t grpc_port = 0;
  std::uint16_t whip_port = 0;
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<kavri::proto::KavriDaemonServiceClient> client;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(grpc_port); }
};

struct DaemonLaunch {
  std::vector<std::string> extra_args;
  std::map<std::string, std::optional<std::string>> env;
  // Files to write under HOME before the start (relative path -> content).
  std::map<std::string, std::string> home_files;
};

// Starts the daemon with -w/-g on free ports, waits for its control service
// and connects. Fails the calling test (and returns an empty client) when the
// daemon does not come up within a few seconds.
RunningDaemon start_daemon(const DaemonLaunch& launch = {});

}  // namespace kavri::daemon::testing
