// The real kavri-camera against a real, private PipeWire server: run under
// scripts/with-pipewire, which provides XDG_RUNTIME_DIR. Frames are written
// into its standard input as the camera sink writes them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_stat.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::camera {
namespace {

using namespace std::chrono_literals;
using sink::run_to_completion;

constexpr std::size_t kFrameBytes = 1920 * 1080 * 3 / 2;

std::string runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir == nullptr ? "" : dir;
}

// The PipeWire server that serves this test's runtime directory.
std::optional<pid_t> pipewire_server() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (testing::read_file(entry.path() / "comm").value_or("") != "pipewire\n") continue;
    const std::string environ = testing::read_file(entry.path() / "environ").value_or("");
    if (environ.find("XDG_RUNTIME_DIR=" + runtime_dir() + '\0') != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

bool node_listed(const std::string& name) {
  auto listed = run_to_completion("pw-cli", {"ls", "Node"}, 10s);
  return listed && listed->stdout_text.find("node.name = \"" + name + "\"") != std::string::npos;
}

// Writes the whole frame, however long the program takes (the test's own
// limits bound the wait).
bool write_frame(sink::ChildProcess& camera, const std::vector<std::uint8_t>& frame) {
  auto written = camera.write_until(frame, std::chrono::steady_clock::now() + 60s);
  return written.ok() && *written == frame.size();
}

// Frames at about the phone's pace on a thread, for as long as it lives.
class FrameWriter {
 public:
  explicit FrameWriter(sink::ChildProcess& camera)
      : thread_([this, &camera] {
          const std::vector<std::uint8_t> frame(kFrameBytes, 16);
          while (!stop_.load()) {
            (void)write_frame(camera, frame);
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~FrameWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CameraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(runtime_dir() + "/pipewire-0")) << "run this test under scripts/with-pipewire";
  }
};

// A PipeWire server that stops answering (stopped, hung, busy) must not stop
// the daemon's writes: the program keeps taking frames, dropping all but the
// newest, and serves readers again once the server answers. The end of its
// input (the daemon closed the pipe, or ended) ends it.
TEST_F(CameraProgram, KeepsReadingWhileThePipeWireServerDoesNotAnswerAndEndsWithItsInput) {
  auto started = sink::ChildProcess::spawn_with_piped_stdin(KAVRI_CAMERA_PATH, {"1920", "1080", "30"});
  ASSERT_TRUE(started.ok());
  std::optional<sink::ChildProcess> camera(std::move(started).value());
  const pid_t pid = camera->pid();
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  const auto server = pipewire_server();
  ASSERT_TRUE(server.has_value());

  ASSERT_EQ(::kill(*server, SIGSTOP), 0);
  // 60 frames are some 190 MB and a pipe holds 64 KiB: the writes end only
  // if the program reads on while the server is stopped.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const std::vector<std::uint8_t> frame(kFrameBytes, 16);
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(write_frame(*camera, frame));
    written = true;
  });
  const bool taken_while_stopped = testing::wait_until([&] { return written.load(); }, 30s, 10ms);
  ::kill(*server, SIGCONT);
  writer.join();
  EXPECT_TRUE(taken_while_stopped);
  EXPECT_TRUE(testing::runs(pid));

  {
    FrameWriter frames(*camera);
    auto captured = run_to_completion("timeout", {"20", "gst-launch-1.0", "-q", "pipewiresrc",
                                                  "target-object=phone_camera", "num-buffers=5", "!",
                                                  "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                                      30s);
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->exit_status, 0) << captured->stderr_text;
  }

  camera.reset();  // closes its input
  EXPECT_TRUE(testing::wait_until([&] { return !testing::runs(pid); }, 10s, 10ms));
}

// A desktop may start the camera's program before its PipeWire server
// answers (or restart the server under it): the program waits, taking its
// frames all the while, and publishes the node once the server is there. The
// server appears here as a socket path (PIPEWIRE_REMOTE) that at first leads
// nowhere and then to the real server.
TEST_F(CameraProgram, WaitsForAServerThatIsNotThereYetReadingOnAndPublishesOnceItAnswers) {
  testing::TempDir dir;
  const std::string remote = (dir / "pipewire-0").string();
  std::optional<sink::ChildProcess> camera;
  {
    testing::ScopedEnv no_server_yet("PIPEWIRE_REMOTE", remote);
    auto started = sink::ChildProcess::spawn_with_piped_stdin(KAVRI_CAMERA_PATH, {"1920", "1080", "30"});
    ASSERT_TRUE(started.ok());
    camera.emplace(std::move(started).value());
  }
  const pid_t pid = camera->pid();
  // Some 90 MB: taken only by a program that reads while it waits.
  const std::vector<std::uint8_t> frame(kFrameBytes, 16);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(write_frame(*camera, frame)) << "frame " << i;
  EXPECT_TRUE(testing::runs(pid));
  EXPECT_FALSE(node_listed("phone_camera"));

  std::filesystem::create_symlink(runtime_dir() + "/pipewire-0", remote);
  FrameWriter frames(*camera);
  EXPECT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  auto captured = run_to_completion("timeout", {"20", "gst-launch-1.0", "-q", "pipewiresrc",
                                                "target-object=phone_camera", "num-buffers=5", "!",
                                                "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                                    30s);
  ASSERT_TRUE(captured.ok());
  EXPECT_EQ(captured->exit_status, 0) << captured->stderr_text;
  EXPECT_TRUE(testing::runs(pid));
}

}  // namespace
}  // namespace kavri::camera
