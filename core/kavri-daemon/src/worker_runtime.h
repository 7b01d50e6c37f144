// The runtime the daemon core runs on, in its own program and embedded in the
// desktop: one io_context run by a pool of worker threads, one per hardware
// thread (at least one), kept busy by a work guard until the runtime is
// destroyed.
//
// The daemon core opens its sinks on a worker during start-up, and the helper
// programs they start end when the worker that started them does
// (piped_child.h): at the latest when the runtime is destroyed, which in
// both programs happens only after the core has ended (kavri-daemon never
// destroys it; the desktop's embedded-daemon thread does once run_daemon has
// returned).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace kavri::daemon {

class WorkerRuntime {
 public:
  // Starts the workers. Throws std::system_error when a thread cannot be
  // started; the workers already running are then stopped and joined first.
  WorkerRuntime();
  // Stops the context (handlers not yet run are dropped) and joins the
  // workers. Must not run on one of the workers.
  ~WorkerRuntime();
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  void stop_and_join();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace kavri::daemon
