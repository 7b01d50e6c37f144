/*
 * Checks the ticker's figures as a pure function of the tick number, and checks on a real
 * io_context that the first snapshot is published at once and the next one a tick later.
 */
#include "status_ticker.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kavri::daemon {
namespace {

TEST(StatusTicker, TelemetryFollowsTheTickCounter) {
  struct Row {
    std::uint64_t n;
    double latency, bitrate, left, right;
  };
  // Row 5 shows the latency coming back to 40.4 at n mod 5 = 0. Row 7 shows the left channel
  // wrapping to -18.0 - 1.5 = -19.5 at n mod 7 = 0.
  const Row rows[] = {
      {1, 41.2, 6.2, -19.0, -19.5},
      {2, 42.0, 6.2 + 0.15, -18.5, -19.0},
      {3, 42.8, 6.2 - 0.15, -18.0, -18.5},
      {4, 43.6, 6.2, -17.5, -18.0},
      {5, 40.4, 6.2 + 0.15, -17.0, -20.0},
      {7, 42.0, 6.2, -19.5, -19.0},
  };
  for (const auto& r : rows) {
    DaemonSharedState s;
    apply_tick_telemetry(s, r.n);
    EXPECT_DOUBLE_EQ(s.telemetry.latency_ms(), r.latency) << r.n;
    EXPECT_DOUBLE_EQ(s.telemetry.bitrate_mbps(), r.bitrate) << r.n;
    EXPECT_DOUBLE_EQ(s.telemetry.audio_db_left(), r.left) << r.n;
    EXPECT_DOUBLE_EQ(s.telemetry.audio_db_right(), r.right) << r.n;
    EXPECT_EQ(s.telemetry.frames_received(), 1200) << "other figures keep their start values";
  }
  DaemonSharedState s;
  apply_tick_telemetry(s, 2);
  // Exact equality pins the rounding of 6.2 + 0.15 as a double, which EXPECT_DOUBLE_EQ would
  // otherwise tolerate.
  EXPECT_EQ(s.telemetry.bitrate_mbps(), 6.3500000000000005);
}

TEST(StatusTicker, FirstTickPublishesAtOnceThenEveryInterval) {
  boost::asio::io_context io;
  auto state = make_shared_state();
  auto channel = StatusChannel::create();
  auto sub = channel->subscribe({});
  spawn_status_ticker(io.get_executor(), state, channel);
  // run_for returns when the window ends even though the ticker never does; its snapshots wait in
  // the subscription until the loop below drains it.
  io.run_for(std::chrono::milliseconds(2000));
  std::vector<double> latencies;
  while (auto s = sub->next()) latencies.push_back(s->telemetry().latency_ms());
  // Ticks at 0, 500, 1000 and 1500 ms; nothing here asserts on the timing
  // beyond that generous window.
  ASSERT_GE(latencies.size(), 2u);
  // 41.2 and 42.0 are the figures of ticks 1 and 2, so the first item came from the first tick and
  // not a later one.
  EXPECT_DOUBLE_EQ(latencies[0], 41.2);
  EXPECT_DOUBLE_EQ(latencies[1], 42.0);
}

}  // namespace
}  // namespace kavri::daemon
