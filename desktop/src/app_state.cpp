/*
 * Builds the desktop's default shared state. The offline fallback status is assembled from the
 * daemon's demo records and marked as a connected, unpaused session, the fallback settings are the
 * demo settings, and the slot and the device list start empty.
 */
#include "app_state.h"

#include "demo_data.h"

namespace kavri::desktop {

// Copies each demo record (phone, telemetry, camera, audio) into its field, then fixes the state,
// pause flag, session id and message.
kavri::DaemonStatus demonstration_status() {
  kavri::DaemonStatus status;
  status.set_state(kavri::StateConnected);
  *status.mutable_connected_device() = daemon::demo_phone();
  *status.mutable_telemetry() = daemon::demo_telemetry();
  *status.mutable_camera() = daemon::demo_camera();
  *status.mutable_audio() = daemon::demo_audio();
  status.set_is_paused(false);
  status.set_session_id("sess-01");
  status.set_message("Connected");
  return status;
}

kavri::DaemonSettings demonstration_settings() { return daemon::demo_settings(); }

// Each member is a separate shared allocation, so every copy of the returned AppState reaches the
// same slot and records.
std::shared_ptr<AppState> AppState::new_with_defaults() {
  auto state = std::make_shared<AppState>();
  state->daemon_client = std::make_shared<FairGuarded<ClientSlot>>();
  state->fallback_status = std::make_shared<Guarded<kavri::DaemonStatus>>(demonstration_status());
  state->fallback_settings = std::make_shared<Guarded<kavri::DaemonSettings>>(demonstration_settings());
  state->fallback_devices = std::make_shared<Guarded<google::protobuf::RepeatedPtrField<kavri::DeviceInfo>>>();
  return state;
}

}  // namespace kavri::desktop
