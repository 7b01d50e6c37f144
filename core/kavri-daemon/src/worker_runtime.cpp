#include "worker_runtime.h"

#include <algorithm>

namespace kavri::daemon {

WorkerRuntime::WorkerRuntime() : work_(io_.get_executor()) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // A joinable thread left in workers_ would end the process when the
    // vector is destroyed.
    stop_and_join();
    throw;
  }
}

WorkerRuntime::~WorkerRuntime() { stop_and_join(); }

void WorkerRuntime::stop_and_join() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

}  // namespace kavri::daemon
