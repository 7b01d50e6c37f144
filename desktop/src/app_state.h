// The desktop's shared state: the cached control client and the offline
// fallback records that the page commands answer from when no daemon does.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>

#include "client.h"
#include "fair_mutex.h"
#include "guarded.h"
#include "kavri.pb.h"

namespace kavri::desktop {

// The client slot: empty until get_status or start_pairing has connected.
using ClientSlot = std::unique_ptr<kavri::proto::KavriDaemonServiceClient>;

// Four shared handles, so that a copy of an AppState (as each running command
// holds) reaches the same records. Lock order: daemon_client first, then at
// most one fallback record, which is held only to copy or edit it, never
// across a network call or any other wait.
struct AppState {
  // Held by a page command for its whole exchange (connection attempt, calls,
  // offline edit), so commands take effect in the order of their arrival.
  std::shared_ptr<FairGuarded<ClientSlot>> daemon_client;
  // Changed only by the commands' offline answers; never by a daemon reply.
  std::shared_ptr<Guarded<kavri::DaemonStatus>> fallback_status;
  std::shared_ptr<Guarded<kavri::DaemonSettings>> fallback_settings;
  std::shared_ptr<Guarded<google::protobuf::RepeatedPtrField<kavri::DeviceInfo>>> fallback_devices;

  // An empty slot, the demonstration status and settings, no devices.
  static std::shared_ptr<AppState> new_with_defaults();
};

// The demonstration status: a Pixel 8 connected over 5 GHz Wi-Fi, streaming.
kavri::DaemonStatus demonstration_status();
// The demonstration settings (signaling port 8443, 1920x1080 at 30 fps).
kavri::DaemonSettings demonstration_settings();

}  // namespace kavri::desktop
