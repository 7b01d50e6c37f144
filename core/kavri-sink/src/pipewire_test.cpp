// The PipeWire sinks against stand-in programs on PATH that record their
// arguments and input; the real programs against a real server are exercised
// by the daemon's PipeWire test.
#include "pipewire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "frame_slots.h"
#include "log_capture.h"
#include "process_stat.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using kavri::testing::ScopedEnv;

std::string wait_for_file(const std::string& path, std::size_t at_least = 1) {
  std::string text;
  testing::wait_until(
      [&] {
        text = testing::read_file(path).value_or("");
        return text.size() >= at_least;
      },
      2500ms, 10ms);
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(IsPipewireAvailable, NeedsAnEntryNamedPipewire0InTheRuntimeDir) {
  testing::TempDir with_file, with_socket, without;
  testing::write_file(with_file / "pipewire-0", "");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = with_socket / "pipewire-0";
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    bool available;
  };
  for (const Case& c : {Case{"unset", std::nullopt, false}, Case{"empty text", std::string(), false},
                        Case{"file", with_file.path(), true}, Case{"socket", with_socket.path(), true},
                        Case{"no entry", without.path(), false},
                        Case{"missing directory", without / "gone", false}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(is_pipewire_available(), c.available);
  }
  ::close(fd);
}

TEST(PipeWireArguments, AreTheExactArgumentLists) {
  EXPECT_THAT(camera_program_args(1920, 1080, 30), ElementsAre("1920", "1080", "30", "3"));
  auto null_sink = null_sink_load_args();
  EXPECT_THAT(null_sink, ElementsAre("load-module", "module-null-sink", "sink_name=kavri_mic_sink",
                                     "sink_properties=device.description=\"Phone_Mic\""));
  EXPECT_EQ(null_sink[3].size(), 46u);
  auto remap = remap_source_load_args();
  EXPECT_THAT(remap, ElementsAre("load-module", "module-remap-source", "master=kavri_mic_sink.monitor",
                                 "source_name=kavri_mic", "source_properties=device.description=\"Phone_Mic\""));
  EXPECT_EQ(remap[4].size(), 48u);
  EXPECT_THAT(mic_player_args(48000, 1), ElementsAre("-p", "-a", "--format", "f32", "--rate", "48000", "--channels",
                                                     "1", "--target", "kavri_mic_sink", "-P",
                                                     "{ node.dont-reconnect = true }", "-"));
  EXPECT_THAT(mic_player_args(44100, 2, false), ElementsAre("-p", "--format", "f32", "--rate", "44100", "--channels",
                                                            "2", "--target", "kavri_mic_sink", "-P",
                                                            "{ node.dont-reconnect = true }", "-"));
}

// A PATH holding only stand-ins for the three programs (plus the system's
// directories for the tools the stand-ins use). Each records its arguments,
// one per line, in <dir>/<program>.args.<pid> and its input in .stdin.<pid>;
// pactl appends every call to pactl.calls and answers "list short sinks" and
// "list short sources" from the files sinks and sources; "pactl subscribe"
// (not recorded) runs the script <dir>/subscribe if there is one, then waits,
// as against a server with nothing (more) to report. While a file
// <dir>/<program>.hang exists, kavri-camera and pactl hang instead (reading
// nothing), as programs do whose server does not answer.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KAVRI_FAKE_DIR/$(basename $0).args.$$\"\n";
    const std::string hang = "[ -e \"$KAVRI_FAKE_DIR/$(basename $0).hang\" ] && exec sleep 30\n";
    // The camera's stand-in says it is connected, as the program does once
    // its node is, and copies its frame slots (descriptor 3) to
    // .slots.<pid> once its input has ended.
    testing::write_file(dir / "kavri-camera",
                        "#!/bin/sh\n" + record + hang + "echo 'kavri-camera: connected to the PipeWire server' >&2\n" +
                            "cat > \"$KAVRI_FAKE_DIR/kavri-camera.stdin.$$\"\n" +
                            "cat /proc/$$/fd/3 > \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$.part\"\n" +
                            "mv \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$.part\" \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$\"\n",
                        true);
    testing::write_file(dir / "pw-cat",
                        "#!/bin/sh\n"
                        "if [ \"$1\" = --help ]; then echo '  -a, --raw  RAW mode'; exit 0; fi\n" +
                            record + "cat > \"$KAVRI_FAKE_DIR/pw-cat.stdin.$$\"\n",
                        true);
    testing::write_file(dir / "pactl",
                        "#!/bin/sh\n"
                        "if [ \"$*\" = subscribe ]; then\n"
                        "  [ -e \"$KAVRI_FAKE_DIR/subscribe\" ] && . \"$KAVRI_FAKE_DIR/subscribe\"\n"
                        "  exec sleep 60\n"
                        "fi\n"
                        "printf '%s\\n' \"$*\" >> \"$KAVRI_FAKE_DIR/pactl.calls\"\n" +
                            hang +
                            "case \"$*\" in\n"
                        "  'list short sinks') cat \"$KAVRI_FAKE_DIR/sinks\" 2>/dev/null || true ;;\n"
                        "  'list short sources') cat \"$KAVRI_FAKE_DIR/sources\" 2>/dev/null || true ;;\n"
                        "esac\n",
                        true);
  }

  std::string args_of(const std::string& program, pid_t pid) {
    return wait_for_file(dir / (program + ".args." + std::to_string(pid)));
  }

  testing::TempDir dir;
  ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
  ScopedEnv fake_dir{"KAVRI_FAKE_DIR", dir.path()};
};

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

TEST_F(FakePrograms, MicrophoneLoadsOnlyTheDevicesThatAreMissing) {
  const std::string null_sink_load = "load-module module-null-sink sink_name=kavri_mic_sink "
                                     "sink_properties=device.description=\"Phone_Mic\"";
  const std::string remap_load = "load-module module-remap-source master=kavri_mic_sink.monitor "
                                 "source_name=kavri_mic source_properties=device.description=\"Phone_Mic\"";
  struct Case {
    const char* what;
    std::string sinks, sources;
    std::vector<std::string> calls;
  };
  const std::string sink_line = "7\tkavri_mic_sink\tPipeWire\tfloat32le 2ch 48000Hz\tIDLE\n";
  const std::string monitor_line = "7\tkavri_mic_sink.monitor\tPipeWire\tfloat32le 2ch 48000Hz\tIDLE\n";
  const std::string mic_line = "8\tkavri_mic\tPipeWire\tfloat32le 2ch 48000Hz\tIDLE\n";
  const std::string other_line = "3\tkavri_mic_other\tPipeWire\ts16le 1ch 48000Hz\tIDLE\n";
  for (const Case& c : {
           Case{"fresh server", "", "", {"list short sinks", null_sink_load, "list short sources", remap_load}},
           Case{"similar names only", other_line, other_line,
                {"list short sinks", null_sink_load, "list short sources", remap_load}},
           Case{"sink left behind", sink_line, monitor_line,
                {"list short sinks", "list short sources", remap_load}},
           Case{"both left behind", sink_line, monitor_line + mic_line, {"list short sinks", "list short sources"}},
       }) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir / "sinks", c.sinks);
    testing::write_file(dir / "sources", c.sources);
    std::remove((dir / "pactl.calls").c_str());
    auto sink = PipeWireAudioSink::create("Phone Mic");
    ASSERT_TRUE(sink->open(48000, 1).ok());
    EXPECT_THAT(lines_of(testing::read_file(dir / "pactl.calls").value_or("")), ElementsAreArray(c.calls));
    sink->close();
  }
}

// A sound server that does not answer: the first pactl run is given up at its
// deadline (here a short one, given to the sink), no further one is tried,
// the log says what was not published and why, and the player is started
// all the same.
TEST_F(FakePrograms, MicrophoneOpenGoesOnPastAPactlThatDoesNotAnswer) {
  testing::write_file(dir / "pactl.hang", "");
  testing::LogCapture logs("kavri_sink::pipewire");
  auto sink = PipeWireAudioSink::create("Phone Mic", MicTimes{.run_limit = 250ms});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink->open(48000, 1).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THAT(lines_of(testing::read_file(dir / "pactl.calls").value_or("")), ElementsAre("list short sinks"));
  EXPECT_THAT(logs.lines(), ::testing::Contains("warning|Microphone source 'kavri_mic' not published: pactl list short "
                                                "sinks did not finish within 250 ms (the sound server does not "
                                                "answer)"));
  EXPECT_TRUE(sink->child_pid().has_value());
  sink->close();
}

// The sound server loses the microphone's devices (a device is removed, or
// the server goes away): the keeper makes them again, and the next push
// replaces the player, which played into the sink that is gone, with one for
// the sink made again. (Against the real servers: the sound server restart
// test.)
TEST_F(FakePrograms, DevicesTheServerLostAreMadeAgainAndThePlayerIsReplaced) {
  struct Case {
    const char* what;
    std::string subscribe;
  };
  for (const Case& c : {Case{"a sink is removed", "echo \"Event 'remove' on sink #7\"\n"},
                        Case{"the sound server goes away", "exit 1\n"}}) {
    SCOPED_TRACE(c.what);
    // The loss comes once the test says so (the file "lose"), after open,
    // and once only: the subscription the keeper starts after it waits, as
    // against a server that is back. (A server that ended every subscription
    // at once would take the sink away again before a push could see it.)
    testing::write_file(dir / "subscribe",
                        "while [ ! -e \"$KAVRI_FAKE_DIR/lose\" ]; do sleep 0.01; done\n"
                        "rm -f \"$KAVRI_FAKE_DIR/lose\"\n" +
                            c.subscribe);
    std::remove((dir / "lose").c_str());
    std::remove((dir / "pactl.calls").c_str());
    auto sink = PipeWireAudioSink::create("Phone Mic");
    ASSERT_TRUE(sink->open(48000, 1).ok());
    const auto first = sink->child_pid();
    ASSERT_TRUE(first.has_value());
    testing::write_file(dir / "lose", "");
    const std::vector<float> block(480, 0.0f);
    EXPECT_TRUE(testing::wait_until(
        [&] {
          (void)sink->push(block, 0);
          return sink->child_pid().has_value() && sink->child_pid() != first;
        },
        10s, 10ms));
    const std::string calls = testing::read_file(dir / "pactl.calls").value_or("");
    const auto lines = lines_of(calls);
    EXPECT_GE(std::count(lines.begin(), lines.end(),
                         "load-module module-null-sink sink_name=kavri_mic_sink "
                         "sink_properties=device.description=\"Phone_Mic\""),
              2)
        << calls;
    EXPECT_TRUE(testing::wait_until([&] { return !testing::runs(*first); }, 5s)) << "the first player lingers";
    sink->close();
  }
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

// The lines of a capture that name `text`, in order.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

constexpr const char* kCameraRegistered =
    "Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'";
constexpr const char* kMicRegistered = "Successfully registered PipeWire system Audio/Source mic node 'kavri_mic'";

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

// The microphone is said to be registered once its devices are listed, not
// while the sound server does not answer; and again each time they are made
// anew after the server lost them.
TEST_F(FakePrograms, MicrophoneIsSaidRegisteredOnceItsDevicesAreListedAndAgainWhenMadeAnew) {
  testing::write_file(dir / "pactl.hang", "");
  testing::write_file(dir / "subscribe",
                      "while [ ! -e \"$KAVRI_FAKE_DIR/lose\" ]; do sleep 0.01; done\n"
                      "rm -f \"$KAVRI_FAKE_DIR/lose\"\n"
                      "echo \"Event 'remove' on sink #7\"\n");
  testing::LogCapture logs("kavri_sink::pipewire");
  auto sink = PipeWireAudioSink::create("Phone Mic", MicTimes{.run_limit = 250ms});
  ASSERT_TRUE(sink->open(48000, 1).ok());
  auto registered = [&] { return lines_with(logs.lines(), kMicRegistered).size(); };
  EXPECT_EQ(registered(), 0u);
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("Microphone source 'kavri_mic' not published")));

  // The server answers: the keeper, trying again, makes the devices.
  std::remove((dir / "pactl.hang").c_str());
  EXPECT_TRUE(testing::wait_until([&] { return registered() >= 1; }, 10s));
  EXPECT_THAT(lines_with(logs.lines(), kMicRegistered), ElementsAre(std::string("info|") + kMicRegistered));

  testing::write_file(dir / "lose", "");
  EXPECT_TRUE(testing::wait_until([&] { return registered() >= 2; }, 10s));
  sink->close();
  EXPECT_EQ(registered(), 2u);
}

TEST_F(FakePrograms, MicrophoneWritesRawFloatsIntoPwCat) {
  auto sink = PipeWireAudioSink::create("Phone Mic");
  ASSERT_TRUE(sink->open(48000, 1).ok());
  auto pid = sink->child_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_THAT(lines_of(args_of("pw-cat", *pid)), ElementsAreArray(mic_player_args(48000, 1)));
  std::vector<float> block = {0.0f, 1.0f, -0.5f};
  ASSERT_TRUE(sink->push(block, 0).ok());
  ASSERT_TRUE(sink->open(48000, 1).ok());
  std::string got = wait_for_file(dir / ("pw-cat.stdin." + std::to_string(*pid)), 12);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(std::memcmp(got.data(), block.data(), 12), 0);
  sink->close();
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

TEST(PipeWireSinks, AudioOpenNamesTheChannelMap) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  struct Case {
    std::uint8_t channels;
    const char* map;
  };
  for (const Case& c : {Case{1, "[MONO]"}, Case{2, "[FL, FR]"}, Case{3, "[MONO]"}}) {
    testing::LogCapture logs("kavri_sink::pipewire");
    auto audio = PipeWireAudioSink::create("Phone Mic");
    EXPECT_EQ(audio->channels(), 1);
    ASSERT_TRUE(audio->open(48000, c.channels).ok());
    EXPECT_EQ(audio->channels(), c.channels);
    ASSERT_TRUE(audio->push(std::vector<float>(480, 0.0f), 7).ok());
    audio->close();
    EXPECT_FALSE(audio->push(std::vector<float>(1, 0.0f), 8).ok());
    EXPECT_THAT(logs.lines(),
                ElementsAre("info|Initializing PipeWire audio source node: Phone Mic",
                            "info|PipeWire audio sink 'Phone Mic' published as media.class='Audio/Source' (48000 Hz, " +
                                std::to_string(c.channels) + " ch, map=" + c.map + ")",
                            "trace|Dispatched 480 audio samples to PipeWire, pts=7",
                            "info|PipeWire audio sink 'Phone Mic' closed"));
  }
}

}  // namespace
}  // namespace kavri::sink
