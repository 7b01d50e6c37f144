/*
 * Admits at most lines_per_window_ lines in each window and counts the lines it refuses. The first
 * line admitted afterwards receives that count and resets it to zero.
 */
#include "log_rate_limiter.h"

namespace kavri::logging {

LogRateLimiter::LogRateLimiter(int lines_per_window, std::chrono::steady_clock::duration window, Clock clock)
    : lines_per_window_(lines_per_window), window_(window), clock_(std::move(clock)) {}

std::optional<std::uint64_t> LogRateLimiter::admit() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // A window begins at the first call after the previous window has run out, not on a fixed grid.
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  if (lines_in_window_ >= lines_per_window_) {
    ++left_out_;
    return std::nullopt;
  }
  ++lines_in_window_;
  // For example, with a limit of 2, a third and a fourth call return nullopt, and the first call
  // of the next window returns 2.
  return std::exchange(left_out_, 0);
}

}  // namespace kavri::logging
