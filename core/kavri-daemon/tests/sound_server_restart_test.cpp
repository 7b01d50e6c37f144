// The real kavri-daemon while its sound servers restart, or come up only
// after it: run under scripts/with-pipewire, whose servers (pipewire,
// wireplumber, pipewire-pulse; the session bus is kept) this test ends and
// starts again in the same runtime directory, as a desktop restarts them. The servers it
// starts are its own children, ended by it (and by the kernel if it dies
// first). Binds the fixed media ports 8444/8445 (CTest lock media_ports).
#include <sys/prctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "pipewire_test_support.h"

namespace kavri::daemon {
namespace {

using namespace pipewire_test;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kServers = {"pipewire", "wireplumber", "pipewire-pulse"};

std::string runtime_dir() { return std::getenv("XDG_RUNTIME_DIR"); }

// The three servers of the test's runtime directory: first scripts/with-
// pipewire's (the test's siblings), then the ones this test started in their
// place. Process-wide, as the servers are.
class SoundServers {
 public:
  static SoundServers& get() {
    static SoundServers servers;
    return servers;
  }
  ~SoundServers() {
    for (auto& [name, pid] : own_) testing::kill_and_wait(pid, SIGTERM);
  }

  pid_t pid(const std::string& name) {
    if (auto own = own_.find(name); own != own_.end()) return own->second;
    for (pid_t pid : running_children_of(::getppid(), name)) {
      if (process_stat(pid)->comm == name.substr(0, 15)) return pid;
    }
    return -1;
  }

  // Ends `names` (SIGTERM, the last started first) and waits until they have
  // gone.
  void end(const std::vector<std::string>& names) {
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      const pid_t p = pid(*name);
      if (p <= 0) continue;
      if (own_.count(*name) != 0) {
        testing::kill_and_wait(p, SIGTERM);
        own_.erase(*name);
      } else {
        ::kill(p, SIGTERM);
        testing::wait_until([&] { return !runs(p); }, 10s, 10ms);
      }
    }
  }

  // Starts `names` in their order (pipewire first) and waits until they
  // answer as scripts/with-pipewire waits: the PipeWire socket, then pactl,
  // then WirePlumber's default metadata. Gives the instant they answered.
  Clock::time_point start(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name == "pipewire-pulse") ::mkdir((runtime_dir() + "/pulse").c_str(), 0700);
      // Ended by the kernel if this test dies with them running.
      own_[name] = testing::start({"/usr/bin/setpriv", "--pdeathsig", "TERM", name});
      if (name == "pipewire") {
        EXPECT_TRUE(testing::wait_until(
            [] { return std::filesystem::exists(runtime_dir() + "/pipewire-0"); }, 10s, 10ms));
      }
    }
    EXPECT_TRUE(testing::wait_until(
        [] {
          auto info = run_to_completion("pactl", {"info"}, 5s);
          return info && info->exit_status == 0;
        },
        15s, 20ms));
    EXPECT_TRUE(testing::wait_until(
        [] {
          auto listed = run_to_completion("pw-cli", {"ls", "Metadata"}, 5s);
          return listed && listed->stdout_text.find("metadata.name = \"default\"") != std::string::npos;
        },
        15s, 20ms));
    return Clock::now();
  }

  Clock::time_point restart(const std::vector<std::string>& names) {
    end(names);
    return start(names);
  }

 private:
  std::map<std::string, pid_t> own_;
};

// What the daemon's player (its pw-cat child) is linked to, sampled from
// pw-dump every 150 ms on a thread for as long as this lives: a stream's node
// carries client.id, and the client carries application.process.id.
class PlayerLinks {
 public:
  explicit PlayerLinks(pid_t daemon)
      : thread_([this, daemon] {
          while (!stop_.load()) {
            sample(daemon);
            std::this_thread::sleep_for(150ms);
          }
        }) {}
  ~PlayerLinks() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Every node other than kavri_mic_sink that a player was seen linked to.
  std::set<std::string> others() {
    std::lock_guard lock(mutex_);
    return others_;
  }
  int samples_linked_to_sink() {
    std::lock_guard lock(mutex_);
    return linked_to_sink_;
  }
  // Whether the player is linked to kavri_mic_sink now.
  static bool linked_now(pid_t daemon) { return targets(daemon).count("kavri_mic_sink") != 0; }

 private:
  static std::set<std::string> targets(pid_t daemon) {
    std::set<std::string> found;
    const auto players = running_children_of(daemon, "pw-cat");
    if (players.empty()) return found;
    auto dump = run_to_completion("pw-dump", {}, 10s, 64 << 20);
    if (!dump || dump->exit_status != 0) return found;
    auto objects = nlohmann::json::parse(dump->stdout_text, nullptr, false);
    if (!objects.is_array()) return found;
    static const nlohmann::json kNone = nlohmann::json::object();
    auto info_of = [](const nlohmann::json& o) -> const nlohmann::json& {
      auto info = o.find("info");
      return info != o.end() && info->is_object() ? *info : kNone;
    };
    auto props_of = [&](const nlohmann::json& o) -> const nlohmann::json& {
      const auto& info = info_of(o);
      auto props = info.find("props");
      return props != info.end() && props->is_object() ? *props : kNone;
    };
    std::set<long> player_clients, player_nodes;
    std::map<long, std::string> node_names;
    for (const auto& o : objects) {
      const auto& props = props_of(o);
      if (o.value("type", "") == "PipeWire:Interface:Client") {
        const auto pid = props.value("application.process.id", -1L);
        if (std::find(players.begin(), players.end(), pid) != players.end()) player_clients.insert(o.value("id", -1L));
      }
    }
    for (const auto& o : objects) {
      if (o.value("type", "") != "PipeWire:Interface:Node") continue;
      const auto& props = props_of(o);
      node_names[o.value("id", -1L)] = props.value("node.name", "");
      if (player_clients.count(props.value("client.id", -2L)) != 0) player_nodes.insert(o.value("id", -1L));
    }
    for (const auto& o : objects) {
      if (o.value("type", "") != "PipeWire:Interface:Link") continue;
      if (player_nodes.count(info_of(o).value("output-node-id", -1L)) == 0) continue;
      found.insert(node_names[info_of(o).value("input-node-id", -1L)]);
    }
    return found;
  }

  void sample(pid_t daemon) {
    const auto linked = targets(daemon);
    std::lock_guard lock(mutex_);
    for (const auto& name : linked) {
      if (name == "kavri_mic_sink") {
        ++linked_to_sink_;
      } else {
        others_.insert(name);
      }
    }
  }

  std::mutex mutex_;
  std::set<std::string> others_;  // guarded by mutex_
  int linked_to_sink_ = 0;        // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A desktop's speakers live in PipeWire itself (WirePlumber makes them), not
// in pipewire-pulse as the server's own placeholder sink does: a sink that a
// player can be moved to while the sound server is restarted alone. Made
// again after PipeWire was restarted, as WirePlumber makes them again.
void make_speakers() {
  if (pipewire_node_count("kavri_test_speakers") != 0) return;
  auto made = run_to_completion(
      "pw-cli", {"create-node", "adapter",
                 "{ factory.name = support.null-audio-sink node.name = kavri_test_speakers media.class = Audio/Sink "
                 "audio.position = [ FL FR ] priority.session = 2000 object.linger = true }"},
      10s);
  EXPECT_TRUE(made && made->exit_status == 0);
  EXPECT_TRUE(testing::wait_until([] { return pipewire_node_count("kavri_test_speakers") == 1; }, 10s, 50ms));
}

int count_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

std::string seconds_after(const std::optional<Clock::time_point>& t, Clock::time_point from) {
  if (!t) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(*t - from).count());
  return text;
}

// What a daemon that is back, or up at last, shows: a camera that serves a
// program at the phone's pace, one camera node, both microphone devices once
// each, and a player that played into kavri_mic_sink and nowhere else.
void expect_devices_served(Daemon& daemon, PlayerLinks& links, bool camera_serves) {
  if (camera_serves) {
    const CameraClient client = gst_client();
    CameraReader reader(client, 60);
    expect_phone_pace(reader.finish(), 60, reader.error_text());
  }
  // pw-dump now and then cannot tell (-1) while nodes come and go.
  EXPECT_TRUE(testing::wait_until([] { return pipewire_node_count("phone_camera") == 1; }, 5s, 100ms))
      << pipewire_node_count("phone_camera") << " camera nodes";
  EXPECT_EQ(count_of(pulse_names("sources"), "kavri_mic"), 1);
  EXPECT_EQ(count_of(pulse_names("sinks"), "kavri_mic_sink"), 1);
  links.finish();
  EXPECT_TRUE(links.others().empty()) << "the player was linked to " << *links.others().begin();
  EXPECT_GT(links.samples_linked_to_sink(), 0);
  EXPECT_TRUE(daemon.running());
}

class SoundServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(runtime_dir() + "/pipewire-0")) << "run this test under scripts/with-pipewire";
    for (const auto& name : kServers) ASSERT_GT(SoundServers::get().pid(name), 0) << name;
  }
};

// However the servers went away (all three restarted, pipewire-pulse alone,
// or PipeWire not answering while the daemon starts), a streaming daemon is
// soon back as it was: one camera node that serves a program at the phone's
// pace, both microphone devices, and its player linked to kavri_mic_sink;
// and at no moment is the player linked to anything else, such as the
// speakers.
TEST_F(SoundServerRestart, TheCameraAndMicrophoneComeBackAndThePlayerNeverPlaysElsewhere) {
  struct Case {
    std::string name;
    std::vector<std::string> servers;
    bool stopped_during_start;  // else restarted under a streaming daemon
  };
  const std::vector<Case> cases = {
      {"pipewire, wireplumber and pipewire-pulse restarted", kServers, false},
      {"pipewire-pulse restarted alone", {"pipewire-pulse"}, false},
      {"pipewire and pipewire-pulse stopped while the daemon starts", {"pipewire", "pipewire-pulse"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundServers& servers = SoundServers::get();
    std::optional<Daemon> daemon;
    std::optional<PhoneStream> phone;
    std::optional<PlayerLinks> links;
    Clock::time_point answered;
    make_speakers();
    if (c.stopped_during_start) {
      std::vector<pid_t> stopped;
      for (const auto& name : c.servers) {
        stopped.push_back(servers.pid(name));
        ASSERT_TRUE(stop_process(stopped.back())) << name;
      }
      daemon.emplace(true);
      links.emplace(daemon->pid());
      EXPECT_TRUE(daemon->wait_started()) << daemon->log();
      EXPECT_TRUE(testing::wait_until([&] { return answers_status(daemon->grpc_port()); }, 10s, 100ms));
      phone.emplace();
      for (pid_t pid : stopped) ::kill(pid, SIGCONT);
      answered = Clock::now();
    } else {
      daemon.emplace(true);
      ASSERT_TRUE(daemon->wait_started()) << daemon->log();
      phone.emplace();
      ASSERT_TRUE(wait_for_node("phone_camera").has_value()) << daemon->log();
      ASSERT_TRUE(testing::wait_until([&] { return PlayerLinks::linked_now(daemon->pid()); }, 15s, 100ms))
          << daemon->log();
      links.emplace(daemon->pid());
      answered = servers.restart(c.servers);
      make_speakers();
    }

    // Back within 15 s (3 s is the aim; a loaded machine is slower).
    std::optional<Clock::time_point> first_frame, mic_listed;
    const bool camera_back = testing::wait_until(
        [&] {
          if (!mic_listed && count_of(pulse_names("sources"), "kavri_mic") == 1) mic_listed = Clock::now();
          if (pipewire_node_count("phone_camera") != 1) return false;
          auto one = run_to_completion("timeout", camera_consumer_args(1, 5), 10s);
          if (!one || one->exit_status != 0 || arrival_times(one->stdout_text).size() != 1) return false;
          first_frame = Clock::now();
          return true;
        },
        15s, 100ms);
    EXPECT_TRUE(camera_back) << daemon->log();
    EXPECT_TRUE(testing::wait_until(
        [&] {
          if (!mic_listed && count_of(pulse_names("sources"), "kavri_mic") == 1) mic_listed = Clock::now();
          return mic_listed.has_value() && PlayerLinks::linked_now(daemon->pid());
        },
        15s, 100ms))
        << daemon->log();
    std::printf("[ %s ] from the servers answering: first frame %s, kavri_mic listed %s\n", c.name.c_str(),
                seconds_after(first_frame, answered).c_str(), seconds_after(mic_listed, answered).c_str());

    expect_devices_served(*daemon, *links, camera_back);
  }
}

// A daemon started while no sound server runs serves through mock sinks and
// waits; once the servers come up in its runtime directory it publishes the
// camera and the microphone without a phone streaming (a program may open
// the camera first), and with one streaming it serves them as a daemon
// started after the servers does: frames at the phone's pace, its player
// linked to kavri_mic_sink and to nothing else.
TEST_F(SoundServerRestart, ADaemonStartedBeforeTheServersPublishesItsDevicesOnceTheyComeUp) {
  SoundServers& servers = SoundServers::get();
  servers.end(kServers);
  // A socket left behind would make the daemon take the PipeWire sinks at
  // once, and this test would prove nothing.
  ASSERT_FALSE(std::filesystem::exists(runtime_dir() + "/pipewire-0"));
  Daemon daemon(true);
  ASSERT_TRUE(daemon.wait_started()) << daemon.log();
  EXPECT_NE(daemon.log().find("MockVideoSink 'Phone Camera' opened: 1920x1080 @ 30fps"), std::string::npos)
      << daemon.log();
  // A while with no server: the daemon keeps waiting for one.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(daemon.child(kCameraProgram).has_value());

  const Clock::time_point answered = servers.start(kServers);
  make_speakers();
  PlayerLinks links(daemon.pid());
  // Within 15 s (a few seconds is the aim; a loaded machine is slower).
  std::optional<Clock::time_point> camera_listed, mic_listed, first_frame;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        if (!camera_listed && pipewire_node_count("phone_camera") == 1) camera_listed = Clock::now();
        if (!mic_listed && count_of(pulse_names("sources"), "kavri_mic") == 1) mic_listed = Clock::now();
        return camera_listed && mic_listed;
      },
      15s, 100ms))
      << daemon.log();

  const Clock::time_point phone_from = Clock::now();
  PhoneStream phone;
  const bool camera_serves = testing::wait_until(
      [&] {
        auto one = run_to_completion("timeout", camera_consumer_args(1, 5), 10s);
        if (!one || one->exit_status != 0 || arrival_times(one->stdout_text).size() != 1) return false;
        first_frame = Clock::now();
        return true;
      },
      15s, 100ms);
  EXPECT_TRUE(camera_serves) << daemon.log();
  EXPECT_TRUE(testing::wait_until([&] { return PlayerLinks::linked_now(daemon.pid()); }, 15s, 100ms))
      << daemon.log();
  std::printf("[ daemon started before the servers ] from the servers answering: phone_camera listed %s, "
              "kavri_mic listed %s; from the phone's first datagram: first frame %s\n",
              seconds_after(camera_listed, answered).c_str(), seconds_after(mic_listed, answered).c_str(),
              seconds_after(first_frame, phone_from).c_str());

  expect_devices_served(daemon, links, camera_serves);
}

}  // namespace
}  // namespace kavri::daemon
