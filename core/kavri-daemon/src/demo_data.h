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

// The latency per stage: 15, 8, 6, 20, 6 and 5 ms, 60 ms in all.
kavri::StageBreakdown demo_stages();

// PipeWire video and audio sinks behind VA-API and Opus decoders; an uptime
// of 0 (the desktop's offline report gives its own).
kavri::SystemInfo demo_system();

}  // namespace kavri::daemon
