// The demonstration values: what a fresh daemon's state record starts with,
// the simulated phone of --dev-simulate-connected, and (the same values) the
// offline answers of the desktop when no daemon runs. Kept in one place so
// that the daemon and the desktop cannot drift apart. Each call returns a
// fresh copy.
#pragma once

#include "kavri.pb.h"

namespace kavri::daemon {

// The simulated phone: "Pixel 8" (id "pix-8"), connected over "5 GHz Wi-Fi".
kavri::DeviceInfo demo_phone();

// Rear camera, 1920x1080 at 30 fps.
kavri::CameraState demo_camera();

// Mono, "balanced", 48000 Hz.
kavri::AudioState demo_audio();

// Plausible figures of a healthy stream (42 ms, 6.2 Mbit/s, 30 fps).
kavri::Telemetry demo_telemetry();

// Signaling port 8443, 1920x1080 at 30 fps, broadcast as "Kavri Desktop".
kavri::DaemonSettings demo_settings();

}  // namespace kavri::daemon
