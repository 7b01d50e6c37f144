// The daemon's single in-memory state record and its status snapshot.
//
// One instance per daemon core, shared as SharedState: every user takes the
// one mutex of kavri::Guarded for short sections that never wait (copying,
// assigning, building a snapshot, publishing it). Nothing here is saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "guarded.h"
#include "kavri.pb.h"

namespace kavri::daemon {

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

  // A consistent copy of the status fields. Call with the mutex held.
  kavri::DaemonStatus to_status_proto() const;
};

using SharedState = std::shared_ptr<kavri::Guarded<DaemonSharedState>>;

SharedState make_shared_state();

}  // namespace kavri::daemon
