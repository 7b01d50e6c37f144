/*
 * Table tests pin the writer's exact JSON text and the settings reader's accepted inputs and exact
 * error messages. Each case names itself in the failure output.
 */
#include "json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavri::proto {
namespace {

TEST(JsonForms, WriterCases) {
  DeviceInfo quoted;
  // Holds an apostrophe, double quotes, a newline and a backslash. Only the last three must be
  // escaped.
  quoted.set_device_name("Bob's \"Pixel\"\nline\\");
  Telemetry nan_latency;
  nan_latency.set_latency_ms(std::nan(""));
  // Needs all 17 significant digits to round-trip, so any shortening would show.
  nan_latency.set_bitrate_mbps(6.3500000000000005);
  nan_latency.set_audio_db_left(-std::numeric_limits<double>::infinity());
  // Equals 2^53 + 1, which no double can hold, so an exact match proves int64 is written as an
  // integer rather than through a double.
  nan_latency.set_frames_received(9007199254740993LL);
  DiagnosticsReport bare;
  bare.set_health_status("Healthy");
  DiagnosticsReport with_points;
  auto* p = with_points.add_latency_history();
  p->set_timestamp_sec(1700000000);
  p->set_value(6.1000000000000005);
  // Makes `stages` present with all defaults, so it prints as an object of zeros while `system`
  // stays null.
  with_points.mutable_stages();
  CommandResponse ok;
  ok.set_success(true);
  ok.set_message("Caf\xc3\xa9 \x01");
  PairingInfo pairing;
  pairing.set_expires_at_unix_sec(-5);
  pairing.add_nearby_devices()->set_ip_address("10.0.0.2");

  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // Expected strings are compared whole, so member order (tag order), separators and number forms
  // are all checked.
  const Case cases[] = {
      {"default device", to_json(DeviceInfo()),
       R"({"device_id":"","device_name":"","platform":"","connection_type":"","paired_at":"","last_seen":"","auto_connect":false,"is_browser_mode":false})"},
      {"escaping", to_json(quoted),
       R"({"device_id":"","device_name":"Bob's \"Pixel\"\nline\\","platform":"","connection_type":"","paired_at":"","last_seen":"","auto_connect":false,"is_browser_mode":false})"},
      {"non-finite and int64", to_json(nan_latency),
       R"({"latency_ms":null,"bitrate_mbps":6.3500000000000005,"packet_loss_pct":0,"phone_battery_pct":0,"thermal_state":"","frames_received":9007199254740993,"frames_dropped":0,"audio_db_left":null,"audio_db_right":0,"fps_current":0})"},
      {"absent nested", to_json(bare),
       R"({"health_status":"Healthy","mode":"","latency_history":[],"bitrate_history":[],"loss_history":[],"stages":null,"system":null})"},
      {"present nested and points", to_json(with_points),
       R"({"health_status":"","mode":"","latency_history":[{"timestamp_sec":1700000000,"value":6.1000000000000005}],"bitrate_history":[],"loss_history":[],"stages":{"camera_exposure_ms":0,"hardware_encode_ms":0,"network_transit_ms":0,"jitter_buffer_ms":0,"hardware_decode_ms":0,"sink_output_ms":0,"total_ms":0},"system":null})"},
      {"utf-8 kept, control escaped", to_json(ok), "{\"success\":true,\"message\":\"Caf\xc3\xa9 \\u0001\"}"},
      {"pairing with nearby", to_json(pairing),
       R"({"pairing_token":"","qr_payload":"","six_digit_code":"","expires_at_unix_sec":-5,"nearby_devices":[{"device_id":"","device_name":"","platform":"","ip_address":"10.0.0.2"}]})"},
      {"empty device list", to_json(google::protobuf::RepeatedPtrField<DeviceInfo>()), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// Holds all twelve keys with valid values; the cases below derive from it by removing or replacing
// one key.
nlohmann::json full_settings() {
  return nlohmann::json::parse(R"({"launch_at_startup":true,"start_minimized_to_tray":false,
    "device_name_broadcast":"Desk","preferred_width":1920,"preferred_height":1080,"preferred_fps":30,
    "decoder_backend":"auto","default_channels":1,"default_quality":"balanced","signaling_port":8443,
    "bind_all_interfaces":true,"usb_mode_enabled":false})");
}

TEST(JsonForms, SettingsReaderCases) {
  auto without = [](std::initializer_list<const char*> keys) {
    auto j = full_settings();
    for (auto k : keys) j.erase(k);
    return j;
  };
  auto with = [](const char* key, nlohmann::json v) {
    auto j = full_settings();
    j[key] = std::move(v);
    return j;
  };
  nlohmann::json array = nlohmann::json::array(
      {true, false, "Desk", 1920, 1080, 30, "auto", 1, "balanced", 8443, true, false});
  nlohmann::json short_array = array;
  short_array.erase(short_array.size() - 1);
  nlohmann::json long_array = array;
  long_array.push_back(1);

  struct Case {
    std::string name;
    nlohmann::json input;
    std::string error;  // empty: accepted
  };
  // An empty error means the input must be accepted; otherwise the message must match exactly.
  const Case cases[] = {
      {"full object", full_settings(), ""},
      {"extra key ignored", with("theme", nlohmann::json::object({{"any", 1}})), ""},
      {"array of twelve", array, ""},
      {"missing signaling_port", without({"signaling_port"}), "missing field `signaling_port`"},
      {"first missing in field order", without({"signaling_port", "preferred_fps"}), "missing field `preferred_fps`"},
      {"fraction", with("signaling_port", 8443.5), "invalid type: floating point `8443.5`, expected i32"},
      {"out of range", with("signaling_port", 4294967296LL), "invalid value: integer `4294967296`, expected i32"},
      {"below range", with("preferred_fps", -2147483649LL), "invalid value: integer `-2147483649`, expected i32"},
      {"string for int", with("signaling_port", "8443"), "invalid type: string \"8443\", expected i32"},
      {"int for bool", with("usb_mode_enabled", 1), "invalid type: integer `1`, expected a boolean"},
      {"null for string", with("decoder_backend", nullptr), "invalid type: null, expected a string"},
      {"short array", short_array, "invalid length 11, expected struct DaemonSettings with 12 elements"},
      {"long array", long_array, "invalid length 13, expected fewer elements in array"},
      {"top-level string", "x", "invalid type: string \"x\", expected struct DaemonSettings"},
      {"top-level null", nullptr, "invalid type: null, expected struct DaemonSettings"},
      {"top-level bool", true, "invalid type: boolean `true`, expected struct DaemonSettings"},
  };
  for (const auto& c : cases) {
    auto result = daemon_settings_from_json(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }

  auto read = daemon_settings_from_json(array);
  ASSERT_TRUE(read.ok());
  auto from_object = daemon_settings_from_json(full_settings());
  // Comparing serialized bytes checks that the array and object forms set every field identically.
  EXPECT_EQ(read->SerializeAsString(), from_object->SerializeAsString());
  EXPECT_EQ(read->signaling_port(), 8443);
  EXPECT_EQ(read->device_name_broadcast(), "Desk");
}

}  // namespace
}  // namespace kavri::proto
