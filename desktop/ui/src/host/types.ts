// The JSON forms the host answers with. Member names are the host's own
// (lower snake case); records the host may leave out are null.

export const ConnectionState = {
  Disconnected: 0,
  Pairing: 1,
  Connecting: 2,
  Connected: 3,
  Reconnecting: 4,
} as const;

export interface DeviceInfo {
  device_id: string;
  device_name: string;
  platform: string;
  connection_type: string;
  paired_at: string;
  last_seen: string;
  auto_connect: boolean;
  is_browser_mode: boolean;
}

export interface Telemetry {
  latency_ms: number | null;
  bitrate_mbps: number | null;
  packet_loss_pct: number | null;
  phone_battery_pct: number;
  thermal_state: string;
  frames_received: number;
  frames_dropped: number;
  audio_db_left: number | null;
  audio_db_right: number | null;
  fps_current: number | null;
}

export interface CameraState {
  facing: string;
  lens: string;
  torch: boolean;
  width: number;
  height: number;
  target_fps: number;
  auto_exposure: boolean;
  noise_reduction: boolean;
  low_light_boost: boolean;
  portrait_crop: boolean;
}

export interface AudioState {
  channels: number;
  quality: string;
  sample_rate: number;
  bitrate_bps: number;
  noise_suppression: boolean;
  echo_cancellation: boolean;
  stereo_supported: boolean;
}

export interface UiStatus {
  state: number;
  connected_device: DeviceInfo | null;
  telemetry: Telemetry | null;
  camera: CameraState | null;
  audio: AudioState | null;
  is_paused: boolean;
  session_id: string;
  message: string;
}

export interface NearbyDevice {
  device_id: string;
  device_name: string;
  platform: string;
  ip_address: string;
}

export interface PairingInfo {
  pairing_token: string;
  qr_payload: string;
  six_digit_code: string;
  expires_at_unix_sec: number;
  nearby_devices: NearbyDevice[];
}

export interface DaemonSettings {
  launch_at_startup: boolean;
  start_minimized_to_tray: boolean;
  device_name_broadcast: string;
  preferred_width: number;
  preferred_height: number;
  preferred_fps: number;
  decoder_backend: string;
  default_channels: number;
  default_quality: string;
  signaling_port: number;
  bind_all_interfaces: boolean;
  usb_mode_enabled: boolean;
}

export interface CommandResponse {
  success: boolean;
  message: string;
}

export interface MetricPoint {
  timestamp_sec: number;
  value: number | null;
}

export interface StageBreakdown {
  camera_exposure_ms: number | null;
  hardware_encode_ms: number | null;
  network_transit_ms: number | null;
  jitter_buffer_ms: number | null;
  hardware_decode_ms: number | null;
  sink_output_ms: number | null;
  total_ms: number | null;
}

export interface SystemInfo {
  video_sink_type: string;
  audio_sink_type: string;
  video_decoder: string;
  audio_decoder: string;
  uptime_seconds: number;
}

export interface DiagnosticsReport {
  health_status: string;
  mode: string;
  latency_history: MetricPoint[];
  bitrate_history: MetricPoint[];
  loss_history: MetricPoint[];
  stages: StageBreakdown | null;
  system: SystemInfo | null;
}

// A camera change, keyed by the host's argument names; only the keys being
// changed are present.
export interface CameraChange {
  facing?: string;
  lens?: string;
  torch?: boolean;
  autoExposure?: boolean;
  noiseReduction?: boolean;
  lowLightBoost?: boolean;
  portraitCrop?: boolean;
}

export type CommandArgs = Record<string, unknown>;

// The host's script bridge as the window injects it: resolves with the
// command's parsed JSON result or rejects with an error text.
export interface HostBridge {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
}
