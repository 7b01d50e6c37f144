// Host answers the tests build on.
import type { DaemonSettings, DeviceInfo, UiStatus } from '../host/types';

export function status(state: number, extra: Partial<UiStatus> = {}): UiStatus {
  return {
    state,
    connected_device: null,
    telemetry: {
      latency_ms: 41.6,
      bitrate_mbps: 5.04,
      packet_loss_pct: 0.25,
      phone_battery_pct: 64,
      thermal_state: 'Cool',
      frames_received: 10,
      frames_dropped: 0,
      audio_db_left: -20,
      audio_db_right: -21,
      fps_current: 0,
    },
    camera: {
      facing: 'rear',
      lens: '1x',
      torch: false,
      width: 1280,
      height: 720,
      target_fps: 30,
      auto_exposure: true,
      noise_reduction: false,
      low_light_boost: false,
      portrait_crop: false,
    },
    audio: {
      channels: 1,
      quality: 'music',
      sample_rate: 48000,
      bitrate_bps: 128000,
      noise_suppression: true,
      echo_cancellation: false,
      stereo_supported: true,
    },
    is_paused: false,
    session_id: state === 3 ? 'c5b0b5c2-1f7e-4c2a-9d55-0d7f2b1f3a10' : '',
    message: 'status',
    ...extra,
  };
}

export function device(id: string, extra: Partial<DeviceInfo> = {}): DeviceInfo {
  return {
    device_id: id,
    device_name: `Phone ${id}`,
    platform: 'android',
    connection_type: 'Wi-Fi',
    paired_at: '2026-12-01',
    last_seen: 'Just now',
    auto_connect: true,
    is_browser_mode: false,
    ...extra,
  };
}

export const settings: DaemonSettings = {
  launch_at_startup: true,
  start_minimized_to_tray: false,
  device_name_broadcast: 'Desk',
  preferred_width: 1920,
  preferred_height: 1080,
  preferred_fps: 60,
  decoder_backend: 'software',
  default_channels: 2,
  default_quality: 'voice',
  signaling_port: 9443,
  bind_all_interfaces: false,
  usb_mode_enabled: false,
};
