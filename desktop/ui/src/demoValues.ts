// The demonstration values of the page: what the screens show where the host
// has given nothing, and what the preview host answers with outside the
// desktop program. They are the figures of the desktop program's offline
// answers. Shared objects: copy one before changing it.
import type { AudioState, CameraState, DaemonSettings, StageBreakdown, SystemInfo, Telemetry } from './host/types';

// The phone of the demonstration.
export const demoPhone = { device_name: 'Pixel 8', connection_type: '5 GHz Wi-Fi' };

// Plausible figures of a healthy stream.
export const demoTelemetry = {
  latency_ms: 42,
  bitrate_mbps: 6.2,
  packet_loss_pct: 0.1,
  phone_battery_pct: 78,
  thermal_state: 'Cool',
  frames_received: 1200,
  frames_dropped: 2,
  audio_db_left: -18,
  audio_db_right: -19,
  fps_current: 30,
} satisfies Telemetry;

export const demoCamera = {
  facing: 'rear',
  lens: '1x',
  torch: false,
  width: 1920,
  height: 1080,
  target_fps: 30,
  auto_exposure: true,
  noise_reduction: true,
  low_light_boost: false,
  portrait_crop: false,
} satisfies CameraState;

export const demoAudio = {
  channels: 1,
  quality: 'balanced',
  sample_rate: 48000,
  bitrate_bps: 64000,
  noise_suppression: true,
  echo_cancellation: true,
  stereo_supported: true,
} satisfies AudioState;

export const demoSettings = {
  launch_at_startup: true,
  start_minimized_to_tray: false,
  device_name_broadcast: 'Kavri Desktop',
  preferred_width: 1920,
  preferred_height: 1080,
  preferred_fps: 30,
  decoder_backend: 'auto',
  default_channels: 1,
  default_quality: 'balanced',
  signaling_port: 8443,
  bind_all_interfaces: true,
  usb_mode_enabled: true,
} satisfies DaemonSettings;

// The latency per stage, in milliseconds; the total is the sum of the six.
export const demoStages = {
  camera_exposure_ms: 15,
  hardware_encode_ms: 8,
  network_transit_ms: 6,
  jitter_buffer_ms: 20,
  hardware_decode_ms: 6,
  sink_output_ms: 5,
  total_ms: 60,
} satisfies StageBreakdown;

export const demoSystem = {
  video_sink_type: 'PipeWire Video/Source',
  audio_sink_type: 'PipeWire Audio/Source',
  video_decoder: 'Hardware VA-API (Intel/AMD)',
  audio_decoder: 'Opus 48 kHz (low-latency)',
  uptime_seconds: 3600,
} satisfies SystemInfo;
