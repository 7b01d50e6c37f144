// The PipeWire camera against stand-in programs on PATH that record their
// arguments and input; the real programs against a real server are exercised
// by the daemon's PipeWire test.
#include "pipewire_video_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_programs.h"
#include "frame_slots.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using kavri::testing::ScopedEnv;

// The frames that the notes name, as the slots held them when the program's
// input ended.
std::vector<std::string> noted_frames(const std::string& notes, const std::string& slots) {
  const auto layout = camera::SlotsLayout::for_frame(12);
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + sizeof(camera::FrameNote) <= notes.size(); at += sizeof(camera::FrameNote)) {
    camera::FrameNote note;
    std::memcpy(&note, notes.data() + at, sizeof note);
    EXPECT_EQ(note.bytes, 12u);
    EXPECT_EQ(note.number, frames.size() + 1);
    EXPECT_LT(note.slot, camera::kSlotCount);
    const std::size_t from = layout.header_bytes + note.slot * layout.slot_stride;
    frames.push_back(slots.size() >= from + 12 ? slots.substr(from, 12) : "(outside the slots)");
  }
  return frames;
}

Nv12Frame frame_4x2(const std::string& luma, const std::string& chroma) {
  Nv12Frame frame;
  frame.y_plane = SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(luma.data()), luma.size()});
  frame.uv_plane = SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(chroma.data()), chroma.size()});
  frame.width = 4;
  frame.height = 2;
  return frame;
}

// Each push puts the frame, luma then chroma, into a slot and names it in a
// note; a frame that shares its planes with the one before is still whole in
// every slot it is noted in (each slot is copied into once per pair of
// planes), and one of another size is dropped.
TEST_F(FakePrograms, CameraHandsEachFrameOverInASlotAndNamesItInANote) {
  testing::LogCapture logs("kavri_sink::pipewire");
  auto sink = PipeWireVideoSink::create("Phone Camera");
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(sink->open(4, 2, 30).ok());
  auto pid = sink->child_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_THAT(lines_of(args_of("kavri-camera", *pid)), ElementsAreArray(camera_program_args(4, 2, 30)));

  const Nv12Frame a = frame_4x2("yyyyYYYY", "uvUV"), b = frame_4x2("aaaaAAAA", "bcBC");
  for (const Nv12Frame* f : {&a, &a, &a, &b, &a}) ASSERT_TRUE(sink->push(*f, 100).ok());
  ASSERT_TRUE(sink->push(Nv12Frame::new_empty(2, 2), 150).ok());
  ASSERT_TRUE(sink->push(a, 200).ok());
  // A second open releases the first child's pipe: it sees the end of input.
  // Only the pushed frames were noted: the program publishes the node
  // without a first frame.
  ASSERT_TRUE(sink->open(4, 2, 30).ok());
  const std::string slots = wait_for_file(dir / ("kavri-camera.slots." + std::to_string(*pid)));
  const auto frames = noted_frames(testing::read_file(dir / ("kavri-camera.stdin." + std::to_string(*pid))).value_or(""),
                                   slots);
  ASSERT_EQ(frames.size(), 6u);
  // The last three notes name three different slots, which hold their frames.
  EXPECT_THAT(std::vector<std::string>(frames.begin() + 3, frames.end()),
              ElementsAre("aaaaAAAAbcBC", "yyyyYYYYuvUV", "yyyyYYYYuvUV"));
  sink->close();

  auto lines = logs.lines();
  EXPECT_THAT(lines, ::testing::Contains("info|Successfully registered PipeWire system Video/Source camera node "
                                         "'Phone_Camera'"));
  EXPECT_THAT(lines, ::testing::Contains("trace|Dispatched NV12 video buffer to PipeWire, pts=200"));
  EXPECT_THAT(lines, ::testing::Contains("info|PipeWire video sink 'Phone Camera' closed"));
}

// A camera program that takes nothing and never says it is connected: open
// does not wait for it, and pushes go on succeeding without waiting for it
// (each frame goes into a slot and its note into the pipe, which holds some
// 4,000 notes unread).
TEST_F(FakePrograms, ACameraProgramThatTakesNothingHoldsUpNeitherOpenNorPush) {
  testing::write_file(dir / "kavri-camera.hang", "");
  auto sink = PipeWireVideoSink::create("Phone Camera");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink->open(1920, 1080, 30).ok());
  EXPECT_TRUE(sink->child_pid().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sink->push(Nv12Frame::new_empty(1920, 1080), i).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(sink->is_open());
  sink->close();
}

constexpr const char* kCameraRegistered =
    "Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'";

// The camera is said to be registered only when its program says it is
// connected, and whatever else the program says is logged, also when no
// frame is ever pushed and when the program has ended.
TEST_F(FakePrograms, CameraIsSaidRegisteredOnlyWhenItsProgramSaysSoAndWhatItSaysIsLogged) {
  const std::string connected = "kavri-camera: connected to the PipeWire server";
  const std::string lost =
      "kavri-camera: lost the PipeWire server (unconnected); connecting again as soon as it answers";
  const std::string bad_slots = "kavri-camera: the frame slots' header does not describe frames of 12 bytes";
  struct Case {
    const char* what;
    std::string script;
    // What the log says of the camera, "|" standing for "|<the program's name> (pid N): ".
    std::vector<std::string> lines;
  };
  for (const Case& c : {
           Case{"connects, then loses the server",
                "echo '" + connected + "' >&2; echo '" + lost + "' >&2; exec cat > /dev/null",
                {std::string("info|") + kCameraRegistered, "info|" + connected, "warning|" + lost}},
           Case{"ends without connecting", "echo \"" + bad_slots + "\" >&2; exit 3", {"warning|" + bad_slots}},
           Case{"says nothing", "exec cat > /dev/null", {}},
       }) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir / "kavri-camera", "#!/bin/sh\n" + c.script + "\n", true);
    testing::LogCapture logs("kavri_sink::pipewire");
    auto sink = PipeWireVideoSink::create("Phone Camera");
    ASSERT_TRUE(sink->open(4, 2, 30).ok());
    const auto pid = sink->child_pid();
    ASSERT_TRUE(pid.has_value());
    const std::string program = "Camera program " + camera_command(4, 2, 30).program + " (pid " +
                                std::to_string(*pid) + "): ";
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      if (line.find(kCameraRegistered) == std::string::npos) line.replace(line.find('|'), 1, "|" + program);
      expected.push_back(line);
    }
    auto said = [&] {
      std::vector<std::string> lines;
      for (const auto& line : logs.lines()) {
        if (line.find(program) != std::string::npos || line.find(kCameraRegistered) != std::string::npos) {
          lines.push_back(line);
        }
      }
      return lines;
    };
    EXPECT_TRUE(testing::wait_until([&] { return said().size() >= expected.size(); }, 5s));
    // Closing logs what the program wrote before.
    sink->close();
    EXPECT_THAT(said(), ElementsAreArray(expected));
  }
}

TEST(PipeWireSinks, WithoutTheProgramsOpenAndPushStillSucceed) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  testing::LogCapture logs("kavri_sink::pipewire");

  auto video = PipeWireVideoSink::create("Phone Camera");
  ASSERT_TRUE(video->open(1920, 1080, 30).ok());
  EXPECT_TRUE(video->is_open());
  EXPECT_FALSE(video->child_pid().has_value());
  ASSERT_TRUE(video->push(Nv12Frame::new_empty(2, 2), 42).ok());
  video->close();
  video->close();
  auto refused = video->push(Nv12Frame::new_empty(2, 2), 43);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "PipeWire video sink 'Phone Camera' is closed");

  EXPECT_THAT(logs.lines(),
              ElementsAre("info|Initializing PipeWire video source node: Phone Camera",
                          "info|PipeWire video sink 'Phone Camera' published as media.class='Video/Source' "
                          "(1920x1080 @ 30 fps)",
                          "trace|Dispatched NV12 video buffer to PipeWire, pts=42",
                          "info|PipeWire video sink 'Phone Camera' closed"));
}

}  // namespace
}  // namespace kavri::sink
