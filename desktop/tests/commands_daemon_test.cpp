// The page commands against the real kavri-daemon on the desktop's control
// port 127.0.0.1:50051 (free in the test's own network namespace).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "command_test_support.h"
#include "commands.h"
#include "daemon_launcher.h"
#include "json_forms.h"
#include "qr_readback.h"
#include "wait_until.h"

namespace kavri::desktop {
namespace {

using kavri::desktop::testing::CommandHarness;
using kavri::desktop::testing::response;
using nlohmann::json;

// Two paired-device records keyed by device ID, in the file format the daemon reads; the tests
// expect the listing in key order, so index 1 is pixel-7.
constexpr const char* kTwoPhones = R"({
  "browser-1": {
    "device_id": "browser-1",
    "device_name": "Laptop browser",
    "platform": "Browser",
    "public_key_fingerprint": "FP-1",
    "paired_at": "2026-03-01T12:00:05Z",
    "last_seen": "2026-03-01T12:00:05Z",
    "auto_connect": false,
    "is_browser_mode": true
  },
  "pixel-7": {
    "device_id": "pixel-7",
    "device_name": "Pixel 7",
    "platform": "android",
    "public_key_fingerprint": "FP-2",
    "paired_at": "2026-03-02T08:30:00Z",
    "last_seen": "2026-03-02T08:30:00Z",
    "auto_connect": true,
    "is_browser_mode": false
  }
})";

// Starts a daemon serving gRPC on 50051 with the given paired_devices.json in its home directory;
// the default "{}" means no paired devices.
kavri::testing::RunningDaemon start_desktop_daemon(const char* paired_devices = "{}") {
  kavri::testing::DaemonLaunch launch;
  launch.grpc_port = 50051;
  launch.home_files = {{".config/kavri/paired_devices.json", paired_devices}};
  return kavri::testing::start_daemon(launch);
}

// Keeps only each entry's device_id, in list order, so comparisons ignore the other fields.
json device_ids(const json& devices) {
  json ids = json::array();
  for (const auto& device : devices) ids.push_back(device["device_id"]);
  return ids;
}

TEST(DaemonCommands, EveryCommandAnswersFromTheDaemonOnceConnected) {
  auto d = start_desktop_daemon(kTwoPhones);
  ASSERT_TRUE(d.client);
  CommandHarness harness;

  // Until get_status or start_pairing has connected, the others answer
  // offline although a daemon runs.
  EXPECT_EQ(harness.call("list_paired_devices").text, "[]");
  // The offline answer has its own wording, and the daemon's paused flag stays false: an offline
  // edit does not reach the daemon.
  EXPECT_EQ(harness.result("set_paused", {{"paused", true}}), response(true, "Video paused: true"));
  EXPECT_FALSE(kavri::testing::get_status(d).is_paused());

  // This first get_status connects; its answer must equal the daemon's own status converted for
  // the page. The offline answer says "Connected", so a different message shows the reply came
  // from the daemon.
  const json status = harness.result("get_status");
  EXPECT_EQ(status, json::parse(to_json(UiStatus::from_status(kavri::testing::get_status(d)))));
  EXPECT_NE(status["message"], "Connected");

  // Once connected, the reply wording changes and the daemon's state follows each call.
  EXPECT_EQ(harness.result("set_paused", {{"paused", true}}), response(true, "Video paused state set to true"));
  EXPECT_TRUE(kavri::testing::get_status(d).is_paused());
  EXPECT_EQ(harness.result("set_paused", {{"paused", false}}), response(true, "Video paused state set to false"));
  EXPECT_EQ(harness.result("set_audio", {{"channels", 2}, {"quality", "music"}, {"echoCancellation", false}}),
            response(true, "Audio configuration updated"));
  EXPECT_EQ(harness.result("set_camera", {{"facing", "front"}, {"auto_exposure", false}, {"width", 640}}),
            response(true, "Camera configuration updated"));
  const auto after = kavri::testing::get_status(d);
  EXPECT_EQ(after.audio().channels(), 2);
  EXPECT_EQ(after.audio().quality(), "music");
  EXPECT_FALSE(after.audio().echo_cancellation());
  EXPECT_EQ(after.camera().facing(), "front");
  // The camelCase echoCancellation above takes effect, but auto_exposure and width do not: the
  // daemon keeps auto exposure on and a width of 1920 although 640 was sent.
  EXPECT_TRUE(after.camera().auto_exposure()) << "snake-case key ignored";
  EXPECT_EQ(after.camera().width(), 1920);

  // The daemon's offer, its link drawn as a QR code.
  const json offer = harness.result("start_pairing");
  // A daemon-made offer differs from the fixed offline code; its token is 36 characters and must
  // appear in the link read back from the QR image.
  EXPECT_NE(offer["six_digit_code"], "9QD W3M");
  const std::string token = offer["pairing_token"];
  EXPECT_EQ(token.size(), 36u);
  const auto link = kavri::testing::read_back_qr_svg(offer["qr_payload"]);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rfind("kavri://pair?ip=", 0), 0u) << *link;
  EXPECT_NE(link->find("tok=" + token), std::string::npos) << *link;
  // The offer puts the daemon in the pairing state, and cancel_pairing returns it to disconnected.
  EXPECT_EQ(kavri::testing::get_status(d).state(), kavri::StatePairing);
  EXPECT_EQ(harness.result("cancel_pairing"), response(true, "Pairing cancelled"));
  EXPECT_EQ(kavri::testing::get_status(d).state(), kavri::StateDisconnected);

  // The settings are read, edited and written back whole, then must read back equal.
  json settings = json::parse(harness.call("get_settings").text);
  settings["preferred_fps"] = 60;
  settings["device_name_broadcast"] = "Desk";
  EXPECT_EQ(harness.result("update_settings", {{"settings", settings}}), response(true, "Daemon settings updated"));
  EXPECT_EQ(harness.result("get_settings"), settings);

  EXPECT_EQ(device_ids(harness.result("list_paired_devices")), json::array({"browser-1", "pixel-7"}));
  EXPECT_EQ(harness.result("update_device", {{"deviceId", "pixel-7"}, {"autoConnect", false}}),
            response(true, "Device preferences updated"));
  EXPECT_EQ(harness.result("list_paired_devices")[1]["auto_connect"], false);
  // An unknown device still resolves, with success false.
  EXPECT_EQ(harness.result("forget_device", {{"deviceId", "nobody"}}), response(false, "Device not found"));
  EXPECT_EQ(harness.result("forget_device", {{"deviceId", "browser-1"}}), response(true, "Device forgotten"));
  EXPECT_EQ(device_ids(harness.result("list_paired_devices")), json::array({"pixel-7"}));

  EXPECT_EQ(harness.result("disconnect_session"), response(true, "Session disconnected"));

  const json report = harness.result("get_diagnostics");
  grpc::ClientContext context;
  kavri::DiagnosticsReport direct;
  ASSERT_TRUE(d.client->GetDiagnostics(&context, kavri::GetDiagnosticsRequest(), &direct).ok());
  // The system section must match what the daemon itself reports over gRPC.
  EXPECT_EQ(report["system"], json::parse(kavri::proto::to_json(direct.system())));
  EXPECT_NE(report["system"]["uptime_seconds"], 3600);

  // Nothing the daemon said went into the fallback records: once it has gone,
  // the answers are those the offline edits left.
  d.process->stop();
  json expected = json::parse(to_json(UiStatus::from_status(demonstration_status())));
  expected["is_paused"] = true;
  EXPECT_EQ(harness.result("get_status"), expected);
  EXPECT_EQ(harness.result("get_settings"), json::parse(kavri::proto::to_json(demonstration_settings())));
  EXPECT_EQ(harness.call("list_paired_devices").text, "[]");
}

// Names that the file kept from before pairing bounded them: the list is
// larger than gRPC's default reply limit of 4 MiB and still reaches the page
// whole, not as the offline empty list.
TEST(DaemonCommands, NamesOfAMillionCharactersInTheFileStillList) {
  // Five names of 1,000,000 characters each give at least 5,000,000 bytes, more than the 4,194,304
  // of 4 MiB.
  json file = json::object();
  for (char id = '1'; id <= '5'; ++id) {
    const std::string key = std::string("phone-") + id;
    file[key] = {{"device_id", key},
                 {"device_name", std::string(1'000'000, static_cast<char>('a' + (id - '1')))},
                 {"platform", "android"},
                 {"public_key_fingerprint", "FP"},
                 {"paired_at", "2026-03-01T12:00:05Z"},
                 {"last_seen", "2026-03-01T12:00:05Z"},
                 {"auto_connect", true},
                 {"is_browser_mode", false}};
  }
  const std::string text = file.dump(2);
  auto d = start_desktop_daemon(text.c_str());
  ASSERT_TRUE(d.client);
  CommandHarness harness;
  // Other commands answer offline until get_status has connected.
  ASSERT_NE(harness.result("get_status")["message"], "Connected");

  const json devices = harness.result("list_paired_devices");
  EXPECT_EQ(device_ids(devices), json::array({"phone-1", "phone-2", "phone-3", "phone-4", "phone-5"}));
  // Bounded by the list's size so that a short list cannot be indexed past its end.
  for (std::size_t i = 0; i < devices.size() && i < 5; ++i) {
    EXPECT_TRUE(devices[i]["device_name"] == file[devices[i]["device_id"].get<std::string>()]["device_name"]) << i;
  }
  // Removing the middle entry keeps the others in their order.
  EXPECT_EQ(harness.result("forget_device", {{"deviceId", "phone-3"}}), response(true, "Device forgotten"));
  EXPECT_EQ(device_ids(harness.result("list_paired_devices")),
            json::array({"phone-1", "phone-2", "phone-4", "phone-5"}));
}

TEST(DaemonCommands, TheCachedClientStaysAndReachesANewDaemonOnThePort) {
  // The harness outlives both daemons, so its cached client is reused.
  CommandHarness harness;
  {
    auto first = start_desktop_daemon();
    ASSERT_TRUE(first.client);
    // The first daemon goes away when this block ends.
    ASSERT_NE(harness.result("get_status")["message"], "Connected");
  }
  // The daemon has gone: every command answers offline, get_status too (its
  // cached call and its new connection both fail).
  EXPECT_EQ(harness.result("set_paused", {{"paused", true}}), response(true, "Video paused: true"));
  // Offline, get_status answers with the message "Connected".
  EXPECT_EQ(harness.result("get_status")["message"], "Connected");

  // The second daemon listens on the same port, with two paired devices.
  auto second = start_desktop_daemon(kTwoPhones);
  ASSERT_TRUE(second.client);
  // No get_status from here on: only the cached client can reach the new
  // daemon (the channel reconnects at its own pace, hence the polling).
  json devices;
  // Polls every 50 ms for up to 30 s until the listing shows both devices, and prints the last
  // answer on failure.
  EXPECT_TRUE(kavri::testing::wait_until(
      [&] {
        devices = harness.result("list_paired_devices");
        return devices.size() == 2;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << devices;
  // The daemon's wording shows the cached client reached the new daemon.
  EXPECT_EQ(harness.result("set_paused", {{"paused", true}}), response(true, "Video paused state set to true"));
}

}  // namespace
}  // namespace kavri::desktop
