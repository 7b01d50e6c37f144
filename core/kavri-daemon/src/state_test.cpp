#include "state.h"

#include <gtest/gtest.h>

namespace kavri::daemon {
namespace {

TEST(DaemonSharedState, SnapshotAtStartShowsTheStartValues) {
  DaemonSharedState state;
  kavri::DaemonStatus s = state.to_status_proto();
  EXPECT_EQ(s.state(), kavri::StateDisconnected);
  EXPECT_FALSE(s.has_connected_device());
  EXPECT_EQ(s.message(), "Ready to connect");
  EXPECT_EQ(s.session_id(), "");
  EXPECT_FALSE(s.is_paused());
  ASSERT_TRUE(s.has_telemetry());
  EXPECT_EQ(s.telemetry().latency_ms(), 42.0);
  EXPECT_EQ(s.telemetry().bitrate_mbps(), 6.2);
  EXPECT_EQ(s.telemetry().phone_battery_pct(), 78);
  EXPECT_EQ(s.telemetry().thermal_state(), "Cool");
  EXPECT_EQ(s.telemetry().frames_received(), 1200);
  EXPECT_EQ(s.telemetry().frames_dropped(), 2);
  EXPECT_EQ(s.telemetry().audio_db_left(), -18.0);
  EXPECT_EQ(s.telemetry().audio_db_right(), -19.0);
  EXPECT_EQ(s.telemetry().fps_current(), 30.0);
  ASSERT_TRUE(s.has_camera());
  EXPECT_EQ(s.camera().facing(), "rear");
  EXPECT_EQ(s.camera().lens(), "1x");
  EXPECT_EQ(s.camera().width(), 1920);
  EXPECT_EQ(s.camera().height(), 1080);
  EXPECT_EQ(s.camera().target_fps(), 30);
  EXPECT_TRUE(s.camera().auto_exposure());
  EXPECT_TRUE(s.camera().noise_reduction());
  EXPECT_FALSE(s.camera().low_light_boost());
  ASSERT_TRUE(s.has_audio());
  EXPECT_EQ(s.audio().channels(), 1);
  EXPECT_EQ(s.audio().quality(), "balanced");
  EXPECT_EQ(s.audio().sample_rate(), 48000);
  EXPECT_EQ(s.audio().bitrate_bps(), 64000);
  EXPECT_TRUE(s.audio().stereo_supported());
}

TEST(DaemonSharedState, HistoriesCoverTheFiftyEightSecondsBeforeCreation) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  DaemonSharedState state(now);
  for (const auto* history : {&state.latency_history, &state.bitrate_history, &state.loss_history}) {
    ASSERT_EQ(history->size(), 30u);
    EXPECT_EQ(history->back().timestamp_sec(), 1'700'000'000);
    EXPECT_EQ(history->front().timestamp_sec(), 1'700'000'000 - 58);
  }
  EXPECT_EQ(state.latency_history.back().value(), 40.0);
  EXPECT_EQ(state.latency_history.front().value(), 44.0);
  EXPECT_EQ(state.latency_history[1].value(), 43.0);
  EXPECT_EQ(state.bitrate_history.back().value(), 6.2);
  EXPECT_EQ(state.bitrate_history.front().value(), 6.1000000000000005);
  EXPECT_EQ(state.bitrate_history[1].value(), 6.2);
  EXPECT_EQ(state.loss_history.front().value(), 0.1);
}

TEST(DaemonSharedState, SnapshotCarriesTheConnectedDeviceOnlyWhenPresent) {
  DaemonSharedState state;
  kavri::DeviceInfo d;
  d.set_device_name("Pixel 8");
  state.connected_device = d;
  EXPECT_EQ(state.to_status_proto().connected_device().device_name(), "Pixel 8");
  state.connected_device.reset();
  EXPECT_FALSE(state.to_status_proto().has_connected_device());
}

}  // namespace
}  // namespace kavri::daemon
