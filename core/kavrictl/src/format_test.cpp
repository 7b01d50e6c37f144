/*
 * Checks the formatting helpers against exact expected text. One table drives `fixed` and
 * `pad_left` together, and each reply formatter is then fed protobuf messages built field by
 * field. The cases cover rounding ties, negative zero, NaN and infinities, widths narrower than
 * the text, and out-of-range states. They also cover absent submessages and fields that must stay
 * out of the output. The tests share no state, and each builds its own messages.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavri::ctl {
namespace {

TEST(Format, FixedPointPaddingAndStateNames) {
  // A width of 0 never pads, because any text is at least that long, so those rows test `fixed`
  // alone.
  struct Case {
    double value;
    int decimals;
    std::size_t width;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 0.125 and 0.375 are exact in binary and tie, so they round to the even digit: 0.12 and 0.38.
  // -0.04 keeps its sign as "-0.0". -nan still prints "NaN" because `fixed` tests for NaN first.
  const Case cases[] = {
      {12.345, 1, 0, "12.3"},  // stored just below 12.345
      {4.0, 1, 0, "4.0"},
      {0.125, 2, 0, "0.12"},  // exact tie: to the even digit
      {0.375, 2, 0, "0.38"},  // exact tie the other way
      {12.25, 1, 3, "12.2"},  // longer than the width: written whole
      {5.0, 1, 4, " 5.0"},
      {0.0, 1, 3, "0.0"},
      {-42.0, 1, 4, "-42.0"},
      {-7.5, 1, 4, "-7.5"},
      {-0.04, 1, 0, "-0.0"},
      {1e20, 1, 0, "100000000000000000000.0"},  // no grouping, no exponent
      {nan, 1, 4, " NaN"},
      {-nan, 2, 0, "NaN"},
      {inf, 1, 0, "inf"},
      {-inf, 1, 4, "-inf"},
  };
  for (const auto& c : cases) {
    // The value is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(pad_left(fixed(c.value, c.decimals), c.width), c.expected) << c.value;
  }
  EXPECT_EQ(pad_left("7", 2), " 7");
  EXPECT_EQ(pad_left("100", 2), "100");
  EXPECT_EQ(pad_left("", 2), "  ");

  // 0 and the out-of-range 7 and -1 all land on "StateDisconnected", the first through its own
  // enumerator and the others through `default`.
  const std::pair<int, const char*> states[] = {{0, "StateDisconnected"}, {1, "StatePairing"},
                                                {2, "StateConnecting"},   {3, "StateConnected"},
                                                {4, "StateReconnecting"}, {7, "StateDisconnected"},
                                                {-1, "StateDisconnected"}};
  for (const auto& [state, name] : states) EXPECT_EQ(state_name(state), name) << state;
}

TEST(Format, StatusLines) {
  kavri::DaemonStatus status;
  // A number outside the enumeration is stored, so the only line expected is the state line with
  // its fallback name.
  status.set_state(static_cast<kavri::ConnectionState>(7));
  EXPECT_EQ(status_lines(status), std::vector<std::string>{"Connection State: StateDisconnected"});

  status.set_state(kavri::StateConnected);
  status.mutable_connected_device()->set_device_name("Pixel 8");
  status.mutable_connected_device()->set_platform("android");
  auto* t = status.mutable_telemetry();
  t->set_latency_ms(12.345);
  t->set_bitrate_mbps(4.0);
  t->set_packet_loss_pct(0.125);
  t->set_phone_battery_pct(87);
  status.mutable_camera()->set_facing("back");
  status.mutable_camera()->set_lens("wide");
  status.mutable_camera()->set_torch(true);
  status.mutable_audio()->set_channels(2);
  status.mutable_audio()->set_quality("music");
  status.mutable_audio()->set_bitrate_bps(192000);
  // `message` is set but is absent from the expected lines, because `status_lines` never reads it.
  status.set_message("not printed");
  // 12.345 is stored just below its decimal value and prints 12.3. The exact tie 0.125 prints 0.12
  // with two decimals.
  EXPECT_EQ(status_lines(status), (std::vector<std::string>{
                                      "Connection State: StateConnected",
                                      "Connected Device: Pixel 8 (android)",
                                      "Telemetry: Latency: 12.3 ms | Bitrate: 4.0 Mbps | Loss: 0.12% | Battery: 87%",
                                      "Camera: Facing: back | Lens: wide | Torch: true",
                                      "Audio: 2 channels | Quality: music (192000 bps)",
                                  }));
}

TEST(Format, WatchLines) {
  kavri::DaemonStatus status;
  // A default-built status has no telemetry, so no line is produced.
  EXPECT_TRUE(watch_lines(status).empty());
  auto* t = status.mutable_telemetry();
  t->set_latency_ms(5.0);
  t->set_bitrate_mbps(12.25);
  t->set_packet_loss_pct(0.0);
  t->set_phone_battery_pct(7);
  t->set_audio_db_left(-42.0);
  t->set_audio_db_right(-7.5);
  // The state is unset, so it reads as StateDisconnected. 12.25 is an exact tie and becomes
  // "12.2", and battery 7 is padded to " 7".
  EXPECT_EQ(watch_lines(status), std::vector<std::string>{"[StateDisconnected] Latency:  5.0 ms | Bitrate: 12.2 Mbps "
                                                          "| Loss: 0.0% | Battery:  7% | L: -42.0 dB | R: -7.5 dB"});
  t->set_phone_battery_pct(100);
  // 100 is wider than the battery width of 2 and is written whole.
  EXPECT_NE(watch_lines(status).at(0).find("| Battery: 100% |"), std::string::npos);
}

TEST(Format, PairingDevicesForgetAndDiagnostics) {
  kavri::PairingInfo info;
  info.set_six_digit_code("123 456");
  info.set_qr_payload("kavri://pair?x=1");
  // The pairing token is set only to show that `pairing_lines` leaves it out.
  info.set_pairing_token("not printed");
  EXPECT_EQ(pairing_lines(info), (std::vector<std::string>{"=== Pair Your Phone ===", "6-Digit Code: 123 456",
                                                           "QR Payload:   kavri://pair?x=1",
                                                           "Nearby Devices detected: 0"}));
  auto* nearby = info.add_nearby_devices();
  nearby->set_device_name("Phone");
  nearby->set_ip_address("192.168.1.9");
  EXPECT_EQ(pairing_lines(info).back(), " - Phone (IP: 192.168.1.9)");

  kavri::PairedDevicesList list;
  EXPECT_EQ(device_list_lines(list), std::vector<std::string>{"Paired Phones (0 total):"});
  auto* d = list.add_devices();
  // Quotes are not control characters and pass through `shown` unchanged.
  d->set_device_name("My \"Phone\"");
  d->set_device_id("id-1");
  d->set_paired_at("2026-01-01T00:00:00+00:00");
  EXPECT_EQ(device_list_lines(list),
            (std::vector<std::string>{"Paired Phones (1 total):",
                                      " - My \"Phone\" [id-1]: Paired: 2026-01-01T00:00:00+00:00, Auto-connect: false"}));

  kavri::CommandResponse reply;
  reply.set_message("Device not found");
  // `success` is unset, so it reads false and prints "false".
  EXPECT_EQ(forget_lines(reply), std::vector<std::string>{"Result: false (Device not found)"});

  kavri::DiagnosticsReport report;
  report.set_health_status("Healthy");
  report.mutable_system()->set_video_sink_type("mock");
  report.mutable_system()->set_audio_sink_type("mock-audio");
  report.mutable_system()->set_video_decoder("software");
  // Without stages the System block follows the health line directly.
  EXPECT_EQ(diagnostics_lines(report),
            (std::vector<std::string>{"Health: Healthy", "System:", " - Video Sink: mock", " - Audio Sink: mock-audio",
                                      " - Video Decoder: software"}));
  // Clearing the system block leaves a report with stages only. That gives 9 lines: health, the
  // breakdown header and seven stages.
  report.clear_system();
  auto* st = report.mutable_stages();
  st->set_camera_exposure_ms(8.0);
  st->set_total_ms(123.45);
  auto lines = diagnostics_lines(report);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "Latency Breakdown:");
  EXPECT_EQ(lines[2], " - Camera Exposure:      8.0 ms");
  // Stage fields that were never set print as 0.0.
  EXPECT_EQ(lines[3], " - Hardware Encode:      0.0 ms");
  // 123.45 rounds up to "123.5", which is five characters, so it overflows width 4 and fills the
  // column.
  EXPECT_EQ(lines[8], " = Total Glass-to-Glass 123.5 ms");  // 123.45 is stored just above
}

}  // namespace
}  // namespace kavri::ctl
