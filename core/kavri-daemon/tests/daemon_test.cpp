// The real kavri-daemon binary on loopback, driven with the generated client.
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon_launcher.h"
#include "free_port.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::DaemonLaunch;
using testing::EnvironmentChanges;
using testing::get_status;
using testing::RunningDaemon;
using testing::start_daemon;


// Runs one unary call with a deadline and expects it to succeed.
template <typename Request, typename Reply, typename Method>
Reply call(RunningDaemon& d, Method method, const Request& request) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  Reply reply;
  // Calls the client method through the member pointer. A failed status records a failure, and the
  // default-constructed reply is returned so the test can continue.
  auto s = ((*d.client).*method)(&ctx, request, &reply);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return reply;
}

// Deduces Request from the argument and takes the method's address. For example, CALL(d,
// GetSettings, kavri::DaemonSettings, req) calls d.client->GetSettings(ctx, req, &reply) with a 5
// s deadline.
#define CALL(d, Method, Reply, request) \
  call<std::decay_t<decltype(request)>, Reply>(d, &kavri::proto::KavriDaemonServiceClient::Method, request)

// A StreamStatus call read item by item, each read bounded by a deadline.
class StatusStream {
 public:
  explicit StatusStream(RunningDaemon& d) {
    // A single deadline covers the whole stream, 15 s from construction; any read after that
    // fails.
    ctx_.set_deadline(std::chrono::system_clock::now() + 15s);
    reader_ = d.client->StreamStatus(&ctx_, kavri::StreamStatusRequest());
  }
  // Cancels the call on destruction, so the stream does not outlive the test's scope.
  ~StatusStream() { ctx_.TryCancel(); }
  kavri::DaemonStatus next() {
    kavri::DaemonStatus s;
    // A failed read records a failure and returns an empty status instead of stopping the test.
    EXPECT_TRUE(reader_->Read(&s)) << "stream ended";
    return s;
  }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<kavri::DaemonStatus>> reader_;
};

// The latency the ticker shows after tick n.
double tick_latency(int n) { return std::max(42.0 + ((n % 5) - 2) * 0.8, 35.0); }
// n mod 5 of a ticker latency, or -1.
int latency_phase(double latency) {
  // Phases 0 to 4 give 40.4, 41.2, 42.0, 42.8 and 43.6. All five differ, so a match identifies n
  // mod 5.
  for (int m = 0; m < 5; ++m) {
    // The 1e-9 tolerance absorbs rounding differences from the daemon's double arithmetic.
    if (std::abs(tick_latency(m) - latency) < 1e-9) return m;
  }
  return -1;
}

TEST(DaemonStart, StatusSettingsAndDiagnosticsShowTheStartValues) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  auto status = get_status(d);
  EXPECT_EQ(status.state(), kavri::StateDisconnected);
  EXPECT_FALSE(status.has_connected_device());
  EXPECT_EQ(status.message(), "Ready to connect");
  EXPECT_EQ(status.session_id(), "");
  EXPECT_FALSE(status.is_paused());
  EXPECT_EQ(status.camera().facing(), "rear");
  EXPECT_EQ(status.camera().width(), 1920);
  EXPECT_EQ(status.audio().quality(), "balanced");
  EXPECT_EQ(status.audio().bitrate_bps(), 64000);
  EXPECT_EQ(status.telemetry().phone_battery_pct(), 78);
  EXPECT_EQ(status.telemetry().thermal_state(), "Cool");
  // GetStatus can land before or after any tick, so the test only checks that the latency is one
  // of the five cycle values.
  EXPECT_NE(latency_phase(status.telemetry().latency_ms()), -1) << "a ticker value or the start value";

  auto settings = CALL(d, GetSettings, kavri::DaemonSettings, kavri::GetSettingsRequest());
  EXPECT_TRUE(settings.launch_at_startup());
  EXPECT_EQ(settings.device_name_broadcast(), "Kavri Desktop");
  EXPECT_EQ(settings.signaling_port(), 8443);
  EXPECT_EQ(settings.decoder_backend(), "auto");
  EXPECT_TRUE(settings.usb_mode_enabled());

  auto diag = CALL(d, GetDiagnostics, kavri::DiagnosticsReport, kavri::GetDiagnosticsRequest());
  EXPECT_EQ(diag.health_status(), "Healthy");
  EXPECT_EQ(diag.mode(), "Auto");
  ASSERT_EQ(diag.latency_history_size(), 30);
  ASSERT_EQ(diag.bitrate_history_size(), 30);
  ASSERT_EQ(diag.loss_history_size(), 30);
  // The history holds 30 samples, from 44.0 at index 0 to 40.0 at index 29.
  EXPECT_EQ(diag.latency_history(29).value(), 40.0);
  EXPECT_EQ(diag.latency_history(0).value(), 44.0);
  // Exact equality pins the double rounding of the stored bitrate.
  EXPECT_EQ(diag.bitrate_history(0).value(), 6.1000000000000005);
  // 58 s across 29 gaps means one sample every 2 s.
  EXPECT_EQ(diag.latency_history(29).timestamp_sec() - diag.latency_history(0).timestamp_sec(), 58);
  EXPECT_EQ(diag.stages().total_ms(), 60.0);
  EXPECT_EQ(diag.stages().jitter_buffer_ms(), 20.0);
  EXPECT_EQ(diag.system().video_decoder(), "Hardware VA-API (Intel/AMD)");
  EXPECT_EQ(diag.system().audio_decoder(), "Opus 48 kHz (low-latency)");
  EXPECT_EQ(diag.system().uptime_seconds(), 0);
}

// The daemon's listeners, an accepted connection and the ingest and
// announcement sockets are all close-on-exec, so programs started from the
// daemon's process (WebKit's helpers in the desktop) never hold its ports.
TEST(DaemonStart, EverySocketIsCloseOnExec) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  // Waits until both UDP ports are taken, so both UDP sockets exist before the descriptors are
  // counted.
  ASSERT_TRUE(testing::wait_until([] { return testing::udp_port_taken(8444) && testing::udp_port_taken(8445); }, 10s));
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in whip{};
  whip.sin_family = AF_INET;
  whip.sin_port = htons(d.whip_port);
  whip.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection held to the WHIP port keeps one accepted socket open in the daemon while its
  // descriptors are inspected.
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&whip), sizeof whip), 0);
  constexpr std::string_view kRequest = "GET /browser HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(held, kRequest.data(), kRequest.size()), static_cast<ssize_t>(kRequest.size()));
  char reply[64];
  // A non-empty read shows that the request was accepted and answered while the test still holds
  // the connection.
  ASSERT_GT(::read(held, reply, sizeof reply), 0);  // accepted and served, still open

  const std::string proc = "/proc/" + std::to_string(d.process->pid());
  int sockets = 0;
  // Each /proc/<pid>/fd entry is a symlink. Sockets resolve to a target that starts with
  // "socket:", and every other descriptor is skipped.
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // fdinfo consists of key/value pairs; the loop skips pairs until the key is "flags:".
    while (info >> key >> flags && key != "flags:") {
    }
    ASSERT_EQ(key, "flags:");
    // fdinfo prints the flags in octal, hence base 8. The bit tested is the one the test treats as
    // close-on-exec.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "descriptor " << entry.path().filename() << " " << target;
    ++sockets;
  }
  // At least five sockets: the listeners, the accepted connection and the two UDP sockets.
  EXPECT_GE(sockets, 5) << "listeners, the accepted connection, ingest and announcement";
  ::close(held);
}

TEST(DaemonStart, LogLinesFollowTheLayoutWithAndWithoutColour) {
  auto plain = start_daemon();
  ASSERT_TRUE(plain.client);
  // The first stdout line must be a UTC timestamp with six fractional digits and a Z, then two
  // spaces, the level, the target and the start message.
  const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"
                        R"(  INFO kavri_daemon: Starting Kavri Daemon v0\.1\.0\.\.\.$)");
  // The first line is the stdout text up to its first newline.
  std::string first = plain.process->stdout_text().substr(0, plain.process->stdout_text().find('\n'));
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  // The listening line must name the control port that start_daemon chose.
  EXPECT_NE(plain.process->stdout_text().find(" INFO kavri_daemon: gRPC IPC server listening on 127.0.0.1:" +
                                              std::to_string(plain.grpc_port) + "\n"),
            std::string::npos);

  // An empty NO_COLOR keeps colours on, also into a file.
  DaemonLaunch colour_on;
  // Setting NO_COLOR to an empty string overrides the NO_COLOR=1 that start_daemon sets.
  colour_on.env = {{"NO_COLOR", ""}};
  auto coloured = start_daemon(colour_on);
  ASSERT_TRUE(coloured.client);
  // Even though stdout is a file, the coloured run must contain the escape sequences around the
  // INFO level.
  EXPECT_NE(coloured.process->stdout_text().find("\x1b[32m INFO\x1b[0m"), std::string::npos)
      << coloured.process->stdout_text();
}

TEST(DaemonStream, TickerLatencyCyclesAndCommandsAddItems) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  StatusStream stream(d);
  std::vector<double> latencies;
  // Five consecutive items are read. The phase of the first one fixes what the other four must be.
  for (int i = 0; i < 5; ++i) latencies.push_back(stream.next().telemetry().latency_ms());
  // Whatever tick the stream started at, it follows 41.2, 42.0, 42.8, 43.6, 40.4.
  int phase = latency_phase(latencies[0]);
  ASSERT_NE(phase, -1) << latencies[0];
  // tick_latency(phase + i) wraps through mod 5. For example, phase 3 expects 42.8, 43.6, 40.4,
  // 41.2 and 42.0.
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(latencies[i], tick_latency(phase + i)) << i;

  auto reply = CALL(d, SetPaused, kavri::CommandResponse, [] {
    kavri::SetPausedRequest r;
    r.set_paused(true);
    return r;
  }());
  EXPECT_EQ(reply.message(), "Video paused state set to true");
  // The command's own snapshot comes between two ticker items: it repeats the
  // telemetry of a neighbouring tick, which ticks never do among themselves.
  std::vector<kavri::DaemonStatus> after;
  // A placeholder holding the last latency already seen lets the first new item be compared with
  // what came before.
  after.push_back(kavri::DaemonStatus());
  after.back().mutable_telemetry()->set_latency_ms(latencies.back());
  for (int i = 0; i < 4; ++i) after.push_back(stream.next());
  bool extra = false;
  for (std::size_t i = 1; i < after.size(); ++i) {
    // Consecutive phases always have different latencies, so two equal neighbours with a paused
    // flag on either side can only come from the command's own snapshot.
    if (after[i].telemetry().latency_ms() == after[i - 1].telemetry().latency_ms() &&
        (after[i].is_paused() || after[i - 1].is_paused())) {
      extra = true;
    }
  }
  EXPECT_TRUE(extra);
  // By the fourth new item the ticker's snapshots carry the paused state and its message.
  EXPECT_TRUE(after.back().is_paused());
  EXPECT_EQ(after.back().message(), "Video paused");
}

TEST(DaemonStream, SubscribersComingAndGoingDuringFastPublishingLeaveTheDaemonServing) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  std::atomic<bool> stop{false};
  // Toggles the paused flag as fast as calls return, so snapshots are published all the time while
  // the watchers come and go.
  std::thread publisher([&] {
    kavri::SetPausedRequest r;
    while (!stop) {
      r.set_paused(!r.paused());
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      kavri::CommandResponse reply;
      (void)d.client->SetPaused(&ctx, r, &reply);
    }
  });
  std::vector<std::thread> watchers;
  std::atomic<int> items{0};
  for (int w = 0; w < 6; ++w) {
    // Six watchers each open six streams in turn, for 36 short-lived subscriptions.
    watchers.emplace_back([&, w] {
      for (int round = 0; round < 6; ++round) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        auto reader = d.client->StreamStatus(&ctx, kavri::StreamStatusRequest());
        kavri::DaemonStatus s;
        // Leave after a varying number of items, some while writes are in flight.
        for (int i = 0; i < (w + round) % 4 + 1 && reader->Read(&s); ++i) ++items;
        ctx.TryCancel();
      }
    });
  }
  for (auto& t : watchers) t.join();
  // The publisher is stopped only after all watchers have finished, so every subscription
  // overlapped with publishing.
  stop = true;
  publisher.join();
  EXPECT_GT(items.load(), 0);
  // An empty result from a zero-timeout wait means the daemon is still running; if it died, its
  // stderr is shown.
  EXPECT_FALSE(d.process->wait_exit(0ms)) << d.process->stderr_text();
  // After all the subscriptions have come and gone, the daemon still answers a unary call and
  // serves a new stream.
  EXPECT_EQ(get_status(d).message().empty(), false);
  StatusStream stream(d);
  EXPECT_TRUE(stream.next().has_telemetry());
}

TEST(DaemonStream, SimulatedPhoneShowsOnTheFirstTick) {
  DaemonLaunch simulated;
  // Starts the daemon with the flag that simulates a connected device.
  simulated.extra_args = {"--dev-simulate-connected"};
  auto d = start_daemon(simulated);
  ASSERT_TRUE(d.client);
  StatusStream stream(d);
  // Both of the first two items show the simulated device and session, so they are present from
  // the first tick on.
  for (int i = 0; i < 2; ++i) {
    auto s = stream.next();
    EXPECT_EQ(s.state(), kavri::StateConnected);
    ASSERT_TRUE(s.has_connected_device());
    EXPECT_EQ(s.connected_device().device_id(), "pix-8");
    EXPECT_EQ(s.connected_device().device_name(), "Pixel 8");
    EXPECT_EQ(s.connected_device().platform(), "android");
    EXPECT_EQ(s.connected_device().connection_type(), "5 GHz Wi-Fi");
    EXPECT_EQ(s.connected_device().paired_at(), "Today");
    EXPECT_EQ(s.connected_device().last_seen(), "Just now");
    EXPECT_TRUE(s.connected_device().auto_connect());
    EXPECT_FALSE(s.connected_device().is_browser_mode());
    EXPECT_EQ(s.session_id(), "sess-dev-001");
    EXPECT_EQ(s.message(), "Connected to Pixel 8");
  }

  // CancelPairing outside pairing changes nothing yet answers and publishes.
  auto cancel = CALL(d, CancelPairing, kavri::CommandResponse, kavri::CancelPairingRequest());
  EXPECT_TRUE(cancel.success());
  EXPECT_EQ(cancel.message(), "Pairing cancelled");
  auto s = get_status(d);
  EXPECT_EQ(s.state(), kavri::StateConnected);
  EXPECT_EQ(s.message(), "Connected to Pixel 8");

  // StartPairing shows pairing but keeps the device and session.
  (void)CALL(d, StartPairing, kavri::PairingInfo, kavri::StartPairingRequest());
  s = get_status(d);
  EXPECT_EQ(s.state(), kavri::StatePairing);
  EXPECT_EQ(s.message(), "Pairing mode active");
  EXPECT_EQ(s.connected_device().device_name(), "Pixel 8");
  EXPECT_EQ(s.session_id(), "sess-dev-001");

  auto disconnect = CALL(d, Disconnect, kavri::CommandResponse, [] {
    kavri::DisconnectRequest r;
    // The reason is sent but plays no part in the reply or the resulting status.
    r.set_reason("ignored");
    return r;
  }());
  EXPECT_TRUE(disconnect.success());
  EXPECT_EQ(disconnect.message(), "Session disconnected");
  s = get_status(d);
  EXPECT_EQ(s.state(), kavri::StateDisconnected);
  EXPECT_FALSE(s.has_connected_device());
  EXPECT_EQ(s.session_id(), "");
  EXPECT_EQ(s.message(), "Disconnected");
}

TEST(DaemonMethods, SetAudioStoresChannelsQualityAndTheBitRate) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  struct Case {
    int channels;
    const char* quality;
    int bitrate;
  };
  // Expected bit rates depend on the channel count and the exact quality text. For two channels,
  // music gives 192000, but Music with a capital gives 96000, the same as balanced. An empty
  // quality with 3 channels gives 64000, and voice with 0 or -1 channels gives 32000.
  const Case cases[] = {{2, "music", 192000}, {2, "Music", 96000}, {0, "voice", 32000},   {2, "voice", 48000},
                        {1, "music", 128000}, {2, "balanced", 96000}, {3, "", 64000}, {-1, "voice", 32000}};
  for (const auto& c : cases) {
    kavri::SetAudioRequest r;
    r.set_channels(c.channels);
    r.set_quality(c.quality);
    auto reply = CALL(d, SetAudio, kavri::CommandResponse, r);
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "Audio configuration updated");
    auto audio = get_status(d).audio();
    EXPECT_EQ(audio.bitrate_bps(), c.bitrate) << c.channels << " " << c.quality;
    // Channel counts are stored exactly as sent, 0 and -1 included, and so is the quality text.
    EXPECT_EQ(audio.channels(), c.channels);
    EXPECT_EQ(audio.quality(), c.quality);
    EXPECT_EQ(audio.sample_rate(), 48000);
    EXPECT_TRUE(audio.stereo_supported());
    // The request never sets the two switches, so their start value, on, must survive every call.
    EXPECT_TRUE(audio.noise_suppression()) << "absent switches are left alone";
    EXPECT_TRUE(audio.echo_cancellation()) << "absent switches are left alone";
  }
  kavri::SetAudioRequest r;
  r.set_channels(1);
  r.set_quality("voice");
  r.set_noise_suppression(false);
  r.set_echo_cancellation(false);
  (void)CALL(d, SetAudio, kavri::CommandResponse, r);
  auto audio = get_status(d).audio();
  EXPECT_FALSE(audio.noise_suppression());
  EXPECT_FALSE(audio.echo_cancellation());
  // Switched off, an absent switch stays off too (it is not reset to its start value).
  r.clear_noise_suppression();
  r.clear_echo_cancellation();
  (void)CALL(d, SetAudio, kavri::CommandResponse, r);
  audio = get_status(d).audio();
  EXPECT_FALSE(audio.noise_suppression());
  EXPECT_FALSE(audio.echo_cancellation());
}

TEST(DaemonMethods, SetCameraChangesOnlyThePresentFields) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  kavri::SetCameraRequest torch;
  torch.set_torch(true);
  // A request with only torch set must leave the facing, lens and auto exposure at their start
  // values.
  auto reply = CALL(d, SetCamera, kavri::CommandResponse, torch);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Camera configuration updated");
  auto camera = get_status(d).camera();
  EXPECT_TRUE(camera.torch());
  EXPECT_EQ(camera.facing(), "rear");
  EXPECT_EQ(camera.lens(), "1x");
  EXPECT_TRUE(camera.auto_exposure());

  kavri::SetCameraRequest all;
  all.set_facing("front");
  all.set_lens("0.5x");
  all.set_width(1280);
  all.set_height(720);
  all.set_target_fps(60);
  all.set_auto_exposure(false);
  all.set_noise_reduction(false);
  all.set_low_light_boost(true);
  all.set_portrait_crop(true);
  (void)CALL(d, SetCamera, kavri::CommandResponse, all);
  camera = get_status(d).camera();
  EXPECT_EQ(camera.facing(), "front");
  EXPECT_EQ(camera.lens(), "0.5x");
  // The width, height and frame rate that were asked for are ignored; the start values 1920 by
  // 1080 at 30 fps remain.
  EXPECT_EQ(camera.width(), 1920) << "size and frame rate are not the caller's";
  EXPECT_EQ(camera.height(), 1080);
  EXPECT_EQ(camera.target_fps(), 30);
  EXPECT_FALSE(camera.auto_exposure());
  EXPECT_FALSE(camera.noise_reduction());
  EXPECT_TRUE(camera.low_light_boost());
  EXPECT_TRUE(camera.portrait_crop());
  // Torch was not in the second request, so the value from the first call holds.
  EXPECT_TRUE(camera.torch());
}

TEST(DaemonMethods, SetPausedSetsTheFlagAndMessage) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  for (bool paused : {true, false}) {
    kavri::SetPausedRequest r;
    r.set_paused(paused);
    auto reply = CALL(d, SetPaused, kavri::CommandResponse, r);
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), std::string("Video paused state set to ") + (paused ? "true" : "false"));
    auto s = get_status(d);
    EXPECT_EQ(s.is_paused(), paused);
    EXPECT_EQ(s.message(), paused ? "Video paused" : "Streaming live");
    // Pausing and resuming change only the flag and the message; the state stays disconnected.
    EXPECT_EQ(s.state(), kavri::StateDisconnected) << "the connection state is left alone";
  }
}

TEST(DaemonMethods, UpdateSettingsWithAndWithoutSettings) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  kavri::UpdateSettingsRequest with;
  auto* s = with.mutable_settings();
  s->set_signaling_port(9000);
  s->set_device_name_broadcast("Studio");
  s->set_default_quality("music");
  auto reply = CALL(d, UpdateSettings, kavri::CommandResponse, with);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Daemon settings updated");
  auto settings = CALL(d, GetSettings, kavri::DaemonSettings, kavri::GetSettingsRequest());
  EXPECT_EQ(settings.signaling_port(), 9000);
  EXPECT_EQ(settings.device_name_broadcast(), "Studio");
  // The settings message replaces the stored one as a whole, so a field left unset, such as
  // launch_at_startup, reads as false.
  EXPECT_FALSE(settings.launch_at_startup()) << "replaced whole";

  // A request without settings succeeds but changes nothing: port 9000 and quality music remain.
  reply = CALL(d, UpdateSettings, kavri::CommandResponse, kavri::UpdateSettingsRequest());
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Daemon settings updated");
  settings = CALL(d, GetSettings, kavri::DaemonSettings, kavri::GetSettingsRequest());
  EXPECT_EQ(settings.signaling_port(), 9000);
  EXPECT_EQ(settings.default_quality(), "music");
}

TEST(DaemonPairing, StartPairingOffersACodeAndCancelPairingEndsPairing) {
  DaemonLaunch launch;
  // The bind address given here must appear as the ip in the QR payload.
  launch.extra_args = {"--bind-ip", "192.168.1.20"};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  const auto before = std::chrono::system_clock::now();
  auto first = CALL(d, StartPairing, kavri::PairingInfo, kavri::StartPairingRequest());
  // Whole seconds since the epoch, taken before the call, give a lower bound for the expiry time.
  const auto now_sec = std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count();
  // The token must match the pattern of a version-4 UUID in lowercase hex.
  EXPECT_TRUE(std::regex_match(first.pairing_token(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first.pairing_token();
  EXPECT_TRUE(std::regex_match(first.six_digit_code(), std::regex("[2-9A-HJ-NP-Z]{3} [2-9A-HJ-NP-Z]{3}")))
      << first.six_digit_code();
  std::string code = first.six_digit_code();
  // The QR payload carries the code without its space; for example, "ABC DEF" becomes "ABCDEF".
  code.erase(3, 1);
  EXPECT_EQ(first.qr_payload(), "kavri://pair?ip=192.168.1.20&port=" + std::to_string(d.whip_port) +
                                    "&fp=SHA256:4B1D7A03C9E2...&tok=" + first.pairing_token() + "&code=" + code);
  // The offer is valid for about 120 s: at least 119 s after the earlier timestamp, and at most
  // 125 s to allow for a slow call.
  EXPECT_GE(first.expires_at_unix_sec(), now_sec + 119);
  EXPECT_LE(first.expires_at_unix_sec(), now_sec + 125);
  EXPECT_EQ(first.nearby_devices_size(), 0);
  auto s = get_status(d);
  EXPECT_EQ(s.state(), kavri::StatePairing);
  EXPECT_EQ(s.message(), "Pairing mode active");

  auto second = CALL(d, StartPairing, kavri::PairingInfo, kavri::StartPairingRequest());
  // Each offer gets a fresh token.
  EXPECT_NE(second.pairing_token(), first.pairing_token());

  auto cancel = CALL(d, CancelPairing, kavri::CommandResponse, kavri::CancelPairingRequest());
  EXPECT_TRUE(cancel.success());
  EXPECT_EQ(cancel.message(), "Pairing cancelled");
  s = get_status(d);
  EXPECT_EQ(s.state(), kavri::StateDisconnected);
  // After cancelling, the status is disconnected, with the cancellation as its message.
  EXPECT_EQ(s.message(), "Pairing cancelled");
}

// Two phones paired in an earlier run, as the pairing manager writes them.
constexpr const char* kPairedDevicesFile = R"({
  "browser-1": {
    "device_id": "browser-1",
    "device_name": "Laptop browser",
    "platform": "Browser",
    "public_key_fingerprint": "SECRET-FP-1",
    "paired_at": "2026-03-01T12:00:05Z",
    "last_seen": "2026-03-01T12:00:05.123Z",
    "auto_connect": false,
    "is_browser_mode": true
  },
  "pixel-7": {
    "device_id": "pixel-7",
    "device_name": "Pixel 7",
    "platform": "android",
    "public_key_fingerprint": "SECRET-FP-2",
    "paired_at": "2026-03-02T08:30:00.000001Z",
    "last_seen": "2026-03-02T08:30:00.5Z",
    "auto_connect": true,
    "is_browser_mode": false
  }
})";

// Reads the whole file as text; a missing file gives an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DaemonPairing, PairedDevicesAreListedForgottenAndUpdated) {
  DaemonLaunch launch;
  // The file is placed where the daemon reads its paired devices under HOME.
  launch.home_files = {{".config/kavri/paired_devices.json", kPairedDevicesFile}};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  const auto file = d.home->path() / ".config/kavri/paired_devices.json";

  auto list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  ASSERT_EQ(list.devices_size(), 2);
  const auto& browser = list.devices(0);
  EXPECT_EQ(browser.device_id(), "browser-1");
  EXPECT_EQ(browser.device_name(), "Laptop browser");
  EXPECT_EQ(browser.platform(), "Browser");
  EXPECT_EQ(browser.connection_type(), "5 GHz Wi-Fi");
  // Timestamps come back with Z replaced by +00:00. Fractions are kept as written, except that .5
  // is padded to .500.
  EXPECT_EQ(browser.paired_at(), "2026-03-01T12:00:05+00:00");
  EXPECT_EQ(browser.last_seen(), "2026-03-01T12:00:05.123+00:00");
  EXPECT_FALSE(browser.auto_connect());
  EXPECT_TRUE(browser.is_browser_mode());
  const auto& pixel = list.devices(1);
  EXPECT_EQ(pixel.device_id(), "pixel-7");
  EXPECT_EQ(pixel.paired_at(), "2026-03-02T08:30:00.000001+00:00");
  EXPECT_EQ(pixel.last_seen(), "2026-03-02T08:30:00.500+00:00");
  EXPECT_TRUE(pixel.auto_connect());
  // No fingerprint may appear anywhere in the serialized reply bytes.
  EXPECT_EQ(list.SerializeAsString().find("SECRET-FP"), std::string::npos) << "fingerprints are not sent";

  // UpdateDevice: present flag applied; unknown id and absent flag still succeed.
  kavri::UpdateDeviceRequest update;
  update.set_device_id("pixel-7");
  update.set_auto_connect(false);
  update.set_device_name("Renamed");
  // The request sets both a flag and a new name; only the flag is expected to take effect.
  auto reply = CALL(d, UpdateDevice, kavri::CommandResponse, update);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device preferences updated");
  update.set_device_id("no-such-phone");
  // An unknown id still gets a successful reply.
  reply = CALL(d, UpdateDevice, kavri::CommandResponse, update);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device preferences updated");
  kavri::UpdateDeviceRequest no_flag;
  no_flag.set_device_id("browser-1");
  // A request without the flag succeeds and leaves browser-1's auto_connect as false.
  reply = CALL(d, UpdateDevice, kavri::CommandResponse, no_flag);
  EXPECT_TRUE(reply.success());
  list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  ASSERT_EQ(list.devices_size(), 2);
  EXPECT_FALSE(list.devices(0).auto_connect());
  EXPECT_FALSE(list.devices(1).auto_connect());
  EXPECT_EQ(list.devices(1).device_name(), "Pixel 7") << "names are not changed";

  // ForgetDevice: found, then not found; the file follows.
  kavri::ForgetDeviceRequest forget;
  forget.set_device_id("pixel-7");
  reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device forgotten");
  // After a successful forget the file no longer contains the removed id but still contains the
  // other device.
  EXPECT_EQ(read_text(file).find("pixel-7"), std::string::npos) << read_text(file);
  EXPECT_NE(read_text(file).find("browser-1"), std::string::npos);
  // An already forgotten id, an empty id and a differently cased id all fail, because ids must
  // match exactly.
  for (const char* id : {"pixel-7", "", "PIXEL-7"}) {
    forget.set_device_id(id);
    reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
    EXPECT_FALSE(reply.success()) << id;
    EXPECT_EQ(reply.message(), "Device not found");
  }
  list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_EQ(list.devices(0).device_id(), "browser-1");
}

TEST(DaemonPairing, NoPairedDevicesFileGivesAnEmptyList) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  auto list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  // Without a file the list is empty, and forgetting any id reports not found.
  EXPECT_EQ(list.devices_size(), 0);
  kavri::ForgetDeviceRequest forget;
  forget.set_device_id("anything");
  auto reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "Device not found");
}

// Pairs a phone through POST /pair (curl) with the code of a fresh offer.
// `id` and `name` must need no JSON escaping.
void pair_phone(RunningDaemon& d, const std::string& id, const std::string& name) {
  const auto offer = CALL(d, StartPairing, kavri::PairingInfo, kavri::StartPairingRequest());
  const std::string body = R"({"code_or_token":")" + offer.six_digit_code() + R"(","device_id":")" + id +
                           R"(","device_name":")" + name + R"(","platform":"android","fingerprint":"SHA256:00"})";
  // curl posts the JSON body to /pair on the WHIP port. -sS hides the progress output but keeps
  // errors, and --max-time bounds the request.
  const auto posted = testing::run({"/usr/bin/curl", "-sS", "--max-time", "20", "-X", "POST", "-H",
                                    "Content-Type: application/json", "--data-binary", body,
                                    "http://127.0.0.1:" + std::to_string(d.whip_port) + "/pair"});
  // The exact JSON reply body is compared, and curl's stderr is shown on failure.
  EXPECT_EQ(posted.out, R"({"success":true,"message":"Device paired successfully"})") << posted.err;
}

testing::Finished kavrictl(const RunningDaemon& d, const std::vector<std::string>& args) {
  // kavrictl is pointed at this daemon with -s and its endpoint, followed by the caller's
  // arguments.
  std::vector<std::string> argv{std::string(KAVRI_PROGRAM_DIR) + "/kavrictl", "-s", d.endpoint()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv);
}

TEST(DaemonPairing, AChangeThatCannotBeSavedIsRefusedAndTakenBack) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  pair_phone(d, "phone-1", "Pixel");
  // A directory with something in it where the file belongs: no write can
  // replace it, whoever the daemon runs as.
  const auto file = d.home->path() / ".config/kavri/paired_devices.json";
  // Removes the saved file and puts a non-empty directory in its place, so every later save fails.
  ASSERT_TRUE(std::filesystem::remove(file));
  std::filesystem::create_directories(file / "in-the-way");
  // The reason text that both refusals must end with.
  const std::string why = "the change could not be saved: cannot replace " + file.string() + ": Is a directory";

  kavri::ForgetDeviceRequest forget;
  forget.set_device_id("phone-1");
  auto reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
  EXPECT_FALSE(reply.success());
  // The forget is refused, and the message names the save failure.
  EXPECT_EQ(reply.message(), "Device not forgotten: " + why);
  kavri::UpdateDeviceRequest update;
  update.set_device_id("phone-1");
  update.set_auto_connect(false);
  reply = CALL(d, UpdateDevice, kavri::CommandResponse, update);
  EXPECT_FALSE(reply.success());
  // Updating preferences is refused in the same way.
  EXPECT_EQ(reply.message(), "Device preferences not updated: " + why);
  // The controller prints the refusal as any other, and exits with 0.
  const auto ctl = kavrictl(d, {"forget", "phone-1"});
  // kavrictl prints the refusal as a false result, writes nothing to stderr and exits with 0.
  EXPECT_EQ(ctl.out, "Result: false (Device not forgotten: " + why + ")\n");
  EXPECT_EQ(ctl.err, "");
  EXPECT_EQ(ctl.status, 0);
  // Neither change holds in memory, so the next start agrees with this run.
  auto list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  // The refused changes were undone in memory: phone-1 is still listed with auto_connect still on.
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_EQ(list.devices(0).device_id(), "phone-1");
  EXPECT_TRUE(list.devices(0).auto_connect());
  // The daemon also logs a warning that the change was undone.
  EXPECT_TRUE(d.process->wait_for_stdout(
      "WARN kavri_net::pairing: Paired devices not saved, the change is undone: cannot replace " + file.string(), 5s));

  // A phone paired while the file cannot be written is kept for this run,
  // and can be forgotten in it.
  pair_phone(d, "phone-2", "Tablet");
  kavri::ForgetDeviceRequest forget_new;
  forget_new.set_device_id("phone-2");
  // Forgetting phone-2 succeeds even though the file is still blocked.
  reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget_new);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device forgotten");
  list = CALL(d, ListPairedDevices, kavri::PairedDevicesList, kavri::ListPairedDevicesRequest());
  ASSERT_EQ(list.devices_size(), 1);
  EXPECT_EQ(list.devices(0).device_id(), "phone-1");

  // Once the way is clear the same call succeeds.
  std::filesystem::remove_all(file);
  reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device forgotten");
  EXPECT_EQ(read_text(file), "{}");
}

TEST(DaemonPairing, BidirectionalControlsAndLineSeparatorsInANameReachNeitherTheLogNorKavrictlRaw) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  // Fourteen characters that change text direction or break lines, all placed in the device name.
  const std::vector<std::string> controls = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B",
                                             "\u202C", "\u202D", "\u202E", "\u2066", "\u2067",
                                             "\u2068", "\u2069", "\u2028", "\u2029"};
  std::string name = "Phone ";
  for (const auto& c : controls) name += c;
  name += "gpj.exe";
  // The id carries one of these characters too.
  pair_phone(d, "id-\u202E1", name);
  const std::string escaped = "Phone \\u{061c}\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"
                              "\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{2028}\\u{2029}gpj.exe";
  // The pairing log line must show both the name and the id in escaped form.
  EXPECT_TRUE(d.process->wait_for_stdout(
      "INFO kavri_net::pairing: Device paired successfully: " + escaped + " (id-\\u{202e}1)\n", 5s))
      << d.process->stdout_text();
  const auto listed = kavrictl(d, {"list-devices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // kavrictl's list-devices output must show the same escaped forms.
  EXPECT_NE(listed.out.find(" - " + escaped + " [id-\\u{202e}1]: Paired: "), std::string::npos) << listed.out;
  const auto log = d.process->stdout_text();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    // None of the raw characters may appear in the log or in kavrictl's output.
    EXPECT_EQ(log.find(controls[i]), std::string::npos) << "control " << i << " in the log";
    EXPECT_EQ(listed.out.find(controls[i]), std::string::npos) << "control " << i << " in list-devices";
  }
}

// The paired-device file of `count` phones as the pairing manager writes it,
// without the phone numbered `left_out` (none when it is `count`). The ids
// sort in number order, the map's order.
std::string file_of_phones(int count, int left_out) {
  // Builds the exact bytes the daemon is expected to write: a two-space indent, escaped quotes and
  // non-ASCII bytes in each name, and a 64-letter fingerprint per phone.
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    // left_out equal to count matches no index, so every phone is written.
    if (i == left_out) continue;
    char id[16];
    // %06d keeps all ids the same width, so string order equals number order; phone-000010, for
    // example, follows phone-000009.
    std::snprintf(id, sizeof id, "phone-%06d", i);
    // The first entry follows the brace with a bare newline, because text is still one character
    // long; every later entry starts with a comma.
    text += std::string(text.size() == 1 ? "\n" : ",\n") + "  \"" + id + "\": {\n    \"device_id\": \"" + id +
            "\",\n    \"device_name\": \"Pixel \\\"" + std::to_string(i % 10) +
            "\\\" caf\xc3\xa9\",\n    \"platform\": \"android\",\n    \"public_key_fingerprint\": \"SHA256:" +
            std::string(64, static_cast<char>('A' + i % 26)) +
            "\",\n    \"paired_at\": \"2026-03-01T12:00:05.123456Z\",\n    \"last_seen\": \"2026-03-01T12:00:05Z\",\n"
            "    \"auto_connect\": " + (i % 2 == 0 ? "true" : "false") + ",\n    \"is_browser_mode\": false\n  }";
  }
  // The closing brace goes on its own line after the last entry.
  return text + "\n}";
}

// A save with many phones rewrites the whole file in its layout. It costs
// time linear in the phones: with 100,000 of them a fraction of a second,
// well within the deadline every call of this suite has (a save whose cost
// grew with the square of the phones took about half a minute here). The
// sanitizer tree, an unoptimised build many times slower, reads and writes a
// file of fewer phones.
TEST(DaemonPairing, ASaveOfManyPhonesKeepsTheLayoutByteForByte) {
#if defined(__SANITIZE_ADDRESS__)
  // The smaller count used in the address-sanitizer build.
  constexpr int kPhones = 10'000;
#else
  constexpr int kPhones = 100'000;
#endif
  DaemonLaunch launch;
  // Passing kPhones as left_out writes every phone into the starting file.
  launch.home_files = {{".config/kavri/paired_devices.json", file_of_phones(kPhones, kPhones)}};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);

  kavri::ForgetDeviceRequest forget;
  forget.set_device_id("phone-000001");
  // One forget forces the whole file to be saved again.
  const auto reply = CALL(d, ForgetDevice, kavri::CommandResponse, forget);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Device forgotten");

  const std::string written = read_text(d.home->path() / ".config/kavri/paired_devices.json");
  // The expected file is the starting file without phone 1.
  const std::string expected = file_of_phones(kPhones, 1);
  // The first differing byte is found only to make a failure message useful.
  const auto differ = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
  EXPECT_TRUE(written == expected) << "sizes " << written.size() << " and " << expected.size()
                                   << ", first difference at byte " << (differ.first - written.begin());
}

// A file written before pairing bounded the names: five names of a million
// characters make a list reply larger than gRPC's default limit of 4 MiB. The
// controller still lists them, with the ids the user needs to forget them.
TEST(DaemonPairing, NamesOfAMillionCharactersInTheFileStillList) {
  // Builds a file of five phones whose names are a million copies of a, b, c, d and e.
  std::string file = "{";
  std::vector<std::string> names;
  for (char id = '1'; id <= '5'; ++id) {
    names.push_back(std::string(1'000'000, static_cast<char>('a' + (id - '1'))));
    file += std::string(id == '1' ? "" : ",") + "\n  \"phone-" + id + "\": {\n    \"device_id\": \"phone-" + id +
            "\",\n    \"device_name\": \"" + names.back() +
            "\",\n    \"platform\": \"android\",\n    \"public_key_fingerprint\": \"FP\",\n"
            "    \"paired_at\": \"2026-03-01T12:00:05Z\",\n    \"last_seen\": \"2026-03-01T12:00:05Z\",\n"
            "    \"auto_connect\": true,\n    \"is_browser_mode\": false\n  }";
  }
  file += "\n}";
  DaemonLaunch launch;
  launch.home_files = {{".config/kavri/paired_devices.json", file}};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);

  // Lists the devices through kavrictl, whose reply exceeds gRPC's default size limit.
  auto listed = kavrictl(d, {"list-devices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // The expected output is a header with the count, then one line per phone showing its name, id,
  // pairing time and auto-connect flag.
  std::string expected = "Paired Phones (5 total):\n";
  for (char id = '1'; id <= '5'; ++id) {
    expected += " - " + names[id - '1'] + " [phone-" + id +
                "]: Paired: 2026-03-01T12:00:05+00:00, Auto-connect: true\n";
  }
  // Compared with each name written as its first letter, so that a failure
  // shows the lines and not five million characters.
  auto abridged = [&](std::string text) {
    for (const auto& name : names) {
      // Replaces every occurrence of a name, resuming the search one byte after the previous
      // match.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        text.replace(at, name.size(), "<" + name.substr(0, 1) + " x 1000000>");
      }
    }
    return text;
  };
  EXPECT_EQ(abridged(listed.out), abridged(expected));

  // Forgetting one phone by id works through kavrictl.
  const auto forgotten = kavrictl(d, {"forget", "phone-3"});
  EXPECT_EQ(forgotten.out, "Result: true (Device forgotten)\n") << forgotten.err;
  listed = kavrictl(d, {"list-devices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // 25 is the length of the header line, newline included; it must now show 4 phones.
  EXPECT_EQ(listed.out.substr(0, 25), "Paired Phones (4 total):\n");
  EXPECT_EQ(listed.out.find("[phone-3]"), std::string::npos);
}

// One call to `path` with the message `body`, outside the generated stub.
grpc::Status raw_call(const RunningDaemon& d, const std::string& path, std::string* reply = nullptr,
                      const std::string& body = "") {
  // A raw channel with a generic stub bypasses the generated client, so any method path and any
  // request bytes can be sent.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(d.grpc_port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  // The generic stub's UnaryCall is asynchronous. Its callback fulfils the promise, and the get()
  // below waits for it.
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  auto status = done.get_future().get();
  if (reply != nullptr && status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    reply->clear();
    for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

TEST(DaemonRouting, PathsOutsideTheServiceGetUnimplemented) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  // Wrong case in the method or service name, an empty method, a bare slash, another service and
  // an extra path segment must all be unimplemented.
  for (const char* path : {"/kavri.KavriDaemonService/getStatus", "/kavri.KavriDaemonService/GETSTATUS",
                           "/kavri.kavridaemonservice/GetStatus", "/kavri.KavriDaemonService/", "/",
                           "/other.Service/GetStatus", "/kavri.KavriDaemonService/GetStatus/extra"}) {
    auto status = raw_call(d, path);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path << ": " << status.error_message();
  }
  std::string bytes;
  // The exact path, sent with an empty body, succeeds, and the reply decodes as a status.
  auto ok = raw_call(d, "/kavri.KavriDaemonService/GetStatus", &bytes);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  kavri::DaemonStatus status;
  ASSERT_TRUE(status.ParseFromString(bytes));
  EXPECT_EQ(status.message(), "Ready to connect");
}

TEST(DaemonRouting, UndecodableRequestsGetInternalAndChangeNothing) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  // A truncated varint, a length past the end, the invalid field number 0.
  const std::string bodies[] = {"\x08", "\x12\x05" "ab", std::string("\x00\x01", 2)};
  for (const std::string& body : bodies) {
    for (const char* method : {"SetPaused", "SetAudio", "GetStatus", "StreamStatus", "UpdateSettings"}) {
      auto status = raw_call(d, std::string("/kavri.KavriDaemonService/") + method, nullptr, body);
      // Every listed method, GetStatus and StreamStatus included, must reject each undecodable
      // body with INTERNAL and a decode message.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << method << ": " << status.error_message();
      EXPECT_NE(status.error_message().find("failed to decode Protobuf message: kavri."), std::string::npos)
          << status.error_message();
    }
  }
  // None of the rejected SetPaused, SetAudio or UpdateSettings calls left a change behind.
  auto s = get_status(d);
  EXPECT_FALSE(s.is_paused());
  EXPECT_EQ(s.message(), "Ready to connect");
  EXPECT_EQ(s.audio().quality(), "balanced");
}

TEST(DaemonExit, TakenControlPortEndsWithStatusOneAfterTheStartLines) {
  testing::TempDir home;
  // Binds a loopback socket to a kernel-chosen port and listens on it, so the daemon finds the
  // control port taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  BackgroundProgram p(testing::daemon_binary(), {"-g", port, "-w", std::to_string(testing::free_tcp_port())},
                 {{"HOME", home.path().string()}, {"NO_COLOR", "1"}}, home.path());
  // Waits up to 15 s for the daemon to exit, and closes the held socket only afterwards.
  auto status = p.wait_exit(15s);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = p.stdout_text();
  // Both start lines, including the listening line, appear before the bind fails.
  EXPECT_NE(out.find("Starting Kavri Daemon v0.1.0..."), std::string::npos) << out;
  EXPECT_NE(out.find("gRPC IPC server listening on 127.0.0.1:" + port), std::string::npos) << out;
  const std::string err = p.stderr_text();
  // stderr starts with the error and its cause chain, and names the taken address.
  EXPECT_EQ(err.rfind("Error: transport error\n\nCaused by:\n", 0), 0u) << err;
  EXPECT_NE(err.find("127.0.0.1:" + port), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use (os error 98)"), std::string::npos) << err;
}

// gRPC would share a port between two of its servers (SO_REUSEPORT) and split
// the calls between them; a second daemon must fail instead.
TEST(DaemonExit, SecondDaemonOnTheSameControlPortEndsWithStatusOne) {
  auto first = start_daemon();
  ASSERT_TRUE(first.client);
  testing::TempDir home;
  // A second daemon is started on the first daemon's control port, with its own HOME and WHIP
  // port.
  BackgroundProgram second(testing::daemon_binary(),
                      {"-g", std::to_string(first.grpc_port), "-w", std::to_string(testing::free_tcp_port())},
                      {{"HOME", home.path().string()}, {"NO_COLOR", "1"}}, home.path());
  auto status = second.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.stderr_text().find("Address already in use (os error 98)"), std::string::npos)
      << second.stderr_text();
  // The first daemon keeps running and still answers.
  EXPECT_FALSE(first.process->wait_exit(0ms));
  EXPECT_EQ(get_status(first).message(), "Ready to connect");
}

// Two daemons on one home would each rewrite the paired-device file without
// the phones the other paired: the second stops before it opens anything.
TEST(DaemonExit, ASecondDaemonOnTheSameHomeEndsWithStatusOne) {
  auto first = start_daemon();
  ASSERT_TRUE(first.client);
  const auto home = first.home->path();
  // The second daemon shares the first one's HOME but gets fresh ports.
  const EnvironmentChanges env{{"HOME", home.string()}, {"NO_COLOR", "1"}};
  auto daemon_args = [] {
    return std::vector<std::string>{"-g", std::to_string(testing::free_tcp_port()), "-w",
                                    std::to_string(testing::free_tcp_port())};
  };
  testing::TempDir output;
  {
    // Its output goes to a separate directory, so the shared HOME is not touched by this process's
    // files.
    BackgroundProgram second(testing::daemon_binary(), daemon_args(), env, output.path());
    const auto status = second.wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    // stderr must hold exactly one line naming the paired-device file that is in use.
    EXPECT_EQ(second.stderr_text(), "Error: another daemon uses the paired-device file " +
                                        (home / ".config/kavri/paired_devices.json").string() + "\n");
    const std::string out = second.stdout_text();
    EXPECT_NE(out.find("Starting Kavri Daemon v0.1.0..."), std::string::npos) << out;
    // No "listening" in its stdout means it stopped before starting any server.
    EXPECT_EQ(out.find("listening"), std::string::npos) << "started its servers:\n" << out;
  }
  EXPECT_EQ(get_status(first).message(), "Ready to connect");

  // However the first one ends, the file is free again.
  EXPECT_EQ(first.process->stop(SIGKILL), 128 + SIGKILL);
  // After the first daemon is killed, a third one on the same HOME must start.
  BackgroundProgram third(testing::daemon_binary(), daemon_args(), env, output.path());
  EXPECT_TRUE(third.wait_for_stdout("gRPC IPC server listening", 10s)) << third.stderr_text();
  // Still running after 500 ms means it got past the check on the file.
  EXPECT_FALSE(third.wait_exit(500ms)) << third.stderr_text();
}

TEST(DaemonExit, UsageErrorsExitWithTwoAndNoLogLines) {
  testing::TempDir dir;
  // Cases: a port out of range, non-numeric, hex, with a leading zero or with a plus sign; an
  // unknown option; a value attached to a flag; and a flag missing its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--whip-port", "70000"}, {"-g", "abc"}, {"-w", "0x1F90"}, {"-w", "010"}, {"-g", "+80"},
      {"--no-such-option"},     {"--dev-simulate-connected=true"}, {"-g"}};
  for (const auto& args : cases) {
    BackgroundProgram p(testing::daemon_binary(), args, {{"HOME", dir.path().string()}}, dir.path());
    auto status = p.wait_exit(10s);
    ASSERT_TRUE(status) << args.front();
    EXPECT_EQ(*status, 2) << args.front();
    // Usage errors write nothing to stdout; the hint goes to stderr.
    EXPECT_EQ(p.stdout_text(), "") << args.front();
    EXPECT_NE(p.stderr_text().find("Run with --help for more information."), std::string::npos) << p.stderr_text();
  }
}

TEST(DaemonExit, HelpAndVersionExitWithZero) {
  testing::TempDir dir;
  for (const char* flag : {"--version", "-V"}) {
    BackgroundProgram p(testing::daemon_binary(), {flag}, {}, dir.path());
    // Version exits with 0 and prints the program name and version on one line.
    ASSERT_EQ(p.wait_exit(10s), 0);
    EXPECT_EQ(p.stdout_text(), "kavri-daemon 0.1.0\n");
  }
  for (const char* flag : {"--help", "-h"}) {
    BackgroundProgram p(testing::daemon_binary(), {flag}, {}, dir.path());
    ASSERT_EQ(p.wait_exit(10s), 0);
    const std::string out = p.stdout_text();
    // Help must mention each option, its value name and the default ports.
    for (const char* word : {"Kavri Core Desktop Daemon", "kavri-daemon", "--whip-port", "WHIP_PORT", "8443",
                             "--grpc-port", "GRPC_PORT", "50051", "--bind-ip", "--hostname",
                             "--dev-simulate-connected", "--version"}) {
      EXPECT_NE(out.find(word), std::string::npos) << word << " missing from\n" << out;
    }
  }
}

TEST(DaemonExit, EnvironmentVariablesChangeNothing) {
  const std::string decoy_port = std::to_string(testing::free_tcp_port());
  DaemonLaunch launch;
  // Variables named like the options must not change the ports, the address, the hostname or the
  // simulated connection.
  launch.env = {{"WHIP_PORT", decoy_port},
                {"GRPC_PORT", decoy_port},
                {"BIND_IP", "10.9.8.7"},
                {"HOSTNAME", "from-environment"},
                {"DEV_SIMULATE_CONNECTED", "true"}};
  auto d = start_daemon(launch);
  // A client connection proves the daemon listens on the -g port.
  ASSERT_TRUE(d.client) << "the daemon listens on the -g port, not GRPC_PORT";
  StatusStream stream(d);
  auto s = stream.next();
  EXPECT_EQ(s.state(), kavri::StateDisconnected);
  EXPECT_FALSE(s.has_connected_device());
  EXPECT_EQ(s.message(), "Ready to connect");
  auto offer = CALL(d, StartPairing, kavri::PairingInfo, kavri::StartPairingRequest());
  EXPECT_EQ(offer.qr_payload().rfind("kavri://pair?ip=127.0.0.1&port=" + std::to_string(d.whip_port) + "&", 0), 0u)
      << offer.qr_payload();
}

}  // namespace
}  // namespace kavri::daemon
