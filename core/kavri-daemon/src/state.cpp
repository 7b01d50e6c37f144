/*
 * Fills the daemon's state record with its start values and keeps its status snapshot current. The
 * constructor copies the demo values and stamps three fixed metric histories. The mark_* members
 * set the connection state and the message together through enter(), which marks both cached forms
 * stale. snapshot() rebuilds the shared proto on demand, and encoded_snapshot() encodes that
 * snapshot, so a change followed by reads costs at most one build and one encoding.
 */
#include "state.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <stdexcept>

#include "demo_data.h"

namespace kavri::daemon {
namespace {

// 30 points 2 seconds apart span 58 seconds, the newest stamped at creation.
constexpr int kHistoryPoints = 30;
constexpr std::int64_t kHistoryStepSec = 2;

kavri::MetricPoint point(std::int64_t at, double value) {
  kavri::MetricPoint p;
  p.set_timestamp_sec(at);
  p.set_value(value);
  return p;
}

}  // namespace

DaemonSharedState::DaemonSharedState(std::chrono::system_clock::time_point now) {
  camera = demo_camera();
  audio = demo_audio();
  telemetry = demo_telemetry();
  settings = demo_settings();
  system = demo_system();
  stages = demo_stages();

  // floor rounds toward the past even for times before the epoch, where a plain duration cast
  // would round toward zero; 1,700,000,000.9 s becomes 1,700,000,000.
  const std::int64_t now_sec =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Counting k down from 29 to 0 appends the oldest point first. Latency is 40 + k % 5, so the
  // oldest (k = 29) is 44 and the newest is 40. Bitrate is 6.2 less 0.1 for each unit of k % 4, so
  // k = 29 gives about 6.1.
  for (int k = kHistoryPoints - 1; k >= 0; --k) {
    const std::int64_t at = now_sec - kHistoryStepSec * k;
    latency_history.push_back(point(at, 40.0 + (k % 5)));
    bitrate_history.push_back(point(at, 6.2 + (k % 4) * -0.1));
    loss_history.push_back(point(at, 0.1));
  }
}

kavri::DaemonStatus DaemonSharedState::to_status_proto() const {
  kavri::DaemonStatus status;
  status.set_state(static_cast<kavri::ConnectionState>(connection_state));
  // An empty optional leaves the field unset, so has_connected_device() reports false.
  if (connected_device) *status.mutable_connected_device() = *connected_device;
  *status.mutable_telemetry() = telemetry;
  *status.mutable_camera() = camera;
  *status.mutable_audio() = audio;
  status.set_is_paused(is_paused);
  status.set_session_id(session_id);
  status.set_message(message);
  return status;
}

void DaemonSharedState::enter(std::int32_t state, std::string text) {
  connection_state = state;
  message = std::move(text);
  status_changed();
}

void DaemonSharedState::mark_connected(std::string id) {
  session_id = std::move(id);
  enter(kavri::StateConnected, "Streaming live");
}

void DaemonSharedState::mark_connected_again() { enter(kavri::StateConnected, "Streaming live"); }

void DaemonSharedState::mark_reconnecting() { enter(kavri::StateReconnecting, std::string(kReconnectingMessage)); }

void DaemonSharedState::mark_disconnected() {
  connected_device.reset();
  session_id.clear();
  enter(kavri::StateDisconnected, "Disconnected");
}

void DaemonSharedState::mark_pairing() { enter(kavri::StatePairing, "Pairing mode active"); }

void DaemonSharedState::mark_pairing_cancelled() {
  // Outside pairing the state and the message are left as they are, and no change is recorded.
  if (connection_state == kavri::StatePairing) enter(kavri::StateDisconnected, "Pairing cancelled");
}

void DaemonSharedState::mark_paused(bool paused) {
  is_paused = paused;
  // Sets the message without touching connection_state, so resuming while reconnecting reads
  // "Streaming live" in state 4.
  message = paused ? "Video paused" : "Streaming live";
  status_changed();
}

const std::shared_ptr<const kavri::DaemonStatus>& DaemonSharedState::snapshot() const {
  // The old proto is replaced, never altered, so pointers handed out earlier keep the values they
  // were built with.
  if (!snapshot_ || snapshot_stale_) {
    snapshot_ = std::make_shared<const kavri::DaemonStatus>(to_status_proto());
    snapshot_stale_ = false;
  }
  return snapshot_;
}

const grpc::ByteBuffer& DaemonSharedState::encoded_snapshot() const {
  // Goes through snapshot(), which rebuilds first if a change is pending, so the encoding always
  // matches the current snapshot.
  if (encoded_stale_) {
    grpc::ByteBuffer encoded;
    bool own_buffer = false;
    if (!grpc::SerializationTraits<kavri::DaemonStatus>::Serialize(*snapshot(), &encoded, &own_buffer).ok()) {
      // Only a message beyond 2 GiB fails to encode; the fields are bounded far below that.
      throw std::logic_error("status snapshot does not encode");
    }
    // Swapping installs the new encoding into the cached member without copying its slices.
    encoded_.Swap(&encoded);
    encoded_stale_ = false;
  }
  return encoded_;
}

// Uses the constructor's default argument, so the histories end at the time of this call.
SharedState make_shared_state() { return std::make_shared<kavri::Guarded<DaemonSharedState>>(); }

}  // namespace kavri::daemon
