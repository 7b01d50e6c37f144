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
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process_runner.h"
#include "free_port.h"
#include "kavri.grpc.pb.h"
#include "media_test_support.h"
#include "pipewire_test_support.h"
#include "process_stat.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace pipewire_test;
using namespace std::chrono_literals;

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
  testing::BackgroundProgram consumer("/usr/bin/timeout", camera_consumer_args(30, 40), {}, out.path());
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

// Whether pw-dump lists a node of this name now; none when its listing says
// nothing (no core object: a server just resumed can give a new client an
// empty listing for a moment).
std::optional<bool> listed_now(const std::string& name) {
  auto dump = run_to_completion("pw-dump", {}, 10s, 64 << 20);
  if (!dump || dump->exit_status != 0) return std::nullopt;
  auto objects = nlohmann::json::parse(dump->stdout_text, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  bool core = false, node = false;
  for (auto& o : objects) {
    core = core || o.value("type", "") == "PipeWire:Interface:Core";
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    node = node || (props.is_object() && props.value("node.name", "") == name);
  }
  if (!core) return std::nullopt;
  return node;
}

// The camera and the microphone are said to be registered only once they
// are: the camera when its node is listed, the microphone when its devices
// are; not while the server does not answer, and then once it answers
// again.
TEST_F(PipeWireDaemon, TheDevicesAreSaidRegisteredOnlyOnceTheyAre) {
  const std::string camera_line =
      " INFO kavri_sink::pipewire: Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'";
  const std::string mic_line =
      " INFO kavri_sink::pipewire: Successfully registered PipeWire system Audio/Source mic node 'kavri_mic'";
  auto said = [](Daemon& d, const std::string& line) { return d.log().find(line) != std::string::npos; };
  std::optional<bool> listed;
  {
    SCOPED_TRACE("a server that answers");
    Daemon daemon(true);
    ASSERT_TRUE(testing::wait_until([&] { return said(daemon, camera_line); }, 20s)) << daemon.log();
    ASSERT_TRUE(testing::wait_until([&] { return (listed = listed_now("phone_camera")).has_value(); }, 10s));
    EXPECT_TRUE(*listed) << daemon.log();
    EXPECT_TRUE(testing::wait_until([&] { return said(daemon, mic_line); }, 20s)) << daemon.log();
  }
  SCOPED_TRACE("a server that does not answer at first");
  std::optional<Daemon> daemon;
  {
    StoppedServer server;
    ASSERT_EQ(server.processes(), 2u);
    daemon.emplace(true);
    ASSERT_TRUE(daemon->wait_started()) << daemon->log();
    EXPECT_THAT(daemon->log(), ::testing::HasSubstr("Microphone source 'kavri_mic' not published: pactl"));
    // Its program runs, waiting for the server.
    EXPECT_TRUE(testing::wait_until([&] { return daemon->child(kCameraProgram).has_value(); }, 10s));
    EXPECT_THAT(daemon->log(), ::testing::Not(::testing::HasSubstr(mic_line)));
    EXPECT_THAT(daemon->log(), ::testing::Not(::testing::HasSubstr(camera_line)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return said(*daemon, camera_line); }, 20s)) << daemon->log();
  ASSERT_TRUE(testing::wait_until([&] { return (listed = listed_now("phone_camera")).has_value(); }, 10s));
  EXPECT_TRUE(*listed) << daemon->log();
  ASSERT_TRUE(testing::wait_until([&] { return said(*daemon, mic_line); }, 20s)) << daemon->log();
  ASSERT_TRUE(testing::wait_until([&] { return (listed = listed_now("kavri_mic")).has_value(); }, 10s));
  EXPECT_TRUE(*listed) << daemon->log();
  const auto sources = pulse_names("sources");
  EXPECT_NE(std::find(sources.begin(), sources.end(), "kavri_mic"), sources.end());
}

// Why the camera's program ended is in the daemon's log, as the program said
// it, under the sink's target, also with no phone streaming (no frame is
// pushed, so the media thread never comes by the camera meanwhile). The
// program is made to fail by what only its input can bring: a frame note
// naming a slot that does not exist, written into the daemon's pipe
// through /proc.
TEST_F(PipeWireDaemon, WhyTheCameraProgramEndedIsInTheDaemonsLog) {
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon.log();
  std::optional<pid_t> camera;
  ASSERT_TRUE(testing::wait_until([&] { return (camera = daemon.child(kCameraProgram)).has_value(); }, 10s));
  {
    const int input = ::open(("/proc/" + std::to_string(*camera) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(input, 0) << std::strerror(errno);
    // slot, bytes, number (64 bits, little-endian)
    const std::uint32_t note[4] = {99, static_cast<std::uint32_t>(kFrameBytes), 1, 0};
    EXPECT_EQ(::write(input, note, sizeof note), static_cast<ssize_t>(sizeof note));
    ::close(input);
  }
  EXPECT_TRUE(testing::wait_until([&] { return !runs(*camera); }, 10s));
  const std::string said = " (pid " + std::to_string(*camera) + "): kavri-camera: a frame note names slot 99 of ";
  std::string line;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::istringstream log(daemon.log());
        while (std::getline(log, line)) {
          if (line.find(said) != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << daemon.log();
  EXPECT_THAT(line, ::testing::HasSubstr(" WARN kavri_sink::pipewire: Camera program "));
  EXPECT_TRUE(daemon.running());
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
