// The awaiting sinks over a mock sink and a stand-in for the PipeWire sink
// (made by the injected maker, so no program starts), in a runtime directory
// of the test's own in which the test makes the server's entry.
#include "awaiting_pipewire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mock_sinks.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

// What the stand-in for a PipeWire sink was asked, kept for the test after
// the sink has moved into the awaiting sink. An open waits while `held`.
class Record {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_until_opening() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return opening_; });
  }

  void on_open(std::string params) {
    std::unique_lock lock(mutex_);
    opening_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    opening_ = false;
    opens_.push_back(std::move(params));
    open_thread_ = ::gettid();
    open_ = true;
  }
  void on_close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void on_destroy() { destroyed_ = true; }

  std::vector<std::string> opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  pid_t open_thread() {
    std::lock_guard lock(mutex_);
    return open_thread_;
  }
  bool open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  bool destroyed() const { return destroyed_; }
  std::atomic<int> pushes{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool held_ = false;
  bool opening_ = false;
  std::vector<std::string> opens_;
  pid_t open_thread_ = 0;
  bool open_ = false;

  std::atomic<bool> destroyed_{false};
};

class StandInVideoSink final : public VideoSink {
 public:
  StandInVideoSink(std::string name, std::shared_ptr<Record> record)
      : name_(std::move(name)), record_(std::move(record)) {}
  ~StandInVideoSink() override { record_->on_destroy(); }
  const std::string& name() const override { return name_; }
  Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override {
    record_->on_open(std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps));
    return {};
  }
  Result<void> push(const Nv12Frame&, std::int64_t) override {
    if (!record_->open()) return Error("stand-in closed");
    ++record_->pushes;
    return {};
  }
  void close() override { record_->on_close(); }
  bool is_open() const override { return record_->open(); }

 private:
  std::string name_;
  std::shared_ptr<Record> record_;
};

class StandInAudioSink final : public AudioSink {
 public:
  StandInAudioSink(std::string name, std::shared_ptr<Record> record)
      : name_(std::move(name)), record_(std::move(record)) {}
  ~StandInAudioSink() override { record_->on_destroy(); }
  const std::string& name() const override { return name_; }
  Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) override {
    channels_ = channels;
    record_->on_open(std::to_string(sample_rate) + " Hz " + std::to_string(channels) + " ch");
    return {};
  }
  Result<void> push(std::span<const float>, std::int64_t) override {
    if (!record_->open()) return Error("stand-in closed");
    ++record_->pushes;
    return {};
  }
  void close() override { record_->on_close(); }
  bool is_open() const override { return record_->open(); }
  std::uint8_t channels() const override { return channels_; }

 private:
  std::string name_;
  std::shared_ptr<Record> record_;
  std::uint8_t channels_ = 0;
};

// A maker of stand-ins that counts its calls and checks the name given.
struct StandIns {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);

  VideoSinkMaker video() const {
    return [record = record, made = made](const std::string& name) -> std::unique_ptr<VideoSink> {
      ++*made;
      return std::make_unique<StandInVideoSink>(name, record);
    };
  }
  AudioSinkMaker audio() const {
    return [record = record, made = made](const std::string& name) -> std::unique_ptr<AudioSink> {
      ++*made;
      return std::make_unique<StandInAudioSink>(name, record);
    };
  }
};

// The server's entry as a PipeWire server makes it (a socket), and as other
// things may: a plain file, a rename into place.
void make_socket(const std::filesystem::path& path, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

bool thread_runs(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Until the entry appears, pushes go into the mock and nothing is made; then,
// without a push, the PipeWire sink is made under the mock's name and opened
// with the latest parameters on a thread other than the owner's, which lives
// until the close; pushes go into it, the mock is closed, and the close ends
// both the PipeWire sink and that thread.
TEST(AwaitingPipeWire, ServesThroughTheMockUntilTheServerAppearsThenThroughPipeWire) {
  struct Case {
    const char* how;
    bool before_open;
    std::function<void(const testing::TempDir&, int& fd)> make_entry;
  };
  const std::vector<Case> cases = {
      {"socket bound", false, [](const testing::TempDir& d, int& fd) { make_socket(d / "pipewire-0", fd); }},
      {"file written", false, [](const testing::TempDir& d, int&) { testing::write_file(d / "pipewire-0", ""); }},
      {"renamed into place after another entry", false,
       [](const testing::TempDir& d, int&) {
         testing::write_file(d / "pipewire-0.lock", "");
         std::filesystem::rename(d / "pipewire-0.lock", d / "pipewire-0");
       }},
      {"there before open", true,
       [](const testing::TempDir& d, int&) { testing::write_file(d / "pipewire-0", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    testing::LogCapture logs("kavri_sink");
    testing::TempDir runtime;
    int socket_fd = -1;
    StandIns pipewire;
    auto mock = std::make_unique<MockVideoSink>("Phone Camera");
    auto mock_frames = mock->frames_pushed();
    auto mock_running = mock->running();
    AwaitingPipeWireVideoSink sink(std::move(mock), runtime.path().string(), pipewire.video());
    EXPECT_EQ(sink.name(), "Phone Camera");
    const Nv12Frame frame = Nv12Frame::new_empty(4, 2);

    if (c.before_open) c.make_entry(runtime, socket_fd);
    ASSERT_TRUE(sink.open(1920, 1080, 30).ok());
    if (!c.before_open) {
      EXPECT_TRUE(sink.is_open());
      ASSERT_TRUE(sink.push(frame, 1).ok());
      EXPECT_EQ(mock_frames->load(), 1u);
      EXPECT_FALSE(sink.serves_through_pipewire());
      EXPECT_EQ(*pipewire.made, 0);
      c.make_entry(runtime, socket_fd);
    }

    ASSERT_TRUE(testing::wait_until([&] { return sink.serves_through_pipewire(); }));
    EXPECT_EQ(*pipewire.made, 1);
    EXPECT_THAT(pipewire.record->opens(), ElementsAre("1920x1080@30"));
    const pid_t opener = pipewire.record->open_thread();
    EXPECT_NE(opener, ::gettid());
    EXPECT_FALSE(mock_running->load());
    const auto mock_count = mock_frames->load();
    ASSERT_TRUE(sink.push(frame, 2).ok());
    ASSERT_TRUE(sink.push(frame, 3).ok());
    EXPECT_EQ(pipewire.record->pushes.load(), 2);
    EXPECT_EQ(mock_frames->load(), mock_count);
    EXPECT_TRUE(sink.is_open());
    EXPECT_TRUE(thread_runs(opener)) << "the PipeWire sink's children would die with its opener";
    EXPECT_THAT(logs.lines(), Contains("info|PipeWire server found in '" + runtime.path().string() +
                                       "': 'Phone Camera' now serves through PipeWire"));

    sink.close();
    EXPECT_FALSE(sink.is_open());
    EXPECT_FALSE(pipewire.record->open());
    EXPECT_FALSE(sink.push(frame, 4).ok());
    EXPECT_TRUE(testing::wait_until([&] { return !thread_runs(opener); }));
    if (socket_fd >= 0) ::close(socket_fd);
  }
}

// The media thread pushes while the PipeWire sink is being opened (pactl
// runs can take seconds): its pushes go on into the mock meanwhile, and an
// open in between is the one the PipeWire sink is swapped in with.
TEST(AwaitingPipeWire, APushNeverWaitsForThePipeWireSinksOpen) {
  testing::TempDir runtime;
  StandIns pipewire;
  pipewire.record->hold();
  auto mock = std::make_unique<MockVideoSink>("Phone Camera");
  auto mock_frames = mock->frames_pushed();
  AwaitingPipeWireVideoSink sink(std::move(mock), runtime.path().string(), pipewire.video());
  const Nv12Frame frame = Nv12Frame::new_empty(4, 2);
  ASSERT_TRUE(sink.open(1920, 1080, 30).ok());
  testing::write_file(runtime / "pipewire-0", "");
  ASSERT_TRUE(pipewire.record->wait_until_opening());

  ASSERT_TRUE(sink.push(frame, 1).ok());
  ASSERT_TRUE(sink.open(1280, 720, 30).ok());
  ASSERT_TRUE(sink.push(frame, 2).ok());
  EXPECT_EQ(mock_frames->load(), 2u);
  EXPECT_FALSE(sink.serves_through_pipewire());

  pipewire.record->release();
  ASSERT_TRUE(testing::wait_until([&] { return sink.serves_through_pipewire(); }));
  EXPECT_THAT(pipewire.record->opens(), ElementsAre("1920x1080@30", "1280x720@30"));
  ASSERT_TRUE(sink.push(frame, 3).ok());
  EXPECT_EQ(pipewire.record->pushes.load(), 1);
  EXPECT_EQ(mock_frames->load(), 2u);
}

// However the sink ends (closed or destroyed, while it waits for the server
// or while the PipeWire sink is being opened), it ends: a closed sink leaves
// the PipeWire sink closed, a destroyed one leaves none, and once it has
// ended no entry brings one about.
TEST(AwaitingPipeWire, CloseAndDestructionEndTheWaitCleanly) {
  struct Case {
    const char* when;
    bool during_open;
    bool destroy;  // else close
  };
  for (const Case& c : {Case{"closed while waiting", false, false}, Case{"destroyed while waiting", false, true},
                        Case{"closed during the PipeWire sink's open", true, false},
                        Case{"destroyed during the PipeWire sink's open", true, true}}) {
    SCOPED_TRACE(c.when);
    testing::TempDir runtime;
    StandIns pipewire;
    auto mock = std::make_unique<MockVideoSink>("Phone Camera");
    auto mock_running = mock->running();
    auto sink = std::make_unique<AwaitingPipeWireVideoSink>(std::move(mock), runtime.path().string(),
                                                            pipewire.video());
    ASSERT_TRUE(sink->open(1920, 1080, 30).ok());
    if (c.during_open) {
      pipewire.record->hold();
      testing::write_file(runtime / "pipewire-0", "");
      ASSERT_TRUE(pipewire.record->wait_until_opening());
    }
    // The end runs beside the open it may have to wait for; the release
    // comes before or after the end has begun, which must not matter.
    std::thread ending([&] {
      if (c.destroy) {
        sink.reset();
      } else {
        sink->close();
      }
    });
    pipewire.record->release();
    ending.join();

    // A destroyed sink destroys what it serves through, without a close.
    if (c.destroy) {
      EXPECT_TRUE(!c.during_open || pipewire.record->destroyed());
    } else {
      EXPECT_FALSE(sink->is_open());
      EXPECT_FALSE(mock_running->load());
      EXPECT_FALSE(pipewire.record->open());
    }
    const int made = *pipewire.made;
    EXPECT_EQ(made, c.during_open ? 1 : 0);
    testing::write_file(runtime / "pipewire-0", "");
    EXPECT_EQ(*pipewire.made, made);
  }
}

// The microphone switches as the camera does; its channel count is the one
// of the sink served through.
TEST(AwaitingPipeWire, TheMicrophoneSwitchesAsTheCameraDoes) {
  testing::TempDir runtime;
  StandIns pipewire;
  auto mock = std::make_unique<MockAudioSink>("Phone Mic");
  auto mock_samples = mock->samples_pushed();
  AwaitingPipeWireAudioSink sink(std::move(mock), runtime.path().string(), pipewire.audio());
  const std::vector<float> block(480, 0.0f);
  ASSERT_TRUE(sink.open(48000, 2).ok());
  EXPECT_EQ(sink.channels(), 2);
  ASSERT_TRUE(sink.push(block, 0).ok());
  EXPECT_EQ(mock_samples->load(), 480u);

  testing::write_file(runtime / "pipewire-0", "");
  ASSERT_TRUE(testing::wait_until([&] { return sink.serves_through_pipewire(); }));
  EXPECT_THAT(pipewire.record->opens(), ElementsAre("48000 Hz 2 ch"));
  EXPECT_EQ(sink.channels(), 2);
  ASSERT_TRUE(sink.push(block, 10000).ok());
  EXPECT_EQ(pipewire.record->pushes.load(), 1);
  EXPECT_EQ(mock_samples->load(), 480u);
  sink.close();
  EXPECT_FALSE(pipewire.record->open());
  EXPECT_FALSE(sink.is_open());
}

// Without a runtime directory, or with one that cannot be watched, the mock
// serves for good: an entry made later changes nothing.
TEST(AwaitingPipeWire, WithoutAWatchableRuntimeDirTheMockServesForGood) {
  testing::TempDir parent;
  const std::string missing = parent / "runtime";
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    bool warns;
  };
  for (const Case& c : {Case{"no runtime directory", std::nullopt, false}, Case{"a missing one", missing, true}}) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs("kavri_sink");
    StandIns pipewire;
    auto mock = std::make_unique<MockVideoSink>("Phone Camera");
    auto mock_frames = mock->frames_pushed();
    AwaitingPipeWireVideoSink sink(std::move(mock), c.runtime_dir, pipewire.video());
    ASSERT_TRUE(sink.open(1920, 1080, 30).ok());
    testing::write_file(std::filesystem::path(missing) / "pipewire-0", "");
    ASSERT_TRUE(sink.push(Nv12Frame::new_empty(4, 2), 1).ok());
    EXPECT_EQ(mock_frames->load(), 1u);
    EXPECT_EQ(*pipewire.made, 0);
    EXPECT_FALSE(sink.serves_through_pipewire());
    sink.close();
    const auto lines = logs.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("warning|PipeWire server not awaited: '" + missing + "' cannot be watched");
    });
    EXPECT_EQ(warned, c.warns);
    std::filesystem::remove_all(missing);
  }
}

// The daemon hands the factories' sinks over: mocks await the server where
// XDG_RUNTIME_DIR is set, and nothing else changes.
TEST(AwaitingPipeWire, OnlyMockSinksWithARuntimeDirAwaitTheServer) {
  testing::TempDir runtime;
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    bool mock;
    bool awaits;
  };
  for (const Case& c : {Case{"mock, runtime directory set", runtime.path().string(), true, true},
                        Case{"mock, none", std::nullopt, true, false},
                        Case{"mock, empty", std::string(), true, false},
                        Case{"PipeWire sink", runtime.path().string(), false, false}}) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    std::unique_ptr<VideoSink> video;
    std::unique_ptr<AudioSink> audio;
    if (c.mock) {
      video = std::make_unique<MockVideoSink>("Phone Camera");
      audio = std::make_unique<MockAudioSink>("Phone Mic");
    } else {
      video = make_pipewire_video_sink("Phone Camera");
      audio = make_pipewire_audio_sink("Phone Mic");
    }
    VideoSink* given_video = video.get();
    AudioSink* given_audio = audio.get();
    auto served_video = await_pipewire_server(std::move(video));
    auto served_audio = await_pipewire_server(std::move(audio));
    EXPECT_EQ(dynamic_cast<AwaitingPipeWireVideoSink*>(served_video.get()) != nullptr, c.awaits);
    EXPECT_EQ(dynamic_cast<AwaitingPipeWireAudioSink*>(served_audio.get()) != nullptr, c.awaits);
    if (!c.awaits) {
      EXPECT_EQ(served_video.get(), given_video);
      EXPECT_EQ(served_audio.get(), given_audio);
    }
    EXPECT_EQ(served_video->name(), "Phone Camera");
    EXPECT_EQ(served_audio->name(), "Phone Mic");
  }
}

}  // namespace
}  // namespace kavri::sink
