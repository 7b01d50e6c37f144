// The real kavri-daemon against a real, private PipeWire server: run under
// scripts/with-pipewire, which provides XDG_RUNTIME_DIR. Binds the fixed media
// ports 8444/8445 (CTest lock media_ports).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "child_process_runner.h"
#include "free_port.h"
#include "kavri.grpc.pb.h"
#include "media_test_support.h"
#include "pipewire.h"
#include "process_stat.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using sink::run_to_completion;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 3 / 2;

using testing::bytes_read;
using testing::process_stat;
using testing::running_children_of;
using testing::runs;
using testing::stop_process;

// One kavri-daemon process with its log in a file.
class Daemon {
 public:
  explicit Daemon(bool with_pipewire) : grpc_port_(testing::free_tcp_port()), whip_port_(testing::free_tcp_port()) {
    testing::EnvironmentChanges changes{{"NO_COLOR", "1"}, {"HOME", home_.path().string()}};
    if (!with_pipewire) changes["XDG_RUNTIME_DIR"] = std::nullopt;
    const int log_fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    try {
      pid_ = testing::start({KAVRI_DAEMON_PATH, "--grpc-port", std::to_string(grpc_port_), "--whip-port",
                             std::to_string(whip_port_)},
                            testing::environment_with(changes), log_fd, log_fd);
    } catch (const std::exception&) {
      pid_ = -1;
    }
    if (log_fd >= 0) ::close(log_fd);
  }
  ~Daemon() { stop(SIGKILL); }

  pid_t pid() const { return pid_; }
  unsigned short grpc_port() const { return grpc_port_; }
  unsigned short whip_port() const { return whip_port_; }
  std::string log_path() const { return home_ / "daemon.log"; }
  std::string log() const { return testing::read_file(log_path()).value_or(""); }

  // Start-up is over once the control service's line is written.
  bool wait_started() {
    return testing::wait_until([&] { return log().find("gRPC IPC server listening on") != std::string::npos; }, 20s);
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  void stop(int signal_number) {
    testing::kill_and_wait(pid_, signal_number);
    pid_ = -1;
  }

  // The daemon's child running `program`, if any.
  std::optional<pid_t> child(const std::string& program) const {
    auto found = running_children_of(pid_, program);
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  // All its running children.
  std::vector<pid_t> children() const { return running_children_of(pid_, ""); }

 private:
  testing::TempDir home_;
  unsigned short grpc_port_;
  unsigned short whip_port_;
  pid_t pid_ = -1;
};

// Datagrams at a phone's pace to the fixed ingest ports, on a thread, for as
// long as it lives: a video unit 30 times and an audio packet 50 times a
// second.
class PhoneStream {
 public:
  PhoneStream()
      : thread_([this] {
          testing::DatagramSender sender;
          const Bytes unit(1200, 0x41), audio(160, 0);
          const auto start = std::chrono::steady_clock::now();
          for (int tick = 0; !stop_.load(); ++tick) {  // one tick per 10 ms
            std::this_thread::sleep_until(start + tick * 10ms);
            if (tick % 2 == 0) sender.send(8444, audio);
            if (tick * 3 / 10 != (tick - 1) * 3 / 10 || tick == 0) sender.send(8445, unit);
          }
        }) {}
  ~PhoneStream() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The properties of every node of this name in pw-dump's output; nullopt
// when pw-dump cannot tell.
std::optional<std::vector<nlohmann::json>> pipewire_nodes(const std::string& name) {
  auto dump = run_to_completion("pw-dump", {}, 10s, 64 << 20);
  if (!dump || dump->exit_status != 0) return std::nullopt;
  auto objects = nlohmann::json::parse(dump->stdout_text, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  std::vector<nlohmann::json> nodes;
  for (const auto& o : objects) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    if (props.is_object() && props.value("node.name", "") == name) nodes.push_back(props);
  }
  return nodes;
}

// The node of this name, if pw-dump lists one.
std::optional<nlohmann::json> pipewire_node(const std::string& name) {
  auto nodes = pipewire_nodes(name);
  if (!nodes || nodes->empty()) return std::nullopt;
  return nodes->front();
}

// How many nodes of this name pw-dump lists; -1 when it cannot tell.
int pipewire_node_count(const std::string& name) {
  auto nodes = pipewire_nodes(name);
  return nodes ? static_cast<int>(nodes->size()) : -1;
}

std::optional<nlohmann::json> wait_for_node(const std::string& name) {
  std::optional<nlohmann::json> node;
  testing::wait_until([&] { return (node = pipewire_node(name)).has_value(); }, 15s);
  return node;
}

// Whether any link leaves the node of this name (a consumer is attached).
bool pipewire_node_linked(const std::string& name) {
  auto dump = run_to_completion("pw-dump", {}, 10s, 64 << 20);
  if (!dump || dump->exit_status != 0) return false;
  auto objects = nlohmann::json::parse(dump->stdout_text, nullptr, false);
  if (!objects.is_array()) return false;
  std::optional<int> node_id;
  for (const auto& o : objects) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    if (props.is_object() && props.value("node.name", "") == name) node_id = o.value("id", -1);
  }
  if (!node_id) return false;
  return std::any_of(objects.begin(), objects.end(), [&](const nlohmann::json& o) {
    return o.value("type", "") == "PipeWire:Interface:Link" && o["info"].value("output-node-id", -2) == *node_id;
  });
}

// A program opening the camera: gst-launch-1.0 takes `frames` frames from the
// node, printing one line per frame stamped with the time it arrived (on the
// consumer's own clock). Wrapped in timeout: a consumer that is never served
// waits for ever.
std::vector<std::string> camera_consumer_args(int frames, int time_limit_s) {
  return {std::to_string(time_limit_s), "gst-launch-1.0", "-v", "pipewiresrc", "target-object=phone_camera",
          "do-timestamp=true", "num-buffers=" + std::to_string(frames), "!", "video/x-raw", "!", "fakesink",
          "silent=false"};
}

// The arrival times, in seconds, of the frames in a camera consumer's output.
std::vector<double> arrival_times(const std::string& output) {
  std::vector<double> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("chain") == std::string::npos) continue;
    auto at = line.find("pts: ");
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "pts: %u:%u:%lf", &hours, &minutes, &seconds) == 3) {
      times.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
  }
  return times;
}

// A program opening the camera through PipeWire's V4L2 emulation: ffmpeg
// reads `frames` frames from /dev/video0 (a placeholder node that
// scripts/with-video-nodes provides) and prints one showinfo line per frame,
// stamped with the time it arrived.
std::vector<std::string> v4l2_consumer_args(int frames, int time_limit_s) {
  return {"timeout", std::to_string(time_limit_s), "pw-v4l2", "ffmpeg", "-hide_banner", "-nostdin",
          "-use_wallclock_as_timestamps", "1", "-f", "v4l2", "-i", "/dev/video0", "-vf", "showinfo=checksum=0",
          "-frames:v", std::to_string(frames), "-f", "null", "-"};
}

std::vector<double> v4l2_arrival_times(const std::string& output) {
  std::vector<double> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("pts_time:");
    double seconds = 0;
    if (line.find("showinfo") != std::string::npos && at != std::string::npos &&
        std::sscanf(line.c_str() + at, "pts_time:%lf", &seconds) == 1) {
      times.push_back(seconds);
    }
  }
  return times;
}

// A kind of camera program, and how to read what it got.
struct CameraClient {
  std::string name;
  std::filesystem::path program;
  std::vector<std::string> (*args)(int frames, int time_limit_s);
  // The frames' arrival times, from the program's output and error text.
  std::vector<double> (*arrivals)(const std::string& out, const std::string& err);
};

CameraClient gst_client() {
  return {"gst-launch-1.0 pipewiresrc", "/usr/bin/timeout", camera_consumer_args,
          [](const std::string& out, const std::string&) { return arrival_times(out); }};
}

CameraClient v4l2_client() {
  return {"pw-v4l2 ffmpeg", KAVRI_SOURCE_DIR "/scripts/with-video-nodes", v4l2_consumer_args,
          [](const std::string&, const std::string& err) { return v4l2_arrival_times(err); }};
}

// One camera program running in the background.
class CameraReader {
 public:
  CameraReader(const CameraClient& client, int frames)
      : client_(client), process_(client.program, client.args(frames, 40), {}, out_.path()) {}

  // The arrival times of the frames it got, once it has ended.
  std::vector<double> finish() {
    const auto status = process_.wait_exit(60s);
    EXPECT_TRUE(status.has_value());
    return client_.arrivals(process_.stdout_text(), process_.stderr_text());
  }
  std::string error_text() const { return process_.stderr_text(); }

 private:
  const CameraClient& client_;
  testing::TempDir out_;
  testing::ChildProcess process_;
};

// A reader served at the phone's pace got all its frames at about 30 a
// second: a camera that stalls shows as missing frames or a low rate, frames
// that backed up and come late show as a rate far above the phone's. The
// lower bound leaves room for a reader that a loaded machine starves of CPU
// (ffmpeg's V4L2 readers fell to 23 a second on 8 cores with a load of 20; a
// stalling camera gave 0 to 7).
void expect_phone_pace(const std::vector<double>& times, std::size_t frames, const std::string& error_text) {
  ASSERT_EQ(times.size(), frames) << error_text.substr(0, 4000);
  const double rate = (frames - 1) / (times.back() - times.front());
  EXPECT_GE(rate, 20.0);
  EXPECT_LE(rate, 40.0);
}

// The names of the sound server's sinks or sources ("sinks" / "sources").
std::vector<std::string> pulse_names(const char* kind) {
  std::vector<std::string> names;
  auto listed = run_to_completion("pactl", {"--format=json", "list", kind});
  if (!listed) return names;
  auto devices = nlohmann::json::parse(listed->stdout_text, nullptr, false);
  if (!devices.is_array()) return names;
  for (const auto& d : devices) names.push_back(d.value("name", ""));
  return names;
}

std::optional<std::string> pulse_description(const char* kind, const std::string& name) {
  auto listed = run_to_completion("pactl", {"--format=json", "list", kind});
  if (!listed) return std::nullopt;
  auto devices = nlohmann::json::parse(listed->stdout_text, nullptr, false);
  if (!devices.is_array()) return std::nullopt;
  for (const auto& d : devices) {
    if (d.value("name", "") == name) return d.value("description", "");
  }
  return std::nullopt;
}

bool answers_status(unsigned short port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = kavri::KavriDaemonService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  kavri::GetStatusRequest request;
  kavri::DaemonStatus status;
  return stub->GetStatus(&context, request, &status).ok();
}

// Whether the signaling server serves its browser page (HTTP 200) within 5 s.
bool answers_browser_page(unsigned short port) {
  auto fetched = run_to_completion("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                            "http://127.0.0.1:" + std::to_string(port) + "/browser"},
                                   10s);
  return fetched && fetched->stdout_text == "200";
}

// The PipeWire server of scripts/with-pipewire (the test's siblings
// "pipewire" and "pipewire-pulse") held stopped, as a server that does not
// answer, until resume or destruction.
class StoppedServer {
 public:
  StoppedServer() {
    for (const char* name : {"pipewire", "pipewire-pulse"}) {
      for (pid_t pid : running_children_of(::getppid(), name)) {
        if (process_stat(pid)->comm == name) pids_.push_back(pid);
      }
    }
    for (pid_t pid : pids_) stop_process(pid);
  }
  ~StoppedServer() { resume(); }
  std::size_t processes() const { return pids_.size(); }
  void resume() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// The camera's program, as the daemon's children are named in /proc.
const std::string kCameraProgram = "kavri-camera";

// Whether a program opening the camera gets `frames` frames from it.
::testing::AssertionResult camera_serves(int frames) {
  auto consumed = run_to_completion("timeout", camera_consumer_args(frames, 40), 60s);
  if (!consumed) return ::testing::AssertionFailure() << consumed.error().report();
  const auto times = arrival_times(consumed->stdout_text);
  if (consumed->exit_status != 0 || times.size() != static_cast<std::size_t>(frames)) {
    return ::testing::AssertionFailure() << "status " << consumed->exit_status << ", " << times.size()
                                         << " frames: " << consumed->stderr_text;
  }
  return ::testing::AssertionSuccess();
}

class PipeWireDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime != nullptr && std::filesystem::exists(std::string(runtime) + "/pipewire-0"))
        << "run this test under scripts/with-pipewire";
  }
};

TEST_F(PipeWireDaemon, PublishesABlackCameraAndASilentMicrophone) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;

  auto camera = wait_for_node("phone_camera");
  ASSERT_TRUE(camera.has_value()) << daemon.log();
  EXPECT_EQ(camera->value("media.class", ""), "Video/Source");
  // What the camera portal, and so every browser, needs to list it.
  EXPECT_EQ(camera->value("media.role", ""), "Camera");
  EXPECT_EQ(camera->value("node.description", ""), "Phone_Camera");
  // The camera portal, and so every browser and sandboxed program, lists only
  // nodes in the camera role.
  EXPECT_EQ(camera->value("media.role", ""), "Camera");
  auto mic = wait_for_node("kavri_mic");
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->value("media.class", ""), "Audio/Source");
  EXPECT_EQ(pulse_description("sources", "kavri_mic"), "Phone_Mic");
  EXPECT_EQ(pulse_description("sinks", "kavri_mic_sink"), "Phone_Mic");

  testing::TempDir out;
  auto captured = run_to_completion(
      "timeout", {"20", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=phone_camera", "num-buffers=5", "!",
                  "video/x-raw,format=NV12,width=1920,height=1080", "!", "filesink",
                  "location=" + (out / "frames").string()},
      30s);
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ(captured->exit_status, 0) << captured->stderr_text;
  const std::string frames = testing::read_file(out / "frames").value_or("");
  ASSERT_EQ(frames.size(), 5 * kFrameBytes);
  for (std::size_t f = 0; f < 5; ++f) {
    const char* frame = frames.data() + f * kFrameBytes;
    EXPECT_TRUE(std::all_of(frame, frame + 1920 * 1080, [](char b) { return b == 16; })) << "luma of frame " << f;
    EXPECT_TRUE(std::all_of(frame + 1920 * 1080, frame + kFrameBytes, [](char b) { return b == char(128); }))
        << "chroma of frame " << f;
  }

  // pw-cat records until interrupted; what it wrote is on its output.
  auto recorded = run_to_completion("timeout", {"-s", "INT", "1.5", "pw-cat", "--record", "--target", "kavri_mic",
                                                "--format", "s16", "--rate", "48000", "--channels", "1", "-"},
                                    20s);
  ASSERT_TRUE(recorded.ok());
  const std::string& audio = recorded->stdout_text;
  EXPECT_GE(audio.size(), 48000u * 2 / 2) << recorded->stderr_text;  // at least half a second
  EXPECT_TRUE(std::all_of(audio.begin(), audio.end(), [](char b) { return b == 0; }));
  // Silence is also what a source with no player behind it gives: the
  // daemon's player must still be running.
  EXPECT_TRUE(daemon.child("pw-cat").has_value());
  EXPECT_TRUE(daemon.child("kavri-camera").has_value());
  EXPECT_TRUE(daemon.running());
}

TEST_F(PipeWireDaemon, ARestartReusesTheMicrophoneDevices) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Daemon daemon(true);
    ASSERT_TRUE(daemon.wait_started()) << daemon.log();
    PhoneStream phone;
    ASSERT_TRUE(wait_for_node("kavri_mic").has_value());
    ASSERT_TRUE(wait_for_node("phone_camera").has_value());
    auto sinks = pulse_names("sinks");
    auto sources = pulse_names("sources");
    EXPECT_EQ(std::count(sinks.begin(), sinks.end(), "kavri_mic_sink"), 1);
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "kavri_mic"), 1);
    daemon.stop(SIGTERM);
  }
}

// The usual order of a meeting program: it opens the camera, then the phone
// connects.
TEST_F(PipeWireDaemon, AProgramThatOpensTheCameraBeforeThePhoneStreamsGetsItsFrames) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  // Nothing has been sent yet: the camera is there all the same.
  ASSERT_TRUE(wait_for_node("phone_camera").has_value());
  testing::TempDir out;
  testing::ChildProcess consumer("/usr/bin/timeout", camera_consumer_args(30, 40), {}, out.path());
  ASSERT_TRUE(testing::wait_until([] { return pipewire_node_linked("phone_camera"); }, 15s, 50ms))
      << consumer.stderr_text();

  PhoneStream phone;
  const auto status = consumer.wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << consumer.stderr_text();
  EXPECT_EQ(arrival_times(consumer.stdout_text()).size(), 30u);
}

TEST_F(PipeWireDaemon, AProgramGetsThePhonesThirtyFramesASecond) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value());

  constexpr int kFrames = 150;
  auto consumed = run_to_completion("timeout", camera_consumer_args(kFrames, 40), 60s);
  ASSERT_TRUE(consumed.ok());
  EXPECT_EQ(consumed->exit_status, 0) << consumed->stderr_text;
  const auto times = arrival_times(consumed->stdout_text);
  ASSERT_EQ(times.size(), std::size_t{kFrames});
  // The phone sends 30 units a second; frames lost between the daemon and
  // the consumer show as a lower rate over the whole run.
  const double rate = (kFrames - 1) / (times.back() - times.front());
  EXPECT_GE(rate, 27.0);
}

// Programs open a camera, close it and open it again at once (probing its
// formats, switching a resolution, reloading a page), and two programs may
// read it at the same time. Each reader, whenever it opens the camera, gets
// the phone's frames at the phone's pace.
TEST_F(PipeWireDaemon, CameraReadersOpeningAtAnyMomentGetThePhonesPace) {
  auto succeeds = [](const std::string& program, const std::vector<std::string>& args) {
    auto done = run_to_completion(program, args);
    return done.ok() && done->exit_status == 0;
  };
  const bool have_v4l2 = succeeds("sh", {"-c", "command -v pw-v4l2 && command -v ffmpeg"}) &&
                         succeeds(KAVRI_SOURCE_DIR "/scripts/with-video-nodes", {"true"});
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value());

  constexpr int kFrames = 90;
  std::vector<CameraClient> clients = {gst_client()};
  if (have_v4l2) clients.push_back(v4l2_client());
  for (const CameraClient& client : clients) {
    SCOPED_TRACE(client.name);
    {
      SCOPED_TRACE("first reader");
      CameraReader first(client, kFrames);
      expect_phone_pace(first.finish(), kFrames, first.error_text());
    }
    {
      SCOPED_TRACE("reopened as soon as the first reader left");
      CameraReader again(client, kFrames);
      expect_phone_pace(again.finish(), kFrames, again.error_text());
    }
    {
      SCOPED_TRACE("two readers at once");
      CameraReader one(client, kFrames), two(client, kFrames);
      expect_phone_pace(one.finish(), kFrames, one.error_text());
      expect_phone_pace(two.finish(), kFrames, two.error_text());
    }
  }
  EXPECT_TRUE(daemon.running());
  if (!have_v4l2) GTEST_SKIP() << "gst readers passed; pw-v4l2, ffmpeg or placeholder video nodes are missing";
}

TEST_F(PipeWireDaemon, KillingTheHelperProgramsLeavesTheDaemonServing) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value());
  for (const std::string program : {"kavri-camera", "pw-cat"}) {
    SCOPED_TRACE(program);
    std::optional<pid_t> child;
    ASSERT_TRUE(testing::wait_until([&] { return (child = daemon.child(program)).has_value(); }, 10s));
    ::kill(*child, SIGKILL);
    // Frames and samples go on being pushed into the dead child's pipe.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(daemon.running()) << daemon.log();
  }
  EXPECT_TRUE(answers_status(daemon.grpc_port()));
  EXPECT_TRUE(testing::udp_port_taken(8444));
  EXPECT_TRUE(testing::udp_port_taken(8445));
  EXPECT_TRUE(daemon.running());
}

TEST_F(PipeWireDaemon, WithoutPipewireTheDaemonFallsBackToMockSinks) {
  Daemon daemon(false);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_THAT(log, ::testing::HasSubstr("MockVideoSink 'Phone Camera' opened: 1920x1080 @ 30fps"));
  EXPECT_THAT(log, ::testing::HasSubstr("MockAudioSink 'Phone Mic' opened: 48000Hz, 1 channels"));
  EXPECT_FALSE(daemon.child("kavri-camera").has_value());
  PhoneStream phone;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(daemon.running());
}

// A camera program that stops reading (stuck, or stopped as here) must hold
// up neither the microphone nor, for long, the camera: the daemon starts a
// fresh one and says why.
TEST_F(PipeWireDaemon, ACameraProgramThatStopsReadingHoldsUpNeitherTheMicrophoneNorTheCamera) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon.log();
  std::optional<pid_t> camera, player;
  ASSERT_TRUE(testing::wait_until([&] { return (camera = daemon.child(kCameraProgram)).has_value(); }, 10s));
  ASSERT_TRUE(testing::wait_until([&] { return (player = daemon.child("pw-cat")).has_value(); }, 10s));
  ASSERT_TRUE(stop_process(*camera));

  // The phone's samples (480 every 20 ms, 96,000 bytes a second) keep going
  // into the player; a third of them over 3 s is far above what the player
  // reads from the server alone (a few hundred bytes a second).
  const long long before = bytes_read(*player);
  std::this_thread::sleep_for(3s);
  EXPECT_GT(bytes_read(*player) - before, 96000) << daemon.log();
  auto recorded = run_to_completion("timeout", {"-s", "INT", "1.5", "pw-cat", "--record", "--target", "kavri_mic",
                                                "--format", "s16", "--rate", "48000", "--channels", "1", "-"},
                                    20s);
  ASSERT_TRUE(recorded.ok());
  EXPECT_GE(recorded->stdout_text.size(), 48000u * 2 / 2) << recorded->stderr_text;

  // The stuck program is replaced by a fresh one, whose node serves frames.
  std::optional<pid_t> fresh;
  EXPECT_TRUE(testing::wait_until(
      [&] { return (fresh = daemon.child(kCameraProgram)).has_value() && *fresh != *camera; }, 15s))
      << daemon.log();
  EXPECT_TRUE(testing::wait_until([&] { return !runs(*camera); }, 5s));
  EXPECT_THAT(daemon.log(), ::testing::HasSubstr(kCameraProgram + " (pid " + std::to_string(*camera) +
                                                 ") took no input for"));
  EXPECT_TRUE(camera_serves(30)) << daemon.log();
  EXPECT_TRUE(answers_status(daemon.grpc_port()));
  if (runs(*camera)) ::kill(*camera, SIGKILL);
}

// However the daemon ends, its helper programs end with it, also when they
// would not notice the end of their input (stopped, as a stuck program is),
// so a daemon started after it publishes one camera and one microphone.
TEST_F(PipeWireDaemon, HelperProgramsEndWithTheDaemonAndTheNextOnePublishesOneOfEach) {
  for (int signal_number : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    std::vector<pid_t> helpers;
    {
      Daemon daemon(true);
      ASSERT_TRUE(daemon.wait_started()) << daemon.log();
      PhoneStream phone;
      ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon.log();
      ASSERT_TRUE(wait_for_node("kavri_mic").has_value()) << daemon.log();
      ASSERT_TRUE(testing::wait_until([&] { return daemon.children().size() >= 2; }, 10s));
      helpers = daemon.children();
      for (pid_t pid : helpers) ASSERT_TRUE(stop_process(pid));
      daemon.stop(signal_number);
    }
    for (pid_t pid : helpers) {
      EXPECT_TRUE(testing::wait_until([&] { return !runs(pid); }, 5s)) << "helper " << pid << " outlived the daemon";
    }
    EXPECT_TRUE(testing::wait_until([] { return pipewire_node_count("phone_camera") == 0; }, 10s, 100ms));

    Daemon next(true);
    ASSERT_TRUE(next.wait_started()) << next.log();
    ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << next.log();
    ASSERT_TRUE(wait_for_node("kavri_mic").has_value()) << next.log();
    EXPECT_EQ(pipewire_node_count("phone_camera"), 1);
    EXPECT_EQ(pipewire_node_count("kavri_mic"), 1);
    auto sources = pulse_names("sources");
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "kavri_mic"), 1);
    // Left alone by a daemon whose helpers outlived it, they would stay.
    for (pid_t pid : helpers) {
      if (runs(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A server that does not answer when the daemon starts: start-up goes on
// past the helper programs' deadlines, and the log says what was not
// published and which program did not answer.
TEST_F(PipeWireDaemon, AServerThatDoesNotAnswerAtStartDelaysNeitherControlNorSignaling) {
  std::optional<Daemon> daemon;
  {
    StoppedServer server;
    ASSERT_EQ(server.processes(), 2u);
    daemon.emplace(true);
    ASSERT_TRUE(daemon->wait_started()) << daemon->log();
    // The line comes just before the port is bound.
    EXPECT_TRUE(testing::wait_until([&] { return answers_status(daemon->grpc_port()); }, 10s, 100ms));
    EXPECT_TRUE(answers_browser_page(daemon->whip_port()));
    EXPECT_THAT(daemon->log(), ::testing::HasSubstr("Microphone source 'kavri_mic' not published: pactl"));
    EXPECT_THAT(daemon->log(), ::testing::HasSubstr("(the sound server does not answer)"));
  }
  // Resumed: the camera's program, started meanwhile, publishes the phone's
  // frames.
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon->log();
  EXPECT_TRUE(camera_serves(30)) << daemon->log();
}

TEST_F(PipeWireDaemon, AServerThatStopsMidStreamLeavesControlAndSignalingAnswering) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  PhoneStream phone;
  ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon.log();
  {
    StoppedServer server;
    ASSERT_EQ(server.processes(), 2u);
    // Past the point where the helpers, stuck on the server, are given up.
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(answers_status(daemon.grpc_port())) << "second " << i;
      EXPECT_TRUE(answers_browser_page(daemon.whip_port())) << "second " << i;
    }
  }
  EXPECT_TRUE(camera_serves(30)) << daemon.log();
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace kavri::daemon
