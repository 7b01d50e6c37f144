// A value behind its own blocking mutex, shared by pointer between tasks.
// Sections under the lock must be short and must never wait on anything
// (no co_await, no I/O beyond what the owner documents).
#pragma once

#include <mutex>
#include <utility>

namespace kavri {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f(value)` with the mutex held and returns what `f` returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // For callers that must hold the lock across several statements.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Only while holding lock().
  T& locked_value() { return value_; }

 private:
  std::mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace kavri
