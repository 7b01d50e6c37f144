// The real kavrictl against the real kavri-daemon, compared as whole outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "child_process_runner.h"
#include "daemon_launcher.h"
#include "free_port.h"
#include "temp_dir.h"

namespace kavri::ctl {
namespace {

namespace fs = std::filesystem;
using testing::Finished;
using testing::TempDir;

const fs::path kCtl = fs::path(KAVRI_PROGRAM_DIR) / "kavrictl";
// Used only as the target of the symlink in NonLocalEndpointGivesOnlyTheReport; the other tests
// start the daemon through testing::start_daemon.
const fs::path kDaemon = fs::path(KAVRI_PROGRAM_DIR) / "kavri-daemon";

// The hint block kavrictl prints before kRefusedReport when a local endpoint refuses; hints() puts
// the server string in place of `{}`.
constexpr const char* kHintsTemplate =
    "\nError: Could not connect to Kavri daemon at {}\n\nThe background daemon is not running.\n"
    "Start it by running:\n  kavri-daemon &\n\nOr launch the Kavri Desktop application.\n\n";
// The error chain kavrictl writes when the TCP connect is refused; 111 is Linux's ECONNREFUSED.
constexpr const char* kRefusedReport =
    "Error: Failed to connect to Kavri daemon\n\nCaused by:\n    0: transport error\n    1: tcp connect error\n"
    "    2: Connection refused (os error 111)\n";
// Printed first when a kavri-daemon file lies beside the controller and a start is tried, even if
// that start then fails.
constexpr const char* kStarting = "=> Kavri daemon is not running. Starting in background...\n";

std::string hints(const std::string& server) {
  std::string text = kHintsTemplate;
  // Replaces only the first `{}`; the template holds exactly one, so find never returns npos here.
  return text.replace(text.find("{}"), 2, server);
}

// Formats with a printf format, one decimal by default: 41.2 gives "41.2", -19 gives "-19.0".
std::string fmt1(double v, const char* f = "%.1f") {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// The telemetry figures the daemon's ticker sets on its n-th tick.
struct Tick {
  double latency, bitrate, left, right;
};
// Example, n = 1: latency max(42 + (1 - 2) * 0.8, 35) = 41.2, bitrate 6.2 + 0 = 6.2, left -18 + (1
// - 3) * 0.5 = -19.0, right -19 + (1 - 2) * 0.5 = -19.5. The periods are 5, 3, 7 and 5, so all
// four repeat every 105 ticks; the 35 floor never applies, since latency is at least 40.4.
Tick tick(long n) {
  return {std::max(42.0 + static_cast<double>((n % 5) - 2) * 0.8, 35.0),
          6.2 + static_cast<double>((n % 3) - 1) * 0.15, -18.0 + static_cast<double>((n % 7) - 3) * 0.5,
          -19.0 + static_cast<double>((n % 5) - 2) * 0.5};
}

// A daemon on free ports with its own HOME (and `home_files` in it); stopped
// at the end of the test. Holds no connection of its own to the daemon.
class Daemon {
 public:
  // daemon_ is declared before ready_, so it is built first and ready_ can read its client. The
  // client is then dropped, so kavrictl holds every connection the test makes.
  explicit Daemon(const std::map<std::string, std::string>& home_files = {})
      : daemon_(testing::start_daemon(launch_with(home_files))), ready_(daemon_.client != nullptr) {
    daemon_.client.reset();
  }
  ~Daemon() { stop(); }
  // Sends `signal` to the daemon process, if one was started; the destructor sends the default
  // SIGTERM.
  void stop(int signal = SIGTERM) {
    if (daemon_.process) daemon_.process->stop(signal);
  }
  bool ready() const { return ready_; }
  std::string server() const { return daemon_.endpoint(); }
  int whip_port() const { return daemon_.whip_port; }

 private:
  static testing::DaemonLaunch launch_with(const std::map<std::string, std::string>& home_files) {
    testing::DaemonLaunch launch;
    launch.home_files = home_files;
    return launch;
  }

  testing::RunningDaemon daemon_;
  bool ready_ = false;
};

// argv[0] is the program path; `program` lets a test run a copy of kavrictl from another
// directory.
Finished ctl(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env = {},
             const fs::path& program = kCtl) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, env);
}

Finished ctl_at(const Daemon& d, std::vector<std::string> args) {
  // The `-s` option goes before the subcommand; the usage test shows that `-s` after `status` is
  // rejected with exit 2.
  args.insert(args.begin(), {"-s", d.server()});
  return ctl(args);
}

// Pairing methods arrive with the phone link; until the daemon serves them
// the pairing cases cannot run.
bool pairing_served(const Finished& f) {
  // A daemon without the method answers with gRPC UNIMPLEMENTED, which kavrictl prints to standard
  // error; any other result counts as served.
  return f.err.find("status: UNIMPLEMENTED") == std::string::npos;
}

// Compares all of standard output, standard error and the exit status; the do/while(0) makes the
// macro one statement.
#define EXPECT_OUTPUT(f, status_, out_, err_) \
  do {                                        \
    EXPECT_EQ((f).out, out_);                 \
    EXPECT_EQ((f).err, err_);                 \
    EXPECT_EQ((f).status, status_);           \
  } while (0)

const std::string kStartCamera = "Camera: Facing: rear | Lens: 1x | Torch: false\n";

TEST(KavrictlWithDaemon, StatusShowsTheStartValues) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  auto f = ctl_at(d, {"status"});
  // Telemetry varies with the daemon's ticks; the rest is the start state.
  std::set<std::string> expected;
  // Status shows latency (period 5) and bitrate (period 3) but no audio levels, so n = 1..15
  // covers every combination the daemon's tick can produce.
  for (long n = 1; n <= 15; ++n) {
    Tick t = tick(n);
    expected.insert("Connection State: StateDisconnected\nTelemetry: Latency: " + fmt1(t.latency) +
                    " ms | Bitrate: " + fmt1(t.bitrate) + " Mbps | Loss: 0.10% | Battery: 78%\n" + kStartCamera +
                    "Audio: 1 channels | Quality: balanced (64000 bps)\n");
  }
  // The output must equal exactly one of the 15 strings, not just contain one.
  EXPECT_EQ(expected.count(f.out), 1u) << f.out;
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.status, 0);
}

TEST(KavrictlWithDaemon, CommandsPrintTheDaemonsSentences) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  EXPECT_OUTPUT(ctl_at(d, {"set-camera"}), 0, "Camera configuration updated\n", "");
  EXPECT_OUTPUT(ctl_at(d, {"set-audio", "-c", "2", "-q", "music"}), 0, "Audio configuration updated\n", "");
  EXPECT_OUTPUT(ctl_at(d, {"pause"}), 0, "Video paused state set to true\n", "");
  EXPECT_OUTPUT(ctl_at(d, {"resume"}), 0, "Video paused state set to false\n", "");
  EXPECT_OUTPUT(ctl_at(d, {"disconnect"}), 0, "Session disconnected\n", "");

  auto status = ctl_at(d, {"status"});
  EXPECT_EQ(status.status, 0);
  // The bare set-camera left the start camera unchanged, while set-audio set 2 channels and music,
  // shown as 192000 bps.
  EXPECT_NE(status.out.find(kStartCamera + "Audio: 2 channels | Quality: music (192000 bps)\n"), std::string::npos)
      << status.out;
  // An explicit false differs from leaving the torch alone.
  EXPECT_OUTPUT(ctl_at(d, {"set-camera", "--torch", "true", "--facing", "front"}), 0, "Camera configuration updated\n",
                "");
  EXPECT_NE(ctl_at(d, {"status"}).out.find("Camera: Facing: front | Lens: 1x | Torch: true\n"), std::string::npos);
  EXPECT_OUTPUT(ctl_at(d, {"set-camera", "--lens", "2x"}), 0, "Camera configuration updated\n", "");
  // Only the options given change: setting the lens keeps the front facing and the torch set just
  // before.
  EXPECT_NE(ctl_at(d, {"status"}).out.find("Camera: Facing: front | Lens: 2x | Torch: true\n"), std::string::npos);
}

TEST(KavrictlWithDaemon, Diagnostics) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  EXPECT_OUTPUT(ctl_at(d, {"diagnostics"}), 0,
                "Health: Healthy\n"
                "Latency Breakdown:\n"
                " - Camera Exposure:     15.0 ms\n"
                " - Hardware Encode:      8.0 ms\n"
                " - Network Transit:      6.0 ms\n"
                " - Jitter Buffer:       20.0 ms\n"
                " - Hardware Decode:      6.0 ms\n"
                " - Sink Push:            5.0 ms\n"
                " = Total Glass-to-Glass 60.0 ms\n"
                "System:\n"
                " - Video Sink: PipeWire Video/Source\n"
                " - Audio Sink: PipeWire Audio/Source\n"
                " - Video Decoder: Hardware VA-API (Intel/AMD)\n",
                "");
}

TEST(KavrictlWithDaemon, PairListAndForget) {
  // Seeds HOME with one paired device, so list-devices and forget have a record to show and
  // remove.
  Daemon d(std::map<std::string, std::string>{{".config/kavri/paired_devices.json", R"({
  "3f2b8c1e-0000-4000-8000-000000000001": {
    "device_id": "3f2b8c1e-0000-4000-8000-000000000001",
    "device_name": "Test Phone",
    "platform": "android",
    "public_key_fingerprint": "SHA256:ABCDEF",
    "paired_at": "2026-03-01T12:00:05Z",
    "last_seen": "2026-03-02T08:30:00.250Z",
    "auto_connect": true,
    "is_browser_mode": false
  }
})"}});
  ASSERT_TRUE(d.ready());
  // The first pairing call also probes whether the daemon serves pairing; the result is checked
  // only when it does.
  auto forget = ctl_at(d, {"forget", "no-such-device"});
  if (!pairing_served(forget)) GTEST_SKIP() << "the daemon does not serve the pairing methods yet";
  EXPECT_OUTPUT(forget, 0, "Result: false (Device not found)\n", "");

  auto pair = ctl_at(d, {"pair"});
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_EQ(pair.err, "");
  // The code is two groups of three capital letters or digits joined by a space; the QR payload
  // may be any single line.
  std::regex pair_form(
      "=== Pair Your Phone ===\n6-Digit Code: [A-Z0-9]{3} [A-Z0-9]{3}\nQR Payload:   [^\n]+\n"
      "Nearby Devices detected: 0\n");
  EXPECT_TRUE(std::regex_match(pair.out, pair_form)) << pair.out;
  EXPECT_NE(ctl_at(d, {"status"}).out.find("Connection State: StatePairing\n"), std::string::npos);

  // paired_at is printed with +00:00 in place of the stored Z suffix; last_seen is not printed.
  EXPECT_OUTPUT(ctl_at(d, {"list-devices"}), 0,
                "Paired Phones (1 total):\n"
                " - Test Phone [3f2b8c1e-0000-4000-8000-000000000001]: Paired: 2026-03-01T12:00:05+00:00, "
                "Auto-connect: true\n",
                "");
  EXPECT_OUTPUT(ctl_at(d, {"forget", "3f2b8c1e-0000-4000-8000-000000000001"}), 0, "Result: true (Device forgotten)\n",
                "");
  EXPECT_OUTPUT(ctl_at(d, {"list-devices"}), 0, "Paired Phones (0 total):\n", "");
}

TEST(KavrictlWithDaemon, ListDevicesAfterPairingThroughPostPair) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  auto empty = ctl_at(d, {"list-devices"});
  if (!pairing_served(empty)) GTEST_SKIP() << "the daemon does not serve the pairing methods yet";
  EXPECT_OUTPUT(empty, 0, "Paired Phones (0 total):\n", "");
  auto pair = ctl_at(d, {"pair"});
  std::smatch code;
  // The code is captured as printed, space included, and that text is what the POST sends.
  ASSERT_TRUE(std::regex_search(pair.out, code, std::regex("6-Digit Code: ([^\n]+)\n"))) << pair.out;

  const std::string body = R"({"code_or_token":")" + code[1].str() +
                           R"(","device_id":"phone-1","device_name":"Pixel","platform":"android",)"
                           R"("fingerprint":"SHA256:00"})";
  auto posted = testing::run({"/usr/bin/curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json",
                              "--data-binary", body, "http://127.0.0.1:" + std::to_string(d.whip_port()) + "/pair"});
  // curl exits with 7 when it cannot connect, which here means the daemon has no listener on the
  // WHIP port.
  if (posted.status == 7) GTEST_SKIP() << "the daemon does not serve the signaling routes yet";
  ASSERT_EQ(posted.out, R"({"success":true,"message":"Device paired successfully"})") << posted.err;

  auto listed = ctl_at(d, {"list-devices"});
  // paired_at comes from the daemon's clock, so only its form is checked; fractional seconds are
  // optional.
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("Paired Phones \\(1 total\\):\n - Pixel \\[phone-1\\]: Paired: "
                                                      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00, "
                                                      "Auto-connect: true\n")))
      << listed.out;
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.status, 0);
}

// Reads from `fd` until `lines` complete lines have arrived (or 20 s pass).
std::string read_lines(int fd, int lines) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads one byte at a time and stops as soon as enough newlines are counted, so bytes after the
  // last wanted line stay in the pipe for read_all.
  while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout lets the loop check the deadline even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // End of file (0) or an error ends the loop early with whatever text has arrived.
    if (read(fd, &c, 1) != 1) break;
    text += c;
  }
  return text;
}

// Blocks until end of file, which comes only when every write end of the pipe is closed.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Right-aligns each figure to widths 4, 3 and 4; for n = 1, "41.2", "6.2", "-19.0" and "-19.5"
// fill or exceed their widths, so no spaces are added. Loss is 0.1% here, where status prints
// 0.10%.
std::string watch_line(long n) {
  Tick t = tick(n);
  auto pad = [](std::string s, std::size_t w) { return s.size() < w ? std::string(w - s.size(), ' ') + s : s; };
  return "[StateDisconnected] Latency: " + pad(fmt1(t.latency), 4) + " ms | Bitrate: " + pad(fmt1(t.bitrate), 3) +
         " Mbps | Loss: 0.1% | Battery: 78% | L: " + pad(fmt1(t.left), 4) + " dB | R: " + pad(fmt1(t.right), 4) +
         " dB\n";
}

TEST(KavrictlWithDaemon, WatchFollowsTheTickerUntilTheDaemonDies) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these descriptors out of any program that the test process later executes.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = testing::start({kCtl.string(), "-s", d.server(), "watch"}, std::nullopt, out[1], err[1]);
  // The parent drops its write ends, so read_all sees end of file once kavrictl has exited.
  close(out[1]);
  close(err[1]);

  // Lines arrive as they happen, although standard output is a pipe.
  std::string first = read_lines(out[0], 4);
  // SIGKILL gives the daemon no clean shutdown, so the open stream breaks and kavrictl must report
  // it.
  d.stop(SIGKILL);
  std::string rest = read_all(out[0]);
  std::string errors = read_all(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(out[0]);
  close(err[0]);

  const std::string banner = "Streaming status updates (Ctrl+C to quit)...\n";
  ASSERT_EQ(first.substr(0, banner.size()), banner) << first;
  // Three consecutive ticks, whichever they were.
  std::string ticks = first.substr(banner.size());
  bool matched = false;
  // Tries every start from 1 to 105, because the tick values repeat every 105 ticks.
  for (long n = 1; n <= 105 && !matched; ++n) matched = ticks == watch_line(n) + watch_line(n + 1) + watch_line(n + 2);
  EXPECT_TRUE(matched) << ticks;
  // A second banner in the rest would mean watch reconnected instead of ending.
  EXPECT_EQ(rest.find("Streaming"), std::string::npos);
  EXPECT_TRUE(std::regex_match(errors, std::regex("Error: status: UNAVAILABLE, message: \"[^\n]*\", details: "
                                                   "\\[\\], metadata: \\{.*\\}\n")))
      << errors;
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
}

TEST(KavrictlWithDaemon, WatchIntoAGonePipeReader) {
  Daemon d;
  ASSERT_TRUE(d.ready());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  TempDir t;
  // Standard error goes to a file rather than a pipe, so it can be read in full after kavrictl
  // exits.
  int err_fd = open((t.path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  pid_t pid = testing::start({kCtl.string(), "-s", d.server(), "watch"}, std::nullopt, out[1], err_fd);
  close(out[1]);
  close(err_fd);
  EXPECT_EQ(read_lines(out[0], 1), "Streaming status updates (Ctrl+C to quit)...\n");
  close(out[0]);  // the reader goes; the next line cannot be written
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  std::ifstream in(t.path() / "err");
  std::string errors((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(errors, "Error: Failed to write to standard output\n\nCaused by:\n    Broken pipe (os error 32)\n");
  // A normal exit shows that kavrictl was not killed by SIGPIPE but reported EPIPE (os error 32)
  // and exited with 1.
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
}

TEST(KavrictlUsage, ErrorsExitTwoAndHelpZeroWithoutConnecting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* fragment;  // on standard error for status 2, on standard output for 0
  };
  const Case cases[] = {
      {{}, 2, "error: a subcommand is required but one was not provided\n\nUsage: kavrictl [OPTIONS] SUBCOMMAND\n"},
      {{"status", "-s", "http://127.0.0.1:50051"}, 2, "error: the following arguments were not expected"},
      {{"set-camera", "--torch", "yes"}, 2, "error: --torch: yes not in {true,false}"},
      {{"set-audio", "--channels", "x"}, 2, "error: --channels: 'x' is not a 32-bit signed integer"},
      {{"--version"}, 2, "error: unexpected argument '--version'"},
      {{"forget"}, 2, "error: DEVICE_ID is required\n\nUsage: kavrictl forget [OPTIONS] DEVICE_ID\n"},
      {{"help", "set-audio"}, 0, "Configure audio channels and quality\nUsage: kavrictl set-audio [OPTIONS]\n"},
      {{"set-audio", "--help"}, 0, "Configure audio channels and quality\nUsage: kavrictl set-audio [OPTIONS]\n"},
  };
  // An empty PATH and no daemon beside the binary: a run that tried to
  // connect would print the hint block.
  auto env = testing::environment_with({{"PATH", ""}});
  // Each case must give its status, contain its fragment in the chosen stream, leave the other
  // stream empty and never print the connection hints.
  for (const auto& c : cases) {
    auto f = ctl(c.args, env);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(f.status, c.status) << joined;
    const std::string& text = c.status == 0 ? f.out : f.err;
    EXPECT_NE(text.find(c.fragment), std::string::npos) << joined << "\n" << text;
    EXPECT_EQ(c.status == 0 ? f.err : f.out, "") << joined;
    EXPECT_EQ(f.err.find("Could not connect"), std::string::npos) << joined;
  }
  // The set-audio help names its options, value names and default.
  auto help = ctl({"help", "set-audio"}, env);
  // The help must name the short and long flag with its value name, and the balanced default for
  // quality.
  EXPECT_NE(help.out.find("-c,--channels CHANNELS"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("-q,--quality QUALITY=balanced"), std::string::npos) << help.out;
}

// A copy of the controller alone in a directory (so nothing is beside it),
// optionally with `kavri-daemon` beside it.
struct LoneController {
  TempDir dir;
  // dir is declared before program, so its path exists when program is computed.
  fs::path program = dir.path() / "kavrictl";
  LoneController() { fs::copy_file(kCtl, program); }
};

TEST(KavrictlConnection, LocalEndpointWithNoDaemonAnywhere) {
  LoneController c;
  TempDir empty;
  // Nothing listens on a free port, so the connect is refused; PATH names an empty directory, so
  // no daemon can be found there.
  const std::string server = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port());
  auto f = ctl({"-s", server, "status"}, testing::environment_with({{"PATH", empty.path().string()}}), c.program);
  EXPECT_OUTPUT(f, 1, "", hints(server) + kRefusedReport);
}

TEST(KavrictlConnection, DaemonBesideThatCannotStart) {
  LoneController c;
  // A file beside the controller that is not executable (owner read and write only): the start is
  // tried and fails, so the output is the starting line, the hints and the report.
  std::ofstream(c.dir.path() / "kavri-daemon") << "not a program\n";
  fs::permissions(c.dir.path() / "kavri-daemon", fs::perms::owner_read | fs::perms::owner_write);
  const std::string server = "http://localhost:" + std::to_string(testing::free_tcp_port());
  auto f = ctl({"-s", server, "pause"}, testing::environment_with({{"PATH", ""}}), c.program);
  EXPECT_OUTPUT(f, 1, "", kStarting + hints(server) + kRefusedReport);
}

TEST(KavrictlConnection, NonLocalEndpointGivesOnlyTheReport) {
  LoneController c;
  std::filesystem::create_symlink(kDaemon, c.dir.path() / "kavri-daemon");  // would be started if it were local
  const std::string server = "http://127.0.0.2:" + std::to_string(testing::free_tcp_port());
  auto f = ctl({"-s", server, "status"}, std::nullopt, c.program);
  EXPECT_OUTPUT(f, 1, "", kRefusedReport);
}

}  // namespace
}  // namespace kavri::ctl
