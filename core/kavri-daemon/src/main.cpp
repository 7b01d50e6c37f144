// kavri-daemon: builds the runtime, installs the log output, parses the
// command line and runs the daemon core until it fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

#include "daemon_args.h"
#include "logging.h"
#include "run_daemon.h"
#include "worker_runtime.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<kavri::daemon::WorkerRuntime> runtime;
  try {
    runtime = std::make_unique<kavri::daemon::WorkerRuntime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  kavri::logging::install_log_output();
  auto parsed = kavri::daemon::DaemonArgs::parse(argc, argv);
  if (auto* exit_status = std::get_if<int>(&parsed)) return *exit_status;

  auto args = std::get<kavri::daemon::DaemonArgs>(std::move(parsed));
  auto outcome =
      boost::asio::co_spawn(runtime->io(), kavri::daemon::run_daemon(std::move(args)), boost::asio::use_future);
  kavri::Result<void> result;
  try {
    result = outcome.get();
  } catch (const std::exception& e) {
    // A broken invariant in the main task ends the program.
    std::fprintf(stderr, "kavri-daemon stopped: %s\n", e.what());
    return 1;
  }
  // The core completes only when it has failed.
  std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
  return 1;
}
