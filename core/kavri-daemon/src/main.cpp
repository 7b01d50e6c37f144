// kavri-daemon: builds the runtime, installs the log output, parses the
// command line and runs the daemon core until it fails.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>
#include <variant>
#include <vector>

#include "daemon_args.h"
#include "logging.h"
#include "run_daemon.h"

namespace {

// One io_context run by a pool of worker threads, one per core.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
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
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
