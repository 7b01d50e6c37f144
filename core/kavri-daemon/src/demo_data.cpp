/*
 * Builds the demonstration protobuf records one setter at a time; each function makes a new
 * message and returns it by value, so a caller can change its copy freely. The figures agree with
 * one another: the camera's 1920x1080 at 30 fps matches the settings' preferred size and rate and
 * the telemetry's current fps, and the signaling port 8443 matches the daemon's default WHIP port.
 * Changing one of these means changing its partners here to keep the records consistent.
 */
#include "demo_data.h"

namespace kavri::daemon {

kavri::DeviceInfo demo_phone() {
  kavri::DeviceInfo device;
  device.set_device_id("pix-8");
  device.set_device_name("Pixel 8");
  device.set_platform("android");
  device.set_connection_type("5 GHz Wi-Fi");
  // Paired and last-seen times are display text, not timestamps.
  device.set_paired_at("Today");
  device.set_last_seen("Just now");
  device.set_auto_connect(true);
  device.set_is_browser_mode(false);
  return device;
}

kavri::CameraState demo_camera() {
  kavri::CameraState camera;
  camera.set_facing("rear");
  camera.set_lens("1x");
  camera.set_torch(false);
  camera.set_width(1920);
  camera.set_height(1080);
  camera.set_target_fps(30);
  camera.set_auto_exposure(true);
  camera.set_noise_reduction(true);
  camera.set_low_light_boost(false);
  camera.set_portrait_crop(false);
  return camera;
}

kavri::AudioState demo_audio() {
  kavri::AudioState audio;
  // Mono while stereo_supported is true: the current channel count and the capability are separate
  // fields.
  audio.set_channels(1);
  audio.set_quality("balanced");
  audio.set_sample_rate(48000);
  audio.set_bitrate_bps(64000);
  audio.set_noise_suppression(true);
  audio.set_echo_cancellation(true);
  audio.set_stereo_supported(true);
  return audio;
}

kavri::Telemetry demo_telemetry() {
  kavri::Telemetry telemetry;
  telemetry.set_latency_ms(42.0);
  telemetry.set_bitrate_mbps(6.2);
  telemetry.set_packet_loss_pct(0.1);
  telemetry.set_phone_battery_pct(78);
  telemetry.set_thermal_state("Cool");
  // 2 frames dropped against 1200 received, a small loss in keeping with the 0.1% packet loss
  // above.
  telemetry.set_frames_received(1200);
  telemetry.set_frames_dropped(2);
  telemetry.set_audio_db_left(-18.0);
  telemetry.set_audio_db_right(-19.0);
  telemetry.set_fps_current(30.0);
  return telemetry;
}

kavri::DaemonSettings demo_settings() {
  kavri::DaemonSettings settings;
  settings.set_launch_at_startup(true);
  settings.set_start_minimized_to_tray(false);
  settings.set_device_name_broadcast("Kavri Desktop");
  settings.set_preferred_width(1920);
  settings.set_preferred_height(1080);
  settings.set_preferred_fps(30);
  settings.set_decoder_backend("auto");
  settings.set_default_channels(1);
  settings.set_default_quality("balanced");
  settings.set_signaling_port(8443);
  settings.set_bind_all_interfaces(true);
  settings.set_usb_mode_enabled(true);
  return settings;
}

kavri::StageBreakdown demo_stages() {
  kavri::StageBreakdown stages;
  stages.set_camera_exposure_ms(15.0);
  stages.set_hardware_encode_ms(8.0);
  stages.set_network_transit_ms(6.0);
  stages.set_jitter_buffer_ms(20.0);
  stages.set_hardware_decode_ms(6.0);
  stages.set_sink_output_ms(5.0);
  // total_ms is stored, not summed from the stages above, so a change to any stage needs this
  // figure changed to match (15+8+6+20+6+5 = 60).
  stages.set_total_ms(60.0);
  return stages;
}

kavri::SystemInfo demo_system() {
  kavri::SystemInfo system;
  system.set_video_sink_type("PipeWire Video/Source");
  system.set_audio_sink_type("PipeWire Audio/Source");
  system.set_video_decoder("Hardware VA-API (Intel/AMD)");
  system.set_audio_decoder("Opus 48 kHz (low-latency)");
  system.set_uptime_seconds(0);
  return system;
}

}  // namespace kavri::daemon
