// The status ticker: every 500 ms it checks the active signaling session's
// heartbeat, varies four telemetry figures from its tick counter and publishes
// a snapshot, whether or not anybody listens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "session.h"
#include "state.h"
#include "status_channel.h"

namespace kavri::daemon {

inline constexpr std::chrono::milliseconds kTickInterval{500};

// The figures of tick `n` (1 on the first tick):
//   latency_ms     = max(42.0 + ((n mod 5) - 2) * 0.8, 35.0)   41.2 42.0 42.8 43.6 40.4 ...
//   bitrate_mbps   = 6.2 + ((n mod 3) - 1) * 0.15
//   audio_db_left  = -18.0 + ((n mod 7) - 3) * 0.5
//   audio_db_right = -19.0 + ((n mod 5) - 2) * 0.5
// Only these four telemetry fields change. Call with the mutex held.
void apply_tick_telemetry(DaemonSharedState& state, std::uint64_t n);

// The heartbeat step of one tick. With no state lock held it asks the session
// registry about the active session, then, under the lock and only if the
// state is still what it was when read: connected and silent turns
// reconnecting (DaemonSharedState::mark_reconnecting); reconnecting and heard
// from again (a PATCH or media within the last 2 s) turns connected
// (mark_connected_again). Without a registry nothing changes.
void check_heartbeat(const SharedState& state, const kavri::net::SessionManager* sessions);

// Runs forever: the first tick completes at once, later ones every 500 ms;
// ticks missed while the task was held up are delivered back to back. The
// state lock is held only while the figures are set and the snapshot built;
// the snapshot is published after it is released.
boost::asio::awaitable<void> status_ticker(SharedState state, std::shared_ptr<StatusChannel> status_tx,
                                          std::shared_ptr<const kavri::net::SessionManager> sessions = nullptr);

// Starts status_ticker detached on `executor`. If the task hits a broken
// invariant (an exception), it ends with a report on standard error; the
// rest of the daemon goes on.
void spawn_status_ticker(const boost::asio::any_io_executor& executor, SharedState state,
                         std::shared_ptr<StatusChannel> status_tx,
                         std::shared_ptr<const kavri::net::SessionManager> sessions = nullptr);

}  // namespace kavri::daemon
