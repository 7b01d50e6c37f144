// The daemon core as one asynchronous operation: it creates every long-lived
// object in a fixed order, starts the background tasks on the caller's
// executor, and then serves the control service until that fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon_args.h"
#include "error.h"
#include "media_activity.h"
#include "paired_device_lock.h"
#include "pairing.h"
#include "pipeline.h"
#include "session.h"
#include "state.h"
#include "status_channel.h"

namespace kavri::daemon {

// The desktop's fingerprint told to phones: a fixed placeholder of the form
// "SHA256:" + 12 upper-case hex digits + "...", 22 characters.
inline constexpr std::string_view kDesktopFingerprint = "SHA256:4B1D7A03C9E2...";

// What the start-up steps create and share. Each step fills in its members;
// every later step and every task it starts may rely on the earlier ones.
struct DaemonCore {
  // The runtime's executor, on which every background task is spawned.
  boost::asio::any_io_executor executor;
  DaemonArgs args;
  // This daemon's claim on the paired-device file, held while run_daemon
  // runs (and so, in kavri-daemon, for the life of the process).
  std::optional<kavri::net::PairedDeviceLock> paired_device_lock;
  // Descriptors the process may hold (the soft limit, once raised); what the
  // signaling server's connection totals are sized from.
  std::uint64_t open_file_limit = 1024;
  SharedState state;
  std::shared_ptr<StatusChannel> status_tx;
  // Shared with the signaling server and the control service.
  std::shared_ptr<kavri::net::PairingManager> pairing_manager;
  // The media path: the pipeline handle (kept for the life of the daemon; its
  // queue senders feed the ingest tasks) and the instant of the latest
  // datagram on either ingest port.
  std::optional<MediaPipeline> pipeline;
  std::shared_ptr<MediaActivity> media_activity;
  // Shared with the signaling server and the status ticker; reads
  // media_activity as a heartbeat of the active session.
  std::shared_ptr<kavri::net::SessionManager> session_manager;
};

// The session-started callback: the signaling server calls it with the state
// lock already held, once after each successful session creation. It marks
// the state connected with the session id and "Streaming live" and publishes
// a snapshot (under that same lock); connected_device is left as it is.
using SessionStartedCallback = std::function<void(DaemonSharedState& locked_state, const std::string& session_id)>;
SessionStartedCallback make_session_started_callback(std::shared_ptr<StatusChannel> status_tx);
void on_session_started(DaemonSharedState& locked_state, const std::string& session_id, StatusChannel& status_tx);

// The session-closed callback: called with the state lock held after each
// DELETE of a signaling session. When the closed id is the state's current
// session and the state is connected or reconnecting, it does what Disconnect
// does (state 0, device cleared, session id emptied, "Disconnected") and
// publishes a snapshot; any other id changes nothing.
using SessionClosedCallback = std::function<void(DaemonSharedState& locked_state, const std::string& session_id)>;
SessionClosedCallback make_session_closed_callback(std::shared_ptr<StatusChannel> status_tx);
void on_session_closed(DaemonSharedState& locked_state, const std::string& session_id, StatusChannel& status_tx);

// Start-up, one named step on DaemonCore each, in this order: log the start
// line; claim the paired-device file (paired_device_lock.h), so that a
// daemon whose file another daemon uses stops before it opens anything
// (with a warning, and without the claim, when no lock can be taken); raise
// the open-file soft limit to the hard limit (a warning when that fails);
// open the sinks (mock sinks when no PipeWire server runs yet, which switch
// to PipeWire's once one appears: awaiting_pipewire.h) and start the media
// pipeline; start the two ingest tasks; create the shared state, then the status channel; apply the
// simulated phone; log the address told to phones (bind_ip) and create the
// pairing manager; create the session registry;
// start the signaling server (its connection totals fitted to the open-file
// limit, see fit_to_open_files), then the announcer; start the status ticker;
// serve the control service.
//
// The control service accepts requests of at most 64 KiB (larger ones fail
// with RESOURCE_EXHAUSTED).
//
// Runs on the caller's executor (a multi-threaded io_context). Completes only
// when another daemon uses the paired-device file ("another daemon uses the
// paired-device file <path>") or when the control service cannot be served
// (the port is taken, no permission; the error names the address and the
// operating system's reason), always with an error. Otherwise serving goes
// on until the process ends.
boost::asio::awaitable<Result<void>> run_daemon(DaemonArgs args);

}  // namespace kavri::daemon
