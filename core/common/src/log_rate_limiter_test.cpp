#include "log_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "logging.h"

namespace kavri::logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock that moves only when the test moves it.
struct ManualClock {
  std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>(steady_clock::now());
  LogRateLimiter::Clock clock() const {
    return [now = now] { return *now; };
  }
};

TEST(LogRateLimiter, AFewLinesPerWindowAndTheNextOneCountsTheRest) {
  ManualClock clock;
  LogRateLimiter limiter(3, 1s, clock.clock());
  testing::LogCapture log("kavri_test::limited", "%l %v");
  auto& out = *logger("kavri_test::limited");
  for (int i = 0; i < 10; ++i) limiter.log(out, spdlog::level::warn, "odd header {}", i);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning odd header 0", "warning odd header 1",
                                                   "warning odd header 2"}));

  // Still the same window just before its end; the next window reports the
  // eight left out on its first line, and only there.
  *clock.now += 999ms;
  limiter.log(out, spdlog::level::warn, "odd header {}", 10);
  *clock.now += 1ms;
  for (int i = 11; i < 13; ++i) limiter.log(out, spdlog::level::warn, "odd header {}", i);
  ASSERT_EQ(log.lines().size(), 5u);
  EXPECT_EQ(log.lines()[3], "warning odd header 11 (8 similar lines not logged)");
  EXPECT_EQ(log.lines()[4], "warning odd header 12");

  // A level the logger filters out neither writes nor uses up the window.
  out.set_level(spdlog::level::warn);
  limiter.log(out, spdlog::level::info, "quiet {}", 1);
  limiter.log(out, spdlog::level::warn, "odd header {}", 13);
  ASSERT_EQ(log.lines().size(), 6u);
  EXPECT_EQ(log.lines()[5], "warning odd header 13");
}

TEST(LogRateLimiter, ConcurrentCallersShareOneWindowExactly) {
  ManualClock clock;
  LogRateLimiter limiter(5, 1s, clock.clock());
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  std::atomic<int> admitted{0};
  std::atomic<std::uint64_t> reported{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          if (auto left_out = limiter.admit()) {
            ++admitted;
            reported += *left_out;
          }
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(reported.load(), 0u);  // the window's first lines came before any was left out
  *clock.now += 1s;
  EXPECT_EQ(limiter.admit(), std::optional<std::uint64_t>(kThreads * kCalls - 5));
  EXPECT_EQ(limiter.admit(), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace kavri::logging
