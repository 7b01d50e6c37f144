/*
 * Tests the state record: the start values a fresh record reports, the timestamps and values of
 * the metric histories, and how an optional device reaches the status proto. It then runs each
 * mark_* transition in turn and checks the snapshot cache: a change yields a new shared proto
 * whose encoding equals a plain serialisation, while earlier snapshots keep their old contents.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::daemon {
namespace {

// The telemetry, camera and audio values come from the demo data copied in by the constructor.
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
  // 1,700,000,000,900 ms floors to 1,700,000,000 s, the newest stamp; the oldest lies 29 steps of
  // 2 s earlier, 58 s before it.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  DaemonSharedState state(now);
  for (const auto* history : {&state.latency_history, &state.bitrate_history, &state.loss_history}) {
    ASSERT_EQ(history->size(), 30u);
    EXPECT_EQ(history->back().timestamp_sec(), 1'700'000'000);
    EXPECT_EQ(history->front().timestamp_sec(), 1'700'000'000 - 58);
  }
  EXPECT_EQ(state.latency_history.back().value(), 40.0);
  // The front is k = 29, and 29 % 5 = 4 gives 44; index 1 is k = 28, giving 43.
  EXPECT_EQ(state.latency_history.front().value(), 44.0);
  EXPECT_EQ(state.latency_history[1].value(), 43.0);
  EXPECT_EQ(state.bitrate_history.back().value(), 6.2);
  // k = 29 gives 29 % 4 = 1, and 6.2 + 1 * -0.1 in doubles is 6.1000000000000005, not 6.1; k = 28
  // gives 0, so 6.2.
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

// Each transition from a connected state with a device and a session: what it
// sets, what it leaves, and that the snapshot (and its encoding) follows.
TEST(DaemonSharedState, TransitionsSetTheirFieldsAndRefreshTheSnapshot) {
  struct Row {
    const char* name;
    std::int32_t from;
    void (*transition)(DaemonSharedState&);
    std::int32_t state;
    std::string message;
    std::string session_id;
    bool device;
    bool paused;
  };
  // Every row starts with a device, session "abc" and message "before". A row that expects those
  // values therefore shows what its transition leaves alone: cancelling outside pairing changes
  // nothing, pairing keeps the device and the session, and resuming from reconnecting keeps state
  // 4 while the message becomes "Streaming live". The reconnecting row spells kReconnectingMessage
  // in UTF-8 bytes.
  const Row rows[] = {
      {"connected", kavri::StateDisconnected, [](DaemonSharedState& s) { s.mark_connected("new-id"); },
       kavri::StateConnected, "Streaming live", "new-id", true, false},
      {"connected again", kavri::StateReconnecting, [](DaemonSharedState& s) { s.mark_connected_again(); },
       kavri::StateConnected, "Streaming live", "abc", true, false},
      {"reconnecting", kavri::StateConnected, [](DaemonSharedState& s) { s.mark_reconnecting(); },
       kavri::StateReconnecting, "Phone disconnected \xC2\xB7 Reconnecting\xE2\x80\xA6", "abc", true, false},
      {"disconnected", kavri::StateReconnecting, [](DaemonSharedState& s) { s.mark_disconnected(); },
       kavri::StateDisconnected, "Disconnected", "", false, false},
      {"pairing", kavri::StateDisconnected, [](DaemonSharedState& s) { s.mark_pairing(); }, kavri::StatePairing,
       "Pairing mode active", "abc", true, false},
      {"pairing cancelled", kavri::StatePairing, [](DaemonSharedState& s) { s.mark_pairing_cancelled(); },
       kavri::StateDisconnected, "Pairing cancelled", "abc", true, false},
      {"cancel outside pairing", kavri::StateConnected, [](DaemonSharedState& s) { s.mark_pairing_cancelled(); },
       kavri::StateConnected, "before", "abc", true, false},
      {"paused", kavri::StateConnected, [](DaemonSharedState& s) { s.mark_paused(true); }, kavri::StateConnected,
       "Video paused", "abc", true, true},
      {"resumed", kavri::StateReconnecting, [](DaemonSharedState& s) { s.mark_paused(false); },
       kavri::StateReconnecting, "Streaming live", "abc", true, false},
  };
  for (const auto& row : rows) {
    DaemonSharedState s;
    kavri::DeviceInfo device;
    device.set_device_name("Pixel 8");
    s.connected_device = device;
    s.connection_state = row.from;
    s.session_id = "abc";
    s.message = "before";
    // The direct writes above need status_changed() so that `before` is built from them and says
    // "before".
    s.status_changed();
    const auto before = s.snapshot();
    row.transition(s);
    EXPECT_EQ(s.connection_state, row.state) << row.name;
    EXPECT_EQ(s.message, row.message) << row.name;
    EXPECT_EQ(s.session_id, row.session_id) << row.name;
    EXPECT_EQ(s.connected_device.has_value(), row.device) << row.name;
    EXPECT_EQ(s.is_paused, row.paused) << row.name;
    const auto after = s.snapshot();
    EXPECT_EQ(after->SerializeAsString(), s.to_status_proto().SerializeAsString()) << row.name;
    // `before` was built ahead of the transition; a rebuild replaces the proto rather than
    // altering it, so it still holds the old message.
    EXPECT_EQ(before->message(), "before") << row.name << ": a published snapshot never changes";
    // Copying the cached buffer and dumping its slices gives the wire bytes, which must equal the
    // snapshot's own serialisation.
    grpc::ByteBuffer encoded = s.encoded_snapshot();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(encoded.Dump(&slices).ok());
    std::string wire;
    for (const auto& slice : slices) wire.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    EXPECT_EQ(wire, after->SerializeAsString()) << row.name;
  }
  // size() counts UTF-8 bytes: 19 for "Phone disconnected ", 2 for U+00B7, 13 for " Reconnecting"
  // and 3 for U+2026.
  EXPECT_EQ(kReconnectingMessage.size(), 37u);
}

TEST(DaemonSharedState, SnapshotIsRebuiltOnlyAfterAChange) {
  DaemonSharedState s;
  const auto first = s.snapshot();
  // With no change in between, the same shared pointer comes back.
  EXPECT_EQ(s.snapshot(), first);
  s.audio.set_channels(2);
  s.status_changed();
  const auto second = s.snapshot();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->audio().channels(), 2);
  // The first snapshot still shows one channel after the write, since the rebuild made a new
  // proto.
  EXPECT_EQ(first->audio().channels(), 1);
}

}  // namespace
}  // namespace kavri::daemon
