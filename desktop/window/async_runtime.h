// The window layer's asynchronous runtime: a pool of worker threads on which
// command bodies run, so that the GTK thread never waits on the network.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <utility>

namespace kavri::window {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned threads) : pool_(threads) {}
  ~AsyncRuntime() { pool_.join(); }
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `task` on a worker thread. Tasks start in the order they were
  // spawned (they may then run side by side).
  void spawn(std::function<void()> task) { boost::asio::post(pool_, std::move(task)); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace kavri::window
