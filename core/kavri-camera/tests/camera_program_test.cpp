// The real kavri-camera against a real, private PipeWire server: run under
// scripts/with-pipewire, which provides XDG_RUNTIME_DIR. Frames are handed
// over as the camera sink hands them: into frame slots, with a note on the
// program's standard input.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process_runner.h"
#include "frame_slots.h"
#include "piped_child.h"
#include "process_stat.h"
#include "program_run.h"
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

// Whether a program opening the camera gets five frames from it.
::testing::AssertionResult a_reader_gets_five_frames() {
  auto captured = run_to_completion("timeout", {"20", "gst-launch-1.0", "-q", "pipewiresrc",
                                                "target-object=phone_camera", "num-buffers=5", "!",
                                                "video/x-raw,format=NV12,width=1920,height=1080", "!", "fakesink"},
                                    30s);
  if (!captured) return ::testing::AssertionFailure() << captured.error().message();
  if (captured->exit_status != 0) return ::testing::AssertionFailure() << captured->stderr_text;
  return ::testing::AssertionSuccess();
}

// The program and its frame slots, fed as the camera sink feeds them.
class Handover {
 public:
  // `program` with `args` before kavri-camera's own (the program's stand-in
  // for tests).
  explicit Handover(const std::string& program = KAVRI_CAMERA_PATH, std::vector<std::string> args = {}) {
    std::string error;
    writer_ = SlotWriter::create(kFrameBytes, &error);
    EXPECT_TRUE(writer_) << error;
    const int fds[] = {writer_->fd(), writer_->state_fd()};
    for (const char* arg : {"1920", "1080", "30", "3"}) args.push_back(arg);
    auto started = sink::PipedChild::spawn_with_piped_stdin(program, args, 0, fds);
    EXPECT_TRUE(started.ok());
    if (started) camera_.emplace(std::move(started).value());
  }
  sink::PipedChild& camera() { return *camera_; }
  void end_input() { camera_.reset(); }

  // Puts a frame of luma `luma` and chroma `chroma` into a slot and sends
  // its note, however long the program takes (the test's limits bound the
  // wait).
  bool write_frame(std::uint8_t luma = 16, std::uint8_t chroma = 128) {
    std::lock_guard lock(mutex_);
    auto slot = writer_->begin();
    if (!slot) return false;
    std::memset(slot->bytes.data(), luma, 1920 * 1080);
    std::memset(slot->bytes.data() + 1920 * 1080, chroma, kFrameBytes - 1920 * 1080);
    const FrameNote note = writer_->publish(*slot);
    auto written = camera_->write_until({reinterpret_cast<const std::uint8_t*>(&note), sizeof note},
                                        std::chrono::steady_clock::now() + 60s);
    return written.ok() && *written == sizeof note;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<SlotWriter> writer_;
  std::optional<sink::PipedChild> camera_;
};

// Frames at about the phone's pace (or `interval`) on a thread, for as long
// as it lives; frame n has luma and chroma fill_of(n).
std::uint8_t fill_of(int n) { return static_cast<std::uint8_t>(1 + n % 250); }

class FrameWriter {
 public:
  explicit FrameWriter(Handover& handover, std::chrono::milliseconds interval = 33ms, bool numbered = false)
      : thread_([this, &handover, interval, numbered] {
          // On a grid, so that a write held up on a loaded machine does not
          // slow the pace of the rest.
          const auto start = std::chrono::steady_clock::now();
          for (int n = 0; !stop_.load(); ++n) {
            (void)(numbered ? handover.write_frame(fill_of(n), fill_of(n)) : handover.write_frame());
            std::this_thread::sleep_until(start + (n + 1) * interval);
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
  Handover handover;
  const pid_t pid = handover.camera().pid();
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  const auto server = pipewire_server();
  ASSERT_TRUE(server.has_value());

  ASSERT_EQ(::kill(*server, SIGSTOP), 0);
  // The pipe holds thousands of notes: what tells that the program reads on
  // while the server is stopped is that none stays unread.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(handover.write_frame());
  const bool taken_while_stopped = testing::wait_until(
      [&] { return handover.camera().unread_input_bytes() == std::optional<std::size_t>(0); }, 30s, 10ms);
  ::kill(*server, SIGCONT);
  EXPECT_TRUE(taken_while_stopped);
  EXPECT_TRUE(testing::runs(pid));

  {
    FrameWriter frames(handover);
    EXPECT_TRUE(a_reader_gets_five_frames());
  }

  handover.end_input();  // closes its input
  EXPECT_TRUE(testing::wait_until([&] { return !testing::runs(pid); }, 10s, 10ms));
}

// A desktop may start the camera's program before its PipeWire server
// answers (or restart the server under it): the program waits, taking its
// notes all the while, and publishes the node once the server is there. The
// server appears here as a socket path (PIPEWIRE_REMOTE) that at first leads
// nowhere and then to the real server.
TEST_F(CameraProgram, WaitsForAServerThatIsNotThereYetReadingOnAndPublishesOnceItAnswers) {
  testing::TempDir dir;
  const std::string remote = (dir / "pipewire-0").string();
  std::optional<Handover> handover;
  {
    testing::ScopedEnv no_server_yet("PIPEWIRE_REMOTE", remote);
    handover.emplace();
  }
  const pid_t pid = handover->camera().pid();
  // Taken only by a program that reads while it waits: none stays unread.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(handover->write_frame()) << "frame " << i;
  EXPECT_TRUE(testing::wait_until(
      [&] { return handover->camera().unread_input_bytes() == std::optional<std::size_t>(0); }, 30s, 10ms));
  EXPECT_TRUE(testing::runs(pid));
  EXPECT_FALSE(node_listed("phone_camera"));

  std::filesystem::create_symlink(runtime_dir() + "/pipewire-0", remote);
  FrameWriter frames(*handover);
  EXPECT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  EXPECT_TRUE(a_reader_gets_five_frames());
  EXPECT_TRUE(testing::runs(pid));
}

// Each of `frames` frames in `got` is one whole frame of writer values
// (fill_of), and each is newer than the one before.
void expect_whole_and_ever_newer(const std::string& got, int frames) {
  ASSERT_EQ(got.size(), std::size_t(frames) * kFrameBytes);
  int previous = -1;
  for (int f = 0; f < frames; ++f) {
    const auto* frame = reinterpret_cast<const std::uint8_t*>(got.data()) + f * kFrameBytes;
    const std::uint8_t value = frame[0];
    ASSERT_TRUE(std::all_of(frame, frame + kFrameBytes, [&](std::uint8_t b) { return b == value; }))
        << "frame " << f << " is made of more than one";
    if (previous >= 0) {
      // Values go round from 250 to 1; a frame is newer when it is less than
      // half the round ahead.
      const int ahead = (value - previous + 250) % 250;
      EXPECT_TRUE(ahead > 0 && ahead < 125) << "frame " << f << " (" << int(value) << ") after " << previous;
    }
    previous = value;
  }
}

// Frames written faster than the phone's, each of its own value: every frame
// a consumer gets is one whole frame, and each is newer than the one before.
TEST_F(CameraProgram, AConsumerGetsOnlyWholeFramesEachNewerThanTheLast) {
  Handover handover;
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  FrameWriter frames(handover, 15ms, true);
  testing::TempDir out;
  constexpr int kFrames = 40;
  auto captured = run_to_completion(
      "timeout", {"30", "gst-launch-1.0", "-q", "pipewiresrc", "target-object=phone_camera",
                  "num-buffers=" + std::to_string(kFrames), "!", "video/x-raw,format=NV12,width=1920,height=1080", "!",
                  "filesink", "location=" + (out / "frames").string()},
      40s);
  ASSERT_TRUE(captured.ok());
  ASSERT_EQ(captured->exit_status, 0) << captured->stderr_text;
  expect_whole_and_ever_newer(testing::read_file(out / "frames").value_or(""), kFrames);
}

std::string note_bytes(std::uint32_t slot, std::uint32_t bytes, std::uint64_t number) {
  const FrameNote note{slot, bytes, number};
  return std::string(reinterpret_cast<const char*>(&note), sizeof note);
}

// Input the program cannot take ends it at once with status 3 and a line
// saying what is wrong; it never reads outside its slots. The input comes
// through a pipe, as from the daemon, and from a file, which is always ready
// to be read.
TEST_F(CameraProgram, BadInputEndsTheProgramWithAClearError) {
  std::string error;
  auto slots = SlotWriter::create(kFrameBytes, &error);
  ASSERT_TRUE(slots) << error;
  auto small = SlotWriter::create(kFrameBytes / 2, &error);
  ASSERT_TRUE(small) << error;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  struct Case {
    const char* what;
    std::string slots_path;  // empty: no descriptor 3
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a slot out of range", self + std::to_string(slots->fd()), note_bytes(kSlotCount, kFrameBytes, 1),
       "kavri-camera: a frame note names slot 16 of 16\n"},
      {"a size that does not match", self + std::to_string(slots->fd()), note_bytes(0, 1280 * 720 * 3 / 2, 1),
       "kavri-camera: a frame note gives 1382400 bytes for frames of 3110400\n"},
      {"a number that does not rise", self + std::to_string(slots->fd()),
       note_bytes(0, kFrameBytes, 2) + note_bytes(1, kFrameBytes, 2), "kavri-camera: frame note 2 came after 2\n"},
      {"half a note at the end", self + std::to_string(slots->fd()),
       note_bytes(0, kFrameBytes, 1) + note_bytes(1, kFrameBytes, 2).substr(0, 9),
       "kavri-camera: its input ended inside a frame note\n"},
      {"a closed input", self + std::to_string(slots->fd()), "",
       "kavri-camera: its input ended (the daemon closed it, or ended)\n"},
      {"slots too small for the size", self + std::to_string(small->fd()), "",
       "kavri-camera: the frame slots at descriptor 3 hold 24907776 bytes, not the 49811456 that frames of 3110400 "
       "bytes need\n"},
      {"no slots", "", "", "kavri-camera: no frame slots at descriptor 3: Bad file descriptor\n"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string input = dir / "input";
    testing::write_file(input, c.input);
    // Descriptor 4: the state of whichever slots are descriptor 3.
    const SlotWriter& given = c.slots_path == self + std::to_string(small->fd()) ? *small : *slots;
    const std::string state_path = self + std::to_string(given.state_fd());
    const std::string redirect = c.slots_path.empty() ? "" : " 3<>\"$2\" 4<>\"$3\"";
    for (const std::string& run_it : {"exec \"$0\" 1920 1080 30 3" + redirect + " <\"$1\"",
                                      "cat \"$1\" | \"$0\" 1920 1080 30 3" + redirect}) {
      SCOPED_TRACE(std::string(c.what) + ", " + run_it);
      auto run = run_to_completion("sh", {"-c", run_it, KAVRI_CAMERA_PATH, input, c.slots_path, state_path}, 20s);
      ASSERT_TRUE(run.ok());
      EXPECT_EQ(run->exit_status, 3);
      // The one line that says why; a line saying it reached the server may
      // come first.
      std::string said = run->stderr_text;
      const std::string reached = "kavri-camera: connected to the PipeWire server\n";
      if (said.starts_with(reached)) said.erase(0, reached.size());
      EXPECT_EQ(said, c.message);
    }
  }
}

// What a kavri_camera_consumer in check mode got: its frames' arrival times
// and how many were torn or altered.
struct Checked {
  std::vector<double> times;
  int torn = 0;
  int altered = 0;
  double rate() const { return times.size() < 2 ? 0 : (times.size() - 1) / (times.back() - times.front()); }
};

Checked checked_frames(const std::string& output) {
  Checked got;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    char what[16] = {};
    double at = 0;
    if (std::sscanf(line.c_str(), "frame %lf %15s", &at, what) != 2) continue;
    got.times.push_back(at);
    got.torn += std::string_view(what) == "torn";
    got.altered += std::string_view(what) == "altered";
  }
  return got;
}

// A consumer is handed the descriptor of the memory behind each buffer, as
// every PipeWire consumer is. Whatever way it tries to write into it (a
// writable map, making PipeWire's map writable, a write, a reopen), it is
// refused, and the consumers reading beside it and after it get the writer's
// frames, unchanged, at the writer's pace.
TEST_F(CameraProgram, AConsumerCanChangeNoFrameThatAnotherConsumerGets) {
  Handover handover;
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  FrameWriter frames(handover, 33ms, true);
  testing::TempDir out;
  for (const char* dir : {"during", "attacker", "after"}) std::filesystem::create_directories(out / dir);

  testing::BackgroundProgram during(KAVRI_CAMERA_CONSUMER_PATH, {"check", "9"}, {}, out / "during");
  std::this_thread::sleep_for(1s);
  {
    testing::BackgroundProgram attacker(KAVRI_CAMERA_CONSUMER_PATH, {"attack", "4"}, {}, out / "attacker");
    ASSERT_EQ(attacker.wait_exit(30s), std::optional<int>(0)) << attacker.stderr_text();
    const std::string said = attacker.stdout_text();
    EXPECT_NE(said.find("map-read-write refused"), std::string::npos) << said;
    EXPECT_NE(said.find("pwrite refused"), std::string::npos) << said;
    EXPECT_NE(said.find("reopen-map-read-write refused"), std::string::npos) << said;
    EXPECT_EQ(said.find("wrote"), std::string::npos) << said;
  }
  testing::BackgroundProgram after(KAVRI_CAMERA_CONSUMER_PATH, {"check", "3"}, {}, out / "after");
  for (auto* reader : {&during, &after}) {
    ASSERT_EQ(reader->wait_exit(30s), std::optional<int>(0)) << reader->stderr_text();
    const Checked got = checked_frames(reader->stdout_text());
    EXPECT_EQ(got.altered, 0);
    EXPECT_EQ(got.torn, 0);
    // At the writer's pace, with room for a loaded machine: a camera that a
    // consumer could stop or slow gives a fraction of it.
    EXPECT_GE(got.times.size(), 60u);
    EXPECT_GE(got.rate(), 20.0);
  }
}

// A reader that falls behind (it holds up to 8 frames, gives one back every
// 100 ms and drops what comes meanwhile) holds up no one: the consumer beside
// it gets every frame whole at the writer's pace, and the slow one gets
// whole frames that stay as they were for as long as it holds them.
TEST_F(CameraProgram, AReaderThatFallsBehindHoldsUpNoOneAndItsFramesStayAsTheyWere) {
  Handover handover;
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  FrameWriter frames(handover, 33ms, true);
  testing::TempDir out;
  for (const char* dir : {"slow", "beside"}) std::filesystem::create_directories(out / dir);
  testing::BackgroundProgram slow(KAVRI_CAMERA_CONSUMER_PATH, {"slow", "10"}, {}, out / "slow");
  std::this_thread::sleep_for(1s);
  testing::BackgroundProgram beside(KAVRI_CAMERA_CONSUMER_PATH, {"check", "8"}, {}, out / "beside");
  ASSERT_EQ(beside.wait_exit(30s), std::optional<int>(0)) << beside.stderr_text();
  ASSERT_EQ(slow.wait_exit(30s), std::optional<int>(0)) << slow.stderr_text();

  const Checked kept_up = checked_frames(beside.stdout_text());
  EXPECT_EQ(kept_up.torn, 0);
  EXPECT_GE(kept_up.times.size(), 150u);
  EXPECT_GE(kept_up.rate(), 20.0);
  const std::string slow_said = slow.stdout_text();
  const Checked behind = checked_frames(slow_said);
  EXPECT_GE(behind.times.size(), 40u);
  EXPECT_EQ(behind.torn, 0);
  EXPECT_EQ(slow_said.find("changed"), std::string::npos) << slow_said;
}

// PipeWire may report an error on the node at any time: the program answers
// one error with one reconnect, and its consumers then get frames again.
TEST_F(CameraProgram, OneErrorOnTheStreamIsAnsweredWithOneReconnect) {
  testing::TempDir dir;
  const std::string said = (dir / "stderr").string();
  Handover handover("sh", {"-c", "exec \"$0\" \"$@\" 2>\"" + said + "\"", KAVRI_CAMERA_FAILING_ONCE_PATH, "2000"});
  ASSERT_TRUE(testing::wait_until([] { return node_listed("phone_camera"); }, 15s, 50ms));
  FrameWriter frames(handover, 33ms, true);
  auto count = [&](const std::string& text) {
    const std::string log = testing::read_file(said).value_or("");
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing::wait_until([&] { return count("lost the PipeWire server") == 1; }, 15s, 20ms));
  // Long enough for many reconnects, were each one to bring another.
  std::this_thread::sleep_for(3s);
  testing::TempDir out;
  testing::BackgroundProgram reader(KAVRI_CAMERA_CONSUMER_PATH, {"check", "3"}, {}, out.path());
  ASSERT_EQ(reader.wait_exit(30s), std::optional<int>(0)) << reader.stderr_text();
  EXPECT_GE(checked_frames(reader.stdout_text()).times.size(), 60u);
  EXPECT_EQ(count("lost the PipeWire server (an error the test delivered)"), 1)
      << testing::read_file(said).value_or("");
  EXPECT_EQ(count("connected to the PipeWire server"), 2) << testing::read_file(said).value_or("");
}

}  // namespace
}  // namespace kavri::camera
