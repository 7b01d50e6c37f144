// Test support: the real kavri-daemon binary as a child process on free
// loopback ports with a temporary HOME, and the generated client connected to
// it. Used by the daemon's and the controller's tests (library
// kavri_daemon_launcher).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process_runner.h"
#include "client.h"
#include "temp_dir.h"

namespace kavri::testing {

// The kavri-daemon program of this build tree.
std::filesystem::path daemon_binary();

// kavri-daemon on free ports with its own HOME, already answering calls.
// Members are destroyed in reverse order: the client first, then the process
// (killed if still running), then HOME with the process's output files.
struct RunningDaemon {
  std::unique_ptr<TempDir> home;
  std::uint16_t grpc_port = 0;
  std::uint16_t whip_port = 0;
  std::unique_ptr<BackgroundProgram> process;
  std::unique_ptr<kavri::proto::KavriDaemonServiceClient> client;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(grpc_port); }
};

struct DaemonLaunch {
  std::vector<std::string> extra_args;
  EnvironmentChanges env;
  // Files to write under HOME before the start (relative path -> content).
  std::map<std::string, std::string> home_files;
  // The control port; a free one when empty. A fixed port (such as the
  // desktop's 50051) is only safe inside the test's own network namespace.
  std::optional<std::uint16_t> grpc_port;
  // The daemon's open-file limits, soft and hard, set (by prlimit(1)) before
  // it starts; this process's own when empty.
  struct OpenFileLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
  };
  std::optional<OpenFileLimits> open_files;
};

// Starts the daemon with -w/-g on free ports (the control port may be fixed
// by `launch.grpc_port`), HOME set and NO_COLOR=1 (both may be overridden by
// `launch.env`), waits for its control service and connects; standard output
// and error go to files in HOME. Fails the calling test (and returns an empty
// client) when the daemon does not come up within a few seconds.
RunningDaemon start_daemon(const DaemonLaunch& launch = {});

// The daemon's status, asked with GetStatus and a 5 s deadline. A failed call
// fails the calling test (with gRPC's message) and gives an empty status.
kavri::DaemonStatus get_status(RunningDaemon& daemon);

}  // namespace kavri::testing
