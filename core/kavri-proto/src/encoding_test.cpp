// Wire encodings the rest of the system relies on.
#include <gtest/gtest.h>

#include "kavri.pb.h"

namespace kavri {
namespace {

std::string hex(const std::string& bytes) {
  // Each byte becomes two lowercase digits (high nibble first), joined by single spaces; an empty
  // encoding gives "", as the all-default cases expect.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

TEST(Encoding, ExactBytesOfEdgeCases) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected_hex;
  };
  DaemonStatus with_empty_camera;
  with_empty_camera.mutable_camera();
  SetCameraRequest torch_off;
  torch_off.set_torch(false);
  SetAudioRequest audio;
  audio.set_channels(1);
  audio.set_quality("balanced");
  SetAudioRequest audio_ns_off = audio;
  audio_ns_off.set_noise_suppression(false);
  Telemetry battery;
  battery.set_phone_battery_pct(-1);
  UpdateSettingsRequest default_settings;
  default_settings.mutable_settings();
  SetPausedRequest not_paused;
  not_paused.set_paused(false);

  // Contrasts fields with and without presence. A presence field that is set, such as torch=false
  // or an empty camera, is written even at its default value. A plain scalar at its default, such
  // as paused=false, leaves no bytes. A negative int32 is sign-extended to a ten-byte varint.
  const Case cases[] = {
      {"all-default status", DaemonStatus().SerializeAsString(), ""},
      {"present empty camera", with_empty_camera.SerializeAsString(), "22 00"},
      {"torch false", torch_off.SerializeAsString(), "18 00"},
      {"empty camera request", SetCameraRequest().SerializeAsString(), ""},
      {"audio, no switches", audio.SerializeAsString(), "08 01 12 08 62 61 6c 61 6e 63 65 64"},
      {"audio, noise off", audio_ns_off.SerializeAsString(), "08 01 12 08 62 61 6c 61 6e 63 65 64 18 00"},
      {"battery -1", battery.SerializeAsString(), "20 ff ff ff ff ff ff ff ff ff 01"},
      {"default settings", default_settings.SerializeAsString(), "0a 00"},
      {"paused false", not_paused.SerializeAsString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected_hex) << c.name;
}

TEST(Decoding, PresenceAndUnknownValuesSurvive) {
  // State 7 is outside the enumeration and is kept.
  DaemonStatus status;
  ASSERT_TRUE(status.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(status.state(), 7);
  // Re-serializing byte for byte shows the out-of-range enum value was kept as a number, not
  // dropped.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x08\x07", 2));

  UpdateDeviceRequest update;
  update.set_device_id("pix");
  UpdateDeviceRequest read;
  ASSERT_TRUE(read.ParseFromString(update.SerializeAsString()));
  // auto_connect was never set, so it must read back as absent rather than as false.
  EXPECT_FALSE(read.has_auto_connect());

  UpdateSettingsRequest settings;
  ASSERT_TRUE(settings.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_TRUE(settings.has_settings());

  SetCameraRequest camera;
  ASSERT_TRUE(camera.ParseFromString(std::string("\x18\x00", 2)));
  EXPECT_TRUE(camera.has_torch());
  EXPECT_FALSE(camera.torch());
  EXPECT_FALSE(camera.has_facing());
}

TEST(Decoding, SameShapeMessagesReadEachOther) {
  DisconnectRequest disconnect;
  disconnect.set_reason("User requested");
  ForgetDeviceRequest forget;
  // Works only because both messages hold their single string under the same tag number and wire
  // type.
  ASSERT_TRUE(forget.ParseFromString(disconnect.SerializeAsString()));
  EXPECT_EQ(forget.device_id(), "User requested");
  DisconnectRequest back;
  ASSERT_TRUE(back.ParseFromString(forget.SerializeAsString()));
  EXPECT_EQ(back.reason(), "User requested");
}

TEST(Decoding, NestedRecordsMergeAndUnknownFieldsAreSkipped) {
  DeviceInfo first;
  first.set_device_id("a");
  first.set_device_name("first");
  DeviceInfo second;
  second.set_device_name("second");
  DaemonStatus one, two;
  *one.mutable_connected_device() = first;
  *two.mutable_connected_device() = second;
  DaemonStatus merged;
  // Concatenated encodings of one message merge; a singular nested message merges field by field.
  // device_id "a" survives from the first part, and device_name is replaced by "second".
  ASSERT_TRUE(merged.ParseFromString(one.SerializeAsString() + two.SerializeAsString()));
  EXPECT_EQ(merged.connected_device().device_id(), "a");
  EXPECT_EQ(merged.connected_device().device_name(), "second");

  // Tag 20 varint inside AudioState, then channels 2.
  AudioState audio;
  ASSERT_TRUE(audio.ParseFromString(std::string("\xa0\x01\x05\x08\x02", 5)));
  EXPECT_EQ(audio.channels(), 2);

  // Invalid UTF-8 in a nested text fails the whole message.
  DeviceInfo bad;
  bad.set_device_name("\xff");
  DaemonStatus with_bad;
  *with_bad.mutable_connected_device() = bad;
  std::string bytes;
  bad.AppendPartialToString(&bytes);
  // The length prefix is one varint byte, which holds only while the inner encoding is under 128
  // bytes.
  std::string outer = std::string("\x12", 1) + static_cast<char>(bytes.size()) + bytes;
  DaemonStatus parsed;
  EXPECT_FALSE(parsed.ParseFromString(outer));
}

TEST(Decoding, RepeatedElementsKeepOrder) {
  PairingInfo info;
  info.add_nearby_devices()->set_device_id("one");
  info.add_nearby_devices()->set_device_id("two");
  PairingInfo read;
  // A round trip must keep the two elements in insertion order.
  ASSERT_TRUE(read.ParseFromString(info.SerializeAsString()));
  ASSERT_EQ(read.nearby_devices_size(), 2);
  EXPECT_EQ(read.nearby_devices(0).device_id(), "one");
  EXPECT_EQ(read.nearby_devices(1).device_id(), "two");
}

}  // namespace
}  // namespace kavri
