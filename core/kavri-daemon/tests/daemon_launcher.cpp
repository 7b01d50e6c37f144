/*
 * Starts the built daemon as a background program with its own temporary HOME and loopback ports,
 * optionally under prlimit so it gets given open-file limits. It waits for the startup line in the
 * daemon's output, then retries connecting the generated client until the daemon answers, exits or
 * a deadline passes. get_status wraps one GetStatus call with a deadline.
 */
#include "daemon_launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "free_port.h"
#include "test_files.h"

namespace kavri::testing {

std::filesystem::path daemon_binary() {
  return std::filesystem::path(KAVRI_PROGRAM_DIR) / "kavri-daemon";
}

kavri::DaemonStatus get_status(RunningDaemon& daemon) {
  grpc::ClientContext context;
  // The 5 s deadline keeps a hung daemon from blocking the test. A failed call records a failure
  // and returns a default-constructed status.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  kavri::DaemonStatus status;
  const grpc::Status called = daemon.client->GetStatus(&context, kavri::GetStatusRequest(), &status);
  EXPECT_TRUE(called.ok()) << called.error_message();
  return status;
}

RunningDaemon start_daemon(const DaemonLaunch& launch) {
  RunningDaemon d;
  d.home = std::make_unique<TempDir>();
  for (const auto& [relative, content] : launch.home_files) write_file(d.home->path() / relative, content);
  // The control port is fixed only when the launch asks for it; the WHIP port always comes from
  // free_tcp_port.
  d.grpc_port = launch.grpc_port ? *launch.grpc_port : free_tcp_port();
  d.whip_port = free_tcp_port();
  std::vector<std::string> args{"-w", std::to_string(d.whip_port), "-g", std::to_string(d.grpc_port)};
  args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
  EnvironmentChanges env{{"HOME", d.home->path().string()}, {"NO_COLOR", "1"}};
  // launch.env entries overwrite HOME and NO_COLOR when they use the same key.
  for (const auto& [k, v] : launch.env) env[k] = v;
  std::filesystem::path program = daemon_binary();
  if (launch.open_files) {
    // Prepending gives prlimit --nofile=soft:hard -- daemon followed by the daemon's own
    // arguments. For example, soft 64 and hard 128 give --nofile=64:128.
    args.insert(args.begin(), {"--nofile=" + std::to_string(launch.open_files->soft) + ":" +
                                   std::to_string(launch.open_files->hard),
                               "--", program.string()});
    program = "/usr/bin/prlimit";  // which then runs the daemon in its own place
  }
  d.process = std::make_unique<BackgroundProgram>(program, args, env, d.home->path());

  // The startup line is searched for in the stdout file, which lives in HOME.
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
    // A zero-timeout wait only polls. Once the daemon has exited, retrying until the deadline is
    // pointless, so the loop ends and the failure is reported.
    if (d.process->wait_exit(std::chrono::milliseconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "cannot connect to the daemon\nstderr:\n" << d.process->stderr_text();
  return d;
}

}  // namespace kavri::testing
