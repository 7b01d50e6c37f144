// The PipeWire microphone against stand-in programs on PATH that record
// their arguments and input; the real programs against a real server are
// exercised by the daemon's PipeWire test.
#include "pipewire_audio_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_programs.h"
#include "log_capture.h"
#include "pipewire_video_sink.h"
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

// The lines of a capture that name `text`, in order.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

constexpr const char* kMicRegistered = "Successfully registered PipeWire system Audio/Source mic node 'kavri_mic'";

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
