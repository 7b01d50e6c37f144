/*
 * Polls `done`, sleeping `interval` between checks, so `done` is always tried at least once, and
 * fails only when a check comes after the deadline.
 */
#include "wait_until.h"

#include <thread>

namespace kavri::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace kavri::testing
