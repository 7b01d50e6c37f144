// Test support for the tests of the real daemon against a real, private
// PipeWire server (run under scripts/with-pipewire): the daemon as a child
// process, a phone's datagrams, what pw-dump and pactl list, camera programs
// and their frames' arrival times, and the server's processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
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

#include "child_process_runner.h"
#include "free_port.h"
#include "kavri.grpc.pb.h"
#include "media_test_support.h"
#include "process_stat.h"
#include "program_run.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::daemon::pipewire_test {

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
inline std::optional<std::vector<nlohmann::json>> pipewire_nodes(const std::string& name) {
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
inline std::optional<nlohmann::json> pipewire_node(const std::string& name) {
  auto nodes = pipewire_nodes(name);
  if (!nodes || nodes->empty()) return std::nullopt;
  return nodes->front();
}

// How many nodes of this name pw-dump lists; -1 when it cannot tell.
inline int pipewire_node_count(const std::string& name) {
  auto nodes = pipewire_nodes(name);
  return nodes ? static_cast<int>(nodes->size()) : -1;
}

inline std::optional<nlohmann::json> wait_for_node(const std::string& name) {
  std::optional<nlohmann::json> node;
  testing::wait_until([&] { return (node = pipewire_node(name)).has_value(); }, 15s);
  return node;
}

// Whether any link leaves the node of this name (a consumer is attached).
inline bool pipewire_node_linked(const std::string& name) {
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
inline std::vector<std::string> camera_consumer_args(int frames, int time_limit_s) {
  return {std::to_string(time_limit_s), "gst-launch-1.0", "-v", "pipewiresrc", "target-object=phone_camera",
          "do-timestamp=true", "num-buffers=" + std::to_string(frames), "!", "video/x-raw", "!", "fakesink",
          "silent=false"};
}

// The arrival times, in seconds, of the frames in a camera consumer's output.
inline std::vector<double> arrival_times(const std::string& output) {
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
inline std::vector<std::string> v4l2_consumer_args(int frames, int time_limit_s) {
  return {"timeout", std::to_string(time_limit_s), "pw-v4l2", "ffmpeg", "-hide_banner", "-nostdin",
          "-use_wallclock_as_timestamps", "1", "-f", "v4l2", "-i", "/dev/video0", "-vf", "showinfo=checksum=0",
          "-frames:v", std::to_string(frames), "-f", "null", "-"};
}

inline std::vector<double> v4l2_arrival_times(const std::string& output) {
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

inline CameraClient gst_client() {
  return {"gst-launch-1.0 pipewiresrc", "/usr/bin/timeout", camera_consumer_args,
          [](const std::string& out, const std::string&) { return arrival_times(out); }};
}

inline CameraClient v4l2_client() {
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
  testing::BackgroundProgram process_;
};

// A reader served at the phone's pace got all its frames at about 30 a
// second: a camera that stalls shows as missing frames or a low rate, frames
// that backed up and come late show as a rate far above the phone's. The
// lower bound leaves room for a reader that a loaded machine starves of CPU
// (ffmpeg's V4L2 readers fell to 23 a second on 8 cores with a load of 20; a
// stalling camera gave 0 to 7).
inline void expect_phone_pace(const std::vector<double>& times, std::size_t frames, const std::string& error_text) {
  ASSERT_EQ(times.size(), frames) << error_text.substr(0, 4000);
  const double rate = (frames - 1) / (times.back() - times.front());
  EXPECT_GE(rate, 20.0);
  EXPECT_LE(rate, 40.0);
}

// The names of the sound server's sinks or sources ("sinks" / "sources").
inline std::vector<std::string> pulse_names(const char* kind) {
  std::vector<std::string> names;
  auto listed = run_to_completion("pactl", {"--format=json", "list", kind});
  if (!listed) return names;
  auto devices = nlohmann::json::parse(listed->stdout_text, nullptr, false);
  if (!devices.is_array()) return names;
  for (const auto& d : devices) names.push_back(d.value("name", ""));
  return names;
}

inline std::optional<std::string> pulse_description(const char* kind, const std::string& name) {
  auto listed = run_to_completion("pactl", {"--format=json", "list", kind});
  if (!listed) return std::nullopt;
  auto devices = nlohmann::json::parse(listed->stdout_text, nullptr, false);
  if (!devices.is_array()) return std::nullopt;
  for (const auto& d : devices) {
    if (d.value("name", "") == name) return d.value("description", "");
  }
  return std::nullopt;
}

inline bool answers_status(unsigned short port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = kavri::KavriDaemonService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  kavri::GetStatusRequest request;
  kavri::DaemonStatus status;
  return stub->GetStatus(&context, request, &status).ok();
}

// Whether the signaling server serves its browser page (HTTP 200) within 5 s.
inline bool answers_browser_page(unsigned short port) {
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
inline const std::string kCameraProgram = "kavri-camera";

// Whether a program opening the camera gets `frames` frames from it.
inline ::testing::AssertionResult camera_serves(int frames) {
  auto consumed = run_to_completion("timeout", camera_consumer_args(frames, 40), 60s);
  if (!consumed) return ::testing::AssertionFailure() << consumed.error().report();
  const auto times = arrival_times(consumed->stdout_text);
  if (consumed->exit_status != 0 || times.size() != static_cast<std::size_t>(frames)) {
    return ::testing::AssertionFailure() << "status " << consumed->exit_status << ", " << times.size()
                                         << " frames: " << consumed->stderr_text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kavri::daemon::pipewire_test
