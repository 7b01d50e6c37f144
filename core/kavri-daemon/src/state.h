// The daemon's single in-memory state record and its status snapshot.
//
// One instance per daemon core, shared as SharedState: every user takes the
// one mutex of kavri::Guarded for short sections that never wait (copying,
// assigning, building a snapshot, publishing it). Nothing here is saved.
//
// The connection's transitions (connected, reconnecting, disconnected,
// pairing, paused) have one home each: the mark_* members below. The status
// snapshot is built at most once per change, and encoded at most once per
// change that a reader asks about: whoever writes a status field directly
// calls status_changed() before releasing the lock (the mark_* members do so
// themselves), and the next snapshot() or encoded_snapshot() rebuilds.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guarded.h"
#include "kavri.pb.h"

namespace kavri::daemon {

// The message of a connected phone that has gone silent (U+00B7, U+2026).
inline constexpr std::string_view kReconnectingMessage = "Phone disconnected \u00b7 Reconnecting\u2026";

struct DaemonSharedState {
  // Start values throughout; `now` stamps the metric histories (whole seconds
  // since the Unix epoch, rounded down).
  explicit DaemonSharedState(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Written by SetCamera (facing, lens and the five switches only).
  kavri::CameraState camera;
  // Written by SetAudio (channels, quality, bitrate_bps and the two switches).
  kavri::AudioState audio;
  // Written by the ticker (latency, bitrate and the two audio levels only).
  kavri::Telemetry telemetry;
  std::string session_id;
  std::string message = "Ready to connect";
  // Kept only to be handed back; nothing in the daemon acts on it.
  kavri::DaemonSettings settings;
  // 30 points each, oldest first, fixed at creation.
  std::deque<kavri::MetricPoint> latency_history;
  std::deque<kavri::MetricPoint> bitrate_history;
  std::deque<kavri::MetricPoint> loss_history;
  kavri::SystemInfo system;
  std::optional<kavri::DeviceInfo> connected_device;
  kavri::StageBreakdown stages;
  // A ConnectionState value; only ever 0, 1, 3 or 4.
  std::int32_t connection_state = kavri::StateDisconnected;
  bool is_paused = false;

  // A consistent copy of the status fields, built afresh. Call with the mutex
  // held.
  kavri::DaemonStatus to_status_proto() const;

  // Every member below is called with the mutex held.

  // Session `session_id` is streaming: state 3, that session id and
  // "Streaming live"; connected_device is left as it is.
  void mark_connected(std::string session_id);
  // A reconnecting phone is heard from again: state 3 and "Streaming live";
  // the session and the device stay.
  void mark_connected_again();
  // A connected phone has gone silent: state 4 and kReconnectingMessage; the
  // session and the device stay.
  void mark_reconnecting();
  // The session has ended: state 0, device cleared, session id emptied,
  // "Disconnected".
  void mark_disconnected();
  // A pairing offer is open: state 1 and "Pairing mode active".
  void mark_pairing();
  // The offer has ended: from state 1 only, state 0 and "Pairing cancelled";
  // any other state is left as it is.
  void mark_pairing_cancelled();
  // Video paused or resumed: is_paused and "Video paused" or "Streaming live";
  // the connection state is left as it is.
  void mark_paused(bool paused);

  // Records that a status field was written directly, so that the next
  // snapshot is rebuilt.
  void status_changed() { snapshot_stale_ = encoded_stale_ = true; }

  // The status as the fields stand, immutable and shared: rebuilt only after
  // a change, so callers may hold it as long as they like.
  const std::shared_ptr<const kavri::DaemonStatus>& snapshot() const;
  // The same snapshot in its wire encoding (what gRPC would write for it).
  // Copying the buffer shares its bytes: a reply costs no encoding.
  const grpc::ByteBuffer& encoded_snapshot() const;

 private:
  // Sets the connection state and the message, and records the change.
  void enter(std::int32_t state, std::string text);

  mutable bool snapshot_stale_ = true;
  mutable bool encoded_stale_ = true;
  mutable std::shared_ptr<const kavri::DaemonStatus> snapshot_;  // the fields, unless snapshot_stale_
  mutable grpc::ByteBuffer encoded_;                              // snapshot_ encoded, unless encoded_stale_
};

using SharedState = std::shared_ptr<kavri::Guarded<DaemonSharedState>>;

SharedState make_shared_state();

}  // namespace kavri::daemon
