// The page commands with no daemon anywhere (nothing listens on the control
// port in the test's network namespace): the dispatcher, argument refusals,
// the queue order and every offline answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "command_test_support.h"
#include "commands.h"
#include "private_network.h"
#include "qr_readback.h"
#include "test_files.h"
#include "test_lan.h"

namespace kavri::desktop {
namespace {

using kavri::desktop::testing::Answer;
using kavri::desktop::testing::CommandHarness;
using kavri::desktop::testing::RecordingResponder;
using kavri::desktop::testing::response;
using nlohmann::json;

// The exact text that get_status answers on a fresh harness with no daemon.
// AnswerTextsOfAFreshState compares it as text, so its key order is also the order of the answer.
// The edit tests parse it and apply each case's change before they compare.
constexpr const char* kDemonstrationStatus =
    R"({"state":3,"connected_device":{"device_id":"pix-8","device_name":"Pixel 8","platform":"android",)"
    R"("connection_type":"5 GHz Wi-Fi","paired_at":"Today","last_seen":"Just now","auto_connect":true,)"
    R"("is_browser_mode":false},"telemetry":{"latency_ms":42,"bitrate_mbps":6.2,"packet_loss_pct":0.1,)"
    R"("phone_battery_pct":78,"thermal_state":"Cool","frames_received":1200,"frames_dropped":2,)"
    R"("audio_db_left":-18,"audio_db_right":-19,"fps_current":30},"camera":{"facing":"rear","lens":"1x",)"
    R"("torch":false,"width":1920,"height":1080,"target_fps":30,"auto_exposure":true,"noise_reduction":true,)"
    R"("low_light_boost":false,"portrait_crop":false},"audio":{"channels":1,"quality":"balanced",)"
    R"("sample_rate":48000,"bitrate_bps":64000,"noise_suppression":true,"echo_cancellation":true,)"
    R"("stereo_supported":true},"is_paused":false,"session_id":"sess-01","message":"Connected"})";

// The exact settings text get_settings answers before any update_settings. Its twelve fields are
// in the same order that the array form of update_settings fills by position.
constexpr const char* kDemonstrationSettings =
    R"({"launch_at_startup":true,"start_minimized_to_tray":false,"device_name_broadcast":"Kavri Desktop",)"
    R"("preferred_width":1920,"preferred_height":1080,"preferred_fps":30,"decoder_backend":"auto",)"
    R"("default_channels":1,"default_quality":"balanced","signaling_port":8443,"bind_all_interfaces":true,)"
    R"("usb_mode_enabled":true})";

// Differs from the demonstration settings in each of the twelve fields. The extra "theme" key is
// not kept: SettingsAndDeviceEditsShowInLaterReads erases it before comparing. The refusal cases
// remove or retype fields of this object.
json other_settings() {
  return {{"launch_at_startup", false},   {"start_minimized_to_tray", true}, {"device_name_broadcast", "Desk \"2\""},
          {"preferred_width", 1280},      {"preferred_height", 720},         {"preferred_fps", 60},
          {"decoder_backend", "software"}, {"default_channels", 2},          {"default_quality", "music"},
          {"signaling_port", 9000},       {"bind_all_interfaces", false},    {"usb_mode_enabled", false},
          {"theme", "dark"}};
}

// One page call: the command name exactly as the dispatcher matches it, and its argument object.
struct Call {
  const char* command;
  json args;
};

// Each case gets a fresh harness, so no case sees another case's edits. The update_device cases
// show that a null autoConnect is accepted as readily as a boolean.
TEST(OfflineCommands, AnswerTextsOfAFreshState) {
  const std::pair<Call, std::string> cases[] = {
      {{"get_status", json::object()}, kDemonstrationStatus},
      {{"get_settings", json::object()}, kDemonstrationSettings},
      {{"list_paired_devices", json::object()}, "[]"},
      {{"cancel_pairing", json::object()}, R"({"success":true,"message":"Pairing cancelled"})"},
      {{"update_settings", {{"settings", other_settings()}}}, R"({"success":true,"message":"Settings saved"})"},
      {{"forget_device", {{"deviceId", "pix-8"}}}, R"({"success":true,"message":"Device removed"})"},
      {{"update_device", {{"deviceId", "pix-8"}, {"autoConnect", false}}},
       R"({"success":true,"message":"Device preferences updated"})"},
      {{"update_device", {{"deviceId", "pix-8"}, {"autoConnect", nullptr}}},
       R"({"success":true,"message":"Device preferences updated"})"},
      {{"set_paused", {{"paused", true}}}, R"({"success":true,"message":"Video paused: true"})"},
      {{"set_paused", {{"paused", false}}}, R"({"success":true,"message":"Video paused: false"})"},
      {{"set_audio", {{"channels", 2}, {"quality", "music"}}}, R"({"success":true,"message":"Audio updated"})"},
      {{"set_camera", json::object()}, R"({"success":true,"message":"Camera updated"})"},
      {{"disconnect_session", json::object()}, R"({"success":true,"message":"Disconnected"})"},
  };
  for (const auto& [call, expected] : cases) {
    CommandHarness harness;
    // send gives a null responder for a name the dispatcher does not know (see
    // UnknownNamesRunNothing), so the assert catches a misspelt case.
    auto responder = harness.send(call.command, call.args);
    ASSERT_TRUE(responder) << call.command;
    auto answer = responder->wait();
    ASSERT_TRUE(answer) << call.command;
    EXPECT_TRUE(answer->resolved) << call.command;
    EXPECT_EQ(answer->text, expected) << call.command << " " << call.args;
    // Exactly one answer per command: a command that resolved and then also rejected, or answered
    // twice, would fail here.
    EXPECT_EQ(responder->count(), 1u) << call.command;
  }
}

// A sequence of offline calls and how it leaves the status that get_status
// answers, as a change to the demonstration status.
struct EditCase {
  // Printed with failures, to tell the cases apart.
  const char* name;
  // Run in order on one harness, each through call, which waits for its answer.
  std::vector<Call> calls;
  // Applied to a freshly parsed demonstration status to give what get_status should answer after
  // the calls.
  std::function<void(json&)> expected_change;
};

TEST(OfflineCommands, EditsShowInLaterStatusReads) {
  const EditCase cases[] = {
      {"paused", {{"set_paused", {{"paused", true}}}}, [](json& s) { s["is_paused"] = true; }},
      {"paused then resumed", {{"set_paused", {{"paused", true}}}, {"set_paused", {{"paused", false}}}}, [](json&) {}},
      {"audio without flags",
       {{"set_audio", {{"channels", 2}, {"quality", "music"}}}},
       [](json& s) {
         // set_audio writes channels and quality as given. The next case stores 7 channels and an
         // arbitrary quality text.
         s["audio"]["channels"] = 2;
         s["audio"]["quality"] = "music";
       }},
      {"audio with one flag, the other null",
       {{"set_audio", {{"channels", 7}, {"quality", "any text"}, {"noiseSuppression", false},
                       {"echoCancellation", nullptr}}}},
       [](json& s) {
         // The false noiseSuppression is written. The null echoCancellation leaves
         // echo_cancellation at its demonstration value, true.
         s["audio"]["channels"] = 7;
         s["audio"]["quality"] = "any text";
         s["audio"]["noise_suppression"] = false;
       }},
      {"camera, every switch, extra keys ignored",
       {{"set_camera", {{"facing", "front"}, {"lens", "0.5x"}, {"torch", true}, {"autoExposure", false},
                        {"noiseReduction", false}, {"lowLightBoost", true}, {"portraitCrop", true},
                        {"width", 640}, {"targetFps", 5}}}},
       [](json& s) {
         // Only the camelCase switches reach the status. width 640 and targetFps 5 are ignored, so
         // width stays 1920 and target_fps stays 30.
         auto& c = s["camera"];
         c["facing"] = "front";
         c["lens"] = "0.5x";
         c["torch"] = true;
         c["auto_exposure"] = false;
         c["noise_reduction"] = false;
         c["low_light_boost"] = true;
         c["portrait_crop"] = true;
       }},
      {"camera with snake-case keys reads none of them",
       {{"set_camera", {{"auto_exposure", false}, {"noise_reduction", false}, {"low_light_boost", true},
                        {"portrait_crop", true}, {"torch", true}}}},
       [](json& s) { s["camera"]["torch"] = true; }},
      {"camera with null switches", {{"set_camera", {{"torch", nullptr}, {"facing", nullptr}}}}, [](json&) {}},
      {"disconnected twice",
       {{"disconnect_session", json::object()}, {"disconnect_session", json::object()}},
       [](json& s) {
         // The first disconnect sets state 0 and clears the device. The second still resolves and
         // changes nothing more.
         s["state"] = 0;
         s["connected_device"] = nullptr;
       }},
      {"pairing offered", {{"start_pairing", json::object()}}, [](json& s) { s["state"] = 1; }},
      {"pairing offered then cancelled",
       {{"start_pairing", json::object()}, {"cancel_pairing", json::object()}},
       [](json& s) { s["state"] = 0; }},
      {"settings and device commands leave the status alone",
       {{"update_settings", {{"settings", other_settings()}}},
        {"forget_device", {{"deviceId", "pix-8"}}},
        {"update_device", {{"deviceId", "pix-8"}, {"autoConnect", false}}},
        {"get_diagnostics", json::object()}},
       [](json&) {}},
  };
  for (const auto& c : cases) {
    CommandHarness harness;
    for (const auto& call : c.calls) {
      // Every call must resolve, including a repeated disconnect_session and get_diagnostics.
      Answer answer = harness.call(call.command, call.args);
      EXPECT_TRUE(answer.resolved) << c.name << ": " << answer.text;
    }
    // Parsed anew for each case so that one case's change never carries into the next.
    json expected = json::parse(kDemonstrationStatus);
    c.expected_change(expected);
    // Compared as parsed JSON, so key order plays no part here, unlike the text comparisons.
    EXPECT_EQ(harness.result("get_status"), expected) << c.name;
  }
}

TEST(OfflineCommands, SettingsAndDeviceEditsShowInLaterReads) {
  CommandHarness harness;
  ASSERT_EQ(harness.call("update_settings", {{"settings", other_settings()}}).text,
            R"({"success":true,"message":"Settings saved"})");
  // The stored settings are the ones sent minus the unknown "theme" key.
  json expected = other_settings();
  expected.erase("theme");
  EXPECT_EQ(harness.result("get_settings"), expected);

  // The settings may also come as an array in field order.
  json as_array = json::array({true, true, "Array", 1, 2, 3, "hw", 4, "voice", 5, true, true});
  ASSERT_TRUE(harness.call("update_settings", {{"settings", as_array}}).resolved);
  // Compared as text: the array form is written back as a keyed object in field order.
  EXPECT_EQ(harness.call("get_settings").text,
            R"({"launch_at_startup":true,"start_minimized_to_tray":true,"device_name_broadcast":"Array",)"
            R"("preferred_width":1,"preferred_height":2,"preferred_fps":3,"decoder_backend":"hw",)"
            R"("default_channels":4,"default_quality":"voice","signaling_port":5,"bind_all_interfaces":true,)"
            R"("usb_mode_enabled":true})");

  // No command adds a device, so the two device edits find nothing.
  EXPECT_EQ(harness.result("forget_device", {{"deviceId", ""}}), response(true, "Device removed"));
  EXPECT_EQ(harness.result("update_device", {{"deviceId", "x"}}), response(true, "Device preferences updated"));
  // The device list stays empty after both edits.
  EXPECT_EQ(harness.call("list_paired_devices").text, "[]");
}

TEST(OfflineCommands, DemonstrationDiagnostics) {
  CommandHarness harness;
  // Whole seconds since the epoch, the unit of timestamp_sec.
  const auto clock_second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taking the clock before and after the call bounds the newest sample's timestamp between them.
  const auto before = clock_second();
  const Answer answer = harness.call("get_diagnostics");
  const auto after = clock_second();
  ASSERT_TRUE(answer.resolved);
  const json report = json::parse(answer.text);

  EXPECT_EQ(report["health_status"], "Healthy");
  EXPECT_EQ(report["mode"], "Auto");
  const auto& latency = report["latency_history"];
  const auto& bitrate = report["bitrate_history"];
  const auto& loss = report["loss_history"];
  // Each history holds thirty samples; the asserts stop the loop below from indexing past the end.
  ASSERT_EQ(latency.size(), 30u);
  ASSERT_EQ(bitrate.size(), 30u);
  ASSERT_EQ(loss.size(), 30u);
  // The last entry is the newest, so its timestamp is the report's own time.
  const std::int64_t now = latency[29]["timestamp_sec"];
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  for (int k = 0; k < 30; ++k) {
    const int i = 29 - k;  // samples run from i = 29 (oldest) to 0 (newest)
    // Samples are two seconds apart. For k = 0, i = 29 and at = now − 58; for k = 29, i = 0 and at
    // = now.
    const std::int64_t at = now - 2 * i;
    // Latency cycles 42, 43, 44 with i.
    EXPECT_EQ(latency[k], (json{{"timestamp_sec", at}, {"value", 42 + i % 3}})) << k;
    EXPECT_EQ(bitrate[k]["timestamp_sec"], at) << k;
    // For odd i the bitrate is the double written 6.1000000000000005, not 6.1; EXPECT_EQ on
    // doubles needs that exact value.
    EXPECT_EQ(bitrate[k]["value"].get<double>(), i % 2 == 1 ? 6.1000000000000005 : 6.2) << k;
    EXPECT_EQ(loss[k], (json{{"timestamp_sec", at}, {"value", 0.1}})) << k;
  }
  // k = 0 is i = 29, and 29 % 3 = 2, so 42 + 2 = 44.
  EXPECT_EQ(latency[0]["value"], 44);
  // The odd samples' bitrate is written with all its digits.
  EXPECT_NE(answer.text.find(R"({"timestamp_sec":)" + std::to_string(now - 58) + R"(,"value":6.1000000000000005})"),
            std::string::npos);
  // Matched as one substring, so key order and the closing braces count. The stages add up: 15 + 8
  // + 6 + 20 + 6 + 5 = 60 = total_ms.
  EXPECT_NE(answer.text.find(
                R"("stages":{"camera_exposure_ms":15,"hardware_encode_ms":8,"network_transit_ms":6,)"
                R"("jitter_buffer_ms":20,"hardware_decode_ms":6,"sink_output_ms":5,"total_ms":60},)"
                R"("system":{"video_sink_type":"PipeWire Video/Source","audio_sink_type":"PipeWire Audio/Source",)"
                R"js("video_decoder":"Hardware VA-API (Intel/AMD)","audio_decoder":"Opus 48 kHz (low-latency)",)js"
                R"("uptime_seconds":3600}})"),
            std::string::npos)
      << answer.text;
}

TEST(OfflineCommands, PairingOffer) {
  CommandHarness harness;
  // The two clock reads around the call bound the expiry, which is computed from the time of the
  // call.
  const auto before = std::chrono::system_clock::now();
  const json offer = harness.result("start_pairing");
  const auto after = std::chrono::system_clock::now();
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };

  // A fixed code: the offline offer is the same on every run.
  EXPECT_EQ(offer["six_digit_code"], "9QD W3M");
  EXPECT_EQ(offer["pairing_token"].get<std::string>().size(), 13u);
  EXPECT_EQ(offer["nearby_devices"], json::array());
  // The expiry is 120 seconds after the call, in whole seconds, so it lies between before + 120
  // and after + 120.
  EXPECT_GE(offer["expires_at_unix_sec"].get<std::int64_t>(), seconds(before) + 120);
  EXPECT_LE(offer["expires_at_unix_sec"].get<std::int64_t>(), seconds(after) + 120);
  const std::string qr = offer["qr_payload"];
  // rfind at position 0 tests only whether the payload starts with an SVG element.
  EXPECT_EQ(qr.rfind("<svg", 0), 0u);

  // The same offer every time, but for its expiry.
  json again = harness.result("start_pairing");
  // Copying the first expiry leaves every other field to compare. A second start_pairing therefore
  // gives the same token, code, QR and device list.
  again["expires_at_unix_sec"] = offer["expires_at_unix_sec"];
  EXPECT_EQ(again, offer);
}

// The page never fetches the offline offer again: it knows it by its token
// (offerRenewal.ts), which must be the one the offer carries.
TEST(OfflineCommands, ThePageKnowsTheOfflineOfferByItsToken) {
  CommandHarness harness;
  // The token the offer carries must equal the shared constant kDemonstrationPairingToken.
  EXPECT_EQ(harness.result("start_pairing")["pairing_token"], kDemonstrationPairingToken);
  // Reads the page's source from the source tree at KAVRI_SOURCE_DIR, not from the built page.
  const auto page =
      kavri::testing::read_file(std::filesystem::path(KAVRI_SOURCE_DIR) / "desktop/ui/src/offerRenewal.ts");
  ASSERT_TRUE(page.has_value());
  // The exact TypeScript line, quotes and semicolon included, so reformatting that line in
  // offerRenewal.ts fails this test.
  EXPECT_NE(page->find("export const OFFLINE_PAIRING_TOKEN = '" + std::string(kDemonstrationPairingToken) + "';"),
            std::string::npos);
}

// The offline offer's QR image, read back.
std::optional<std::string> offered_link() {
  // A fresh harness for each call, so each link test sees only the network of its own namespace.
  CommandHarness harness;
  const auto offer = harness.result("start_pairing");
  EXPECT_EQ(offer["six_digit_code"], "9QD W3M");
  // Decodes the QR image in the offer's qr_payload back to the link text it encodes.
  return kavri::testing::read_back_qr_svg(offer["qr_payload"].get<std::string>());
}

// The offline offer carries the LAN address, read in a network namespace of
// the test's own making.
TEST(OfflineCommands, TheRoutedInterfacesAddressIsInTheOfflineLink) {
  // A fresh namespace: whatever an earlier test of this process set up is gone.
  ASSERT_EQ(kavri::testing::enter_private_network(), "");
  // A test interface with a routed address and gateway, so the LAN address found is 192.0.2.20.
  const kavri::testing::TestLan lan("kavri-lan0", "192.0.2.20/24", "192.0.2.1");
  ASSERT_EQ(lan.failure(), "");
  // The link carries port 8443 and the offer's code with its space removed.
  EXPECT_EQ(offered_link(), "kavri://pair?ip=192.0.2.20&port=8443&code=9QDW3M");
}

TEST(OfflineCommands, WithOnlyLoopbackTheOfflineLinkCarriesLoopback) {
  // A new namespace with no interface but loopback: the link falls back to 127.0.0.1.
  ASSERT_EQ(kavri::testing::enter_private_network(), "");
  EXPECT_EQ(offered_link(), "kavri://pair?ip=127.0.0.1&port=8443&code=9QDW3M");
}

TEST(Dispatcher, UnknownNamesRunNothing) {
  CommandHarness harness;
  // Names differing by case, a trailing space, a separator, a missing letter or emptiness are all
  // unknown: matching is exact.
  for (const char* name : {"Set_paused", "SET_PAUSED", "set_paused ", "setPaused", "", "set-paused", "set_pause"}) {
    EXPECT_EQ(harness.send(name, {{"paused", true}}), nullptr) << name;
  }
  // None of the unknown sends ran, so the status is still the demonstration one.
  EXPECT_EQ(harness.result("get_status"), json::parse(kDemonstrationStatus));
}

TEST(Dispatcher, ArgumentRefusalsNameKeyAndCommandAndComeBeforeTheQueue) {
  // Each refusal reads "invalid args `key` for command `name`: detail". 1.5 is refused by type,
  // while 4294967296 (2^32) is an integer beyond i32's range and so is refused by value.
  const std::pair<Call, std::string> cases[] = {
      {{"set_paused", {{"paused", "true"}}},
       "invalid args `paused` for command `set_paused`: invalid type: string \"true\", expected a boolean"},
      {{"set_paused", json::object()}, "invalid args `paused` for command `set_paused`: missing required key paused"},
      {{"set_paused", {{"paused", nullptr}}},
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {{"forget_device", {{"device_id", "pix-8"}}},
       "invalid args `deviceId` for command `forget_device`: missing required key deviceId"},
      {{"update_device", {{"device_id", "pix-8"}, {"autoConnect", true}}},
       "invalid args `deviceId` for command `update_device`: missing required key deviceId"},
      {{"update_device", {{"deviceId", "pix-8"}, {"autoConnect", 5}}},
       "invalid args `autoConnect` for command `update_device`: invalid type: integer `5`, expected a boolean"},
      {{"set_audio", {{"quality", "music"}}},
       "invalid args `channels` for command `set_audio`: missing required key channels"},
      {{"set_audio", {{"channels", 1.5}, {"quality", "music"}}},
       "invalid args `channels` for command `set_audio`: invalid type: floating point `1.5`, expected i32"},
      {{"set_audio", {{"channels", 4294967296}, {"quality", "music"}}},
       "invalid args `channels` for command `set_audio`: invalid value: integer `4294967296`, expected i32"},
      {{"set_audio", {{"channels", 1}, {"quality", 3}}},
       "invalid args `quality` for command `set_audio`: invalid type: integer `3`, expected a string"},
      {{"set_audio", {{"channels", 1}, {"quality", "voice"}, {"noiseSuppression", 1}}},
       "invalid args `noiseSuppression` for command `set_audio`: invalid type: integer `1`, expected a boolean"},
      {{"set_camera", {{"torch", "on"}}},
       "invalid args `torch` for command `set_camera`: invalid type: string \"on\", expected a boolean"},
      {{"set_camera", {{"lens", 2}}},
       "invalid args `lens` for command `set_camera`: invalid type: integer `2`, expected a string"},
      {{"update_settings", json::object()},
       "invalid args `settings` for command `update_settings`: missing required key settings"},
      {{"update_settings", {{"settings", [] {
          // With two fields gone, only preferred_fps is named, since it comes before
          // signaling_port in field order.
          json s = other_settings();
          s.erase("signaling_port");
          s.erase("preferred_fps");
          return s;
        }()}}},
       "invalid args `settings` for command `update_settings`: missing field `preferred_fps`"},
      {{"update_settings", {{"settings", [] {
          json s = other_settings();
          // A port given as text is refused, not converted.
          s["signaling_port"] = "8443";
          return s;
        }()}}},
       "invalid args `settings` for command `update_settings`: invalid type: string \"8443\", expected i32"},
      {{"update_settings", {{"settings", json::array({true})}}},
       "invalid args `settings` for command `update_settings`: invalid length 1, expected struct DaemonSettings "
       "with 12 elements"},
  };

  // One harness for all cases, so a refusal that changed anything would show in the final reads.
  CommandHarness harness;
  // The test holds the client queue: an accepted command waits behind it,
  // a refused one is answered regardless.
  auto held = harness.state().daemon_client->take_place();
  held.wait();
  auto queued = harness.send("set_paused", {{"paused", true}});
  ASSERT_TRUE(queued);
  for (const auto& [call, expected] : cases) {
    auto refused = harness.send(call.command, call.args);
    ASSERT_TRUE(refused) << call.command;
    // now gives an answer only if one already came, without waiting. A refusal must come before
    // the queue, so it is already there.
    auto answer = refused->now();
    ASSERT_TRUE(answer) << call.command << " " << call.args << " was not refused at once";
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->text, expected) << call.command << " " << call.args;
  }
  // The accepted pause is still unanswered: the held place blocks it.
  EXPECT_FALSE(queued->now()) << "ran while the queue was held";
  { auto release = std::move(held); }

  // The block above moved the place into a local whose destruction ended the test's turn, since a
  // Place can be moved but not reassigned. Only then can the pause run.
  auto answer = queued->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, R"({"success":true,"message":"Video paused: true"})");
  // Nothing refused changed anything.
  json expected = json::parse(kDemonstrationStatus);
  // Only the queued pause changed the status, and the settings text is untouched.
  expected["is_paused"] = true;
  EXPECT_EQ(harness.result("get_status"), expected);
  EXPECT_EQ(harness.call("get_settings").text, kDemonstrationSettings);
}

// For example, facing_name(3, 9) is "f3-9".
std::string facing_name(int batch, int edit) {
  std::string name = "f";
  name += std::to_string(batch);
  name += '-';
  name += std::to_string(edit);
  return name;
}

TEST(Dispatcher, CommandsTakeEffectInArrivalOrder) {
  // Per the comment below, the queued commands run on eight threads. Order must still hold,
  // because places are granted in the order they were taken.
  CommandHarness harness(8);
  // Everything piles up behind the test's turn, then runs on eight threads.
  std::optional<FairGuarded<ClientSlot>::Place> held(harness.state().daemon_client->take_place());
  held->wait();

  constexpr int kBatches = 10;
  constexpr int kEditsPerBatch = 10;
  std::vector<std::shared_ptr<RecordingResponder>> edits;
  std::vector<std::shared_ptr<RecordingResponder>> reads;
  for (int b = 0; b < kBatches; ++b) {
    for (int k = 0; k < kEditsPerBatch; ++k) {
      edits.push_back(harness.send("set_camera", {{"facing", facing_name(b, k)}}));
      // The pause alternates by overall edit index: an even index pauses, an odd one resumes.
      edits.push_back(harness.send("set_paused", {{"paused", (b * kEditsPerBatch + k) % 2 == 0}}));
    }
    reads.push_back(harness.send("get_status"));
  }
  held.reset();

  for (int b = 0; b < kBatches; ++b) {
    auto answer = reads[b]->wait();
    ASSERT_TRUE(answer && answer->resolved) << b;
    const json status = json::parse(answer->text);
    // Each read sees its own batch's last edit and none from a later batch, for example "f0-9" for
    // batch 0.
    EXPECT_EQ(status["camera"]["facing"], facing_name(b, kEditsPerBatch - 1)) << b;
    // The last edit index of a batch is (b + 1) × 10 − 1, which is always odd, so every read
    // expects is_paused false. For example, b = 0 gives 9.
    EXPECT_EQ(status["is_paused"], ((b + 1) * kEditsPerBatch - 1) % 2 == 0) << b;
  }
  for (auto& edit : edits) {
    auto answer = edit->wait();
    ASSERT_TRUE(answer && answer->resolved);
  }
}

TEST(Dispatcher, TheQueueIsBounded) {
  // Harness size 2; the bound below does not depend on it.
  CommandHarness harness(2);
  std::optional<FairGuarded<ClientSlot>::Place> held(harness.state().daemon_client->take_place());
  held->wait();
  std::vector<std::shared_ptr<RecordingResponder>> queued;
  // The test's held place and these 255 sends make 256 places in the queue.
  for (int i = 0; i < 255; ++i) queued.push_back(harness.send("set_paused", {{"paused", true}}));

  auto refused = harness.send("set_paused", {{"paused", false}});
  // The 257th send is answered at once with the count of commands already waiting.
  ASSERT_TRUE(refused && refused->now());
  EXPECT_FALSE(refused->now()->resolved);
  EXPECT_EQ(refused->now()->text, "command `set_paused` refused: 256 commands are already waiting for the daemon");

  held.reset();
  for (auto& q : queued) ASSERT_TRUE(q->wait());
  json expected = json::parse(kDemonstrationStatus);
  expected["is_paused"] = true;
  // Every queued pause ran, and the refused resume never did.
  EXPECT_EQ(harness.result("get_status"), expected) << "the refused command changed nothing";
}

// A responder whose page has gone: resolving fails.
class GoneResponder final : public kavri::window::Responder {
 public:
  // Throwing here stands in for a page that is gone when the command tries to answer.
  void resolve(std::string) override { throw std::runtime_error("the page has gone"); }
  // Rejections are recorded so that the test can wait for the failure report.
  void reject(std::string message) override { rejection.reject(std::move(message)); }
  RecordingResponder rejection;
};

TEST(Dispatcher, ABrokenCommandIsReportedAndTheOthersGoOn) {
  CommandHarness harness;
  auto gone = std::make_shared<GoneResponder>();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(harness.send_to(gone, "set_paused", {{"paused", true}}));
  auto rejection = gone->rejection.wait();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rejection);
  EXPECT_FALSE(rejection->resolved);
  // The exception from resolve becomes a rejection to the same responder, with the command name
  // and the exception's message.
  EXPECT_EQ(rejection->text, "command `set_paused` stopped: the page has gone");
  EXPECT_EQ(stderr_text, "command `set_paused` stopped: the page has gone\n");

  // The queue moved on; the edit made before the failure stands.
  json expected = json::parse(kDemonstrationStatus);
  // The pause was applied before resolving threw, and it stands; the next command's get_status
  // still runs, so the queue moved on.
  expected["is_paused"] = true;
  EXPECT_EQ(harness.result("get_status"), expected);
}

}  // namespace
}  // namespace kavri::desktop
