// A budget for one kind of log line that anyone on the network can cause (a
// refused pairing code, a session pushed out of a full registry, an odd
// header): a few such lines per window are written, the rest only counted,
// and the next line written says how many were left out. Without it every
// request of a flood costs a line, and whoever keeps the log pays in disk.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kavri::logging {

class LogRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What a line caused from outside may cost: five lines a second.
  static constexpr int kOutsideLinesPerWindow = 5;
  static constexpr std::chrono::steady_clock::duration kOutsideWindow = std::chrono::seconds(1);

  // At most `lines_per_window` lines in each window of length `window`; a
  // window opens with the first line asked for after the previous one
  // closed. `clock` gives the time (tests move it by hand).
  explicit LogRateLimiter(int lines_per_window = kOutsideLinesPerWindow,
                          std::chrono::steady_clock::duration window = kOutsideWindow,
                          Clock clock = std::chrono::steady_clock::now);
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether one more line fits in the current window. When it does, the
  // result is the number of lines left out since the last one that fitted
  // (which the line should report); when it does not, the line is counted as
  // left out and the result is empty.
  std::optional<std::uint64_t> admit();

  // Formats and writes the line through `logger` at `level` when it fits,
  // with " (N similar lines not logged)" appended when lines were left out
  // before it. A line the logger's level filters out costs nothing and is
  // not counted. The arguments are formatted only for a line that is written.
  template <typename... Args>
  void log(spdlog::logger& logger, spdlog::level::level_enum level, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!logger.should_log(level)) return;
    const auto left_out = admit();
    if (!left_out) return;
    std::string line = fmt::format(format, std::forward<Args>(args)...);
    if (*left_out > 0) fmt::format_to(std::back_inserter(line), " ({} similar lines not logged)", *left_out);
    logger.log(level, spdlog::string_view_t(line));
  }

 private:
  const int lines_per_window_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  // A leaf lock: held only for the counting, never while a line is written.
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;  // guarded by mutex_
  int lines_in_window_ = 0;                                            // guarded by mutex_
  std::uint64_t left_out_ = 0;                                         // guarded by mutex_
};

}  // namespace kavri::logging
