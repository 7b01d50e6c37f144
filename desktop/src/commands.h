// The thirteen page commands: each asks the daemon through the control client
// and, when there is no client or the exchange fails, answers from the
// fallback records of AppState instead. Every body ends in an answer, the
// JSON text of its result; none reports an error of its own.
//
// Every body runs with the AppState's client slot locked by its caller (the
// dispatcher) and is handed the slot's content: the body may fill or replace
// it (get_status and start_pairing only), never empty it. Bodies block on
// the network (at most one connection attempt and two calls each, all within
// kCommandTimeLimit) and so must never run on the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "client.h"
#include "kavri.pb.h"

namespace kavri::desktop {

// The one endpoint that the commands connect to.
inline constexpr std::string_view kDaemonEndpoint = kavri::proto::kDefaultEndpoint;
// A command's whole exchange with the daemon (connection attempt, call and
// the one call more of a connecting command) ends by this long after the body
// started, that is after its caller took the client slot; within it, a
// connection attempt that has not become ready after kConnectTimeLimit
// fails. Past either limit the command answers offline: a daemon that
// accepts and never answers delays each command queued behind another by at
// most kCommandTimeLimit, never forever.
inline constexpr std::chrono::seconds kConnectTimeLimit{2};
inline constexpr std::chrono::seconds kCommandTimeLimit{5};

// The offline pairing offer.
inline constexpr std::string_view kDemonstrationPairingCode = "9QD W3M";
inline constexpr std::string_view kDemonstrationPairingToken = "demo-pair-tok";
// An offer expires this long after it was made.
inline constexpr std::int64_t kPairingOfferLifetimeSec = 120;

// The page's form of a DaemonStatus: the same eight fields, copied one to one.
struct UiStatus {
  std::int32_t state = kavri::StateDisconnected;  // the ConnectionState number
  std::optional<kavri::DeviceInfo> connected_device;
  std::optional<kavri::Telemetry> telemetry;
  std::optional<kavri::CameraState> camera;
  std::optional<kavri::AudioState> audio;
  bool is_paused = false;
  std::string session_id;
  std::string message;

  static UiStatus from_status(const kavri::DaemonStatus& status);
};

// One compact object, members in field order, absent records as null.
std::string to_json(const UiStatus& status);

// The link of the offline pairing offer: the LAN address and the code
// without its spaces, e.g. "kavri://pair?ip=192.0.2.20&port=8443&code=9QDW3M".
std::string offline_pairing_link(std::string_view address, std::string_view code);

// The demonstration diagnostics report for the Unix second `now`.
kavri::DiagnosticsReport demonstration_diagnostics(std::int64_t now);

// Arguments of set_audio; an empty flag was not given.
struct AudioArgs {
  std::int32_t channels = 0;
  std::string quality;
  std::optional<bool> noise_suppression;
  std::optional<bool> echo_cancellation;
};

// Arguments of set_camera; an empty member was not given.
struct CameraArgs {
  std::optional<std::string> facing;
  std::optional<std::string> lens;
  std::optional<bool> torch;
  std::optional<bool> auto_exposure;
  std::optional<bool> noise_reduction;
  std::optional<bool> low_light_boost;
  std::optional<bool> portrait_crop;
};

// Connecting commands: the cached client first; when that fails (or the slot
// is empty), one new connection and one more call.
std::string get_status(const AppState& state, ClientSlot& client);
std::string start_pairing(const AppState& state, ClientSlot& client);

// Cached-client commands: one call through the cached client, if any.
std::string cancel_pairing(const AppState& state, ClientSlot& client);
std::string get_settings(const AppState& state, ClientSlot& client);
std::string update_settings(const AppState& state, ClientSlot& client, const kavri::DaemonSettings& settings);
std::string list_paired_devices(const AppState& state, ClientSlot& client);
std::string forget_device(const AppState& state, ClientSlot& client, const std::string& device_id);
std::string update_device(const AppState& state, ClientSlot& client, const std::string& device_id,
                          std::optional<bool> auto_connect);
std::string set_paused(const AppState& state, ClientSlot& client, bool paused);
std::string set_audio(const AppState& state, ClientSlot& client, const AudioArgs& args);
std::string set_camera(const AppState& state, ClientSlot& client, const CameraArgs& args);
std::string disconnect_session(const AppState& state, ClientSlot& client);
std::string get_diagnostics(const AppState& state, ClientSlot& client);

}  // namespace kavri::desktop
