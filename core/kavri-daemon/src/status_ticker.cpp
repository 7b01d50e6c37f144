/*
 * Drives the daemon's periodic status. A coroutine wakes on a steady timer every kTickInterval and
 * first runs the heartbeat step against the session registry. It then takes the shared-state lock
 * once to rewrite four telemetry figures from the tick number and build a snapshot, and publishes
 * that snapshot after the lock is gone. check_heartbeat reads the connection state, drops the lock
 * while it asks the registry, then re-takes it and acts only if the state is unchanged.
 * spawn_status_ticker starts the coroutine detached and sends any exception to
 * report_broken_invariant.
 */
#include "status_ticker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "broken_invariant.h"

namespace kavri::daemon {

void apply_tick_telemetry(DaemonSharedState& state, std::uint64_t n) {
  // Each figure uses its own modulus, so the values repeat with periods 3, 5 and 7. For n = 1, m5
  // is 1 and the latency is 42.0 + (1 - 2) * 0.8 = 41.2.
  const auto m3 = static_cast<double>(n % 3);
  const auto m5 = static_cast<double>(n % 5);
  const auto m7 = static_cast<double>(n % 7);
  // With m5 in 0..4 the lowest latency is 42.0 - 1.6 = 40.4, so these inputs never reach the 35.0
  // floor.
  state.telemetry.set_latency_ms(std::max(42.0 + (m5 - 2.0) * 0.8, 35.0));
  state.telemetry.set_bitrate_mbps(6.2 + (m3 - 1.0) * 0.15);
  state.telemetry.set_audio_db_left(-18.0 + (m7 - 3.0) * 0.5);
  state.telemetry.set_audio_db_right(-19.0 + (m5 - 2.0) * 0.5);
  // Called once, after all four setters, while the caller still holds the lock.
  state.status_changed();
}

void check_heartbeat(const SharedState& state, const kavri::net::SessionManager* sessions) {
  if (!sessions) return;
  // Only the state value is copied out, and the lock is released before the registry is asked.
  const std::int32_t seen = state->with([](DaemonSharedState& s) { return s.connection_state; });
  if (seen != kavri::StateConnected && seen != kavri::StateReconnecting) return;
  // Asked with no state lock held (the registry's locks never nest inside it).
  const auto heartbeat = sessions->active_heartbeat();
  state->with([&](DaemonSharedState& s) {
    // A command may have changed the state since it was read: never undo it.
    if (s.connection_state != seen) return;
    // Connected and silent becomes reconnecting; reconnecting and alive becomes connected. Every
    // other pairing of state and heartbeat leaves the state as it is.
    if (seen == kavri::StateConnected && heartbeat == kavri::net::Heartbeat::kSilent) s.mark_reconnecting();
    if (seen == kavri::StateReconnecting && heartbeat == kavri::net::Heartbeat::kAlive) s.mark_connected_again();
  });
}

boost::asio::awaitable<void> status_ticker(SharedState state, std::shared_ptr<StatusChannel> status_tx,
                                          std::shared_ptr<const kavri::net::SessionManager> sessions) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // next starts at now, so the first wait completes at once. It then advances by a fixed step
  // rather than from the wake-up time, which keeps the cadence from drifting and lets late ticks
  // fire back to back.
  auto next = std::chrono::steady_clock::now();
  std::uint64_t tick_count = 0;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    next += kTickInterval;
    // tick_count starts at 0, so the first tick uses n = 1, as in the header's table.
    const std::uint64_t n = ++tick_count;
    // Runs before the telemetry lock is taken, because check_heartbeat takes and releases the lock
    // on its own.
    check_heartbeat(state, sessions.get());
    StatusChannel::Snapshot snapshot = state->with([n](DaemonSharedState& s) {
      apply_tick_telemetry(s, n);
      return s.snapshot();
    });
    // Publishing happens after the with() call has returned, so it never runs under the state
    // lock.
    status_tx->publish(std::move(snapshot));
  }
}

void spawn_status_ticker(const boost::asio::any_io_executor& executor, SharedState state,
                         std::shared_ptr<StatusChannel> status_tx,
                         std::shared_ptr<const kavri::net::SessionManager> sessions) {
  boost::asio::co_spawn(executor, status_ticker(std::move(state), std::move(status_tx), std::move(sessions)),
                        [](std::exception_ptr error) {
                          // A null exception_ptr means the coroutine returned, which the endless
                          // loop does not do; only a thrown exception is reported.
                          if (error) report_broken_invariant("status ticker", error);
                        });
}

}  // namespace kavri::daemon
