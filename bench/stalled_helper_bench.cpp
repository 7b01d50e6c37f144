// How the media thread fares when the camera's helper program stops reading:
// the real PipeWire camera and microphone sinks, pushed from one thread as the
// media thread pushes them (a black 1080p frame 30 times and a block of 480
// samples 50 times a second), first with both programs working, then with the
// camera's program stopped (SIGSTOP), then after it is let go (SIGCONT, when
// it is still there). For each phase: push durations of each sink, the
// longest gap between two audio pushes, how many bytes the microphone's
// program took from its input (its rchar; the samples are 96,000 bytes a
// second) and which camera program ran.
//
// Usage (against a private server): scripts/with-pipewire build/bench/kavri_stalled_helper_bench [stall seconds]
// (default 8).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_audio_sink.h"
#include "pipewire_server.h"
#include "pipewire_video_sink.h"
#include "process_stat.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Phase {
  explicit Phase(const char* n) : name(n) {}
  const char* name;
  std::vector<double> video_ms, audio_ms;
  double longest_audio_gap_ms = 0;
  long long mic_input_bytes = 0;
  double seconds = 0;
  std::vector<pid_t> camera_pids;
};

std::vector<pid_t> camera_programs() {
  // /proc names a process by the file name of its program (at most 15 bytes).
  static const std::string program =
      std::filesystem::path(kavri::sink::camera_command(1920, 1080, 30).program).filename().string();
  // From /proc: the sink's own accessor waits for a push in progress.
  return kavri::testing::running_children_of(::getpid(), program);
}

std::string percentiles(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  char text[160];
  std::snprintf(text, sizeof text, "n=%zu p50=%.2f p99=%.2f max=%.1f ms", v.size(), at(0.5), at(0.99), v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const auto stall = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 8);
  if (!kavri::sink::is_pipewire_available()) {
    std::fprintf(stderr, "no PipeWire server: run under scripts/with-pipewire\n");
    return 77;
  }
  auto video = kavri::sink::PipeWireVideoSink::create("Phone Camera");
  auto audio = kavri::sink::PipeWireAudioSink::create("Phone Mic");
  auto opened = Clock::now();
  (void)video->open(1920, 1080, 30);
  (void)audio->open(48000, 1);
  std::printf("open: %.0f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - opened).count());
  const auto mic_pid = audio->child_pid();
  if (!video->child_pid() || !mic_pid) {
    std::fprintf(stderr, "the helper programs did not start\n");
    return 1;
  }

  std::vector<Phase> phases = {Phase("both working"), Phase("camera program stopped"), Phase("camera program let go")};
  std::atomic<int> phase_index{0};
  std::atomic<bool> done{false};
  std::mutex phases_mutex;
  std::thread media([&] {
    const kavri::Nv12Frame frame = kavri::Nv12Frame::new_empty(1920, 1080);
    const std::vector<float> block(480, 0.0f);
    const auto start = Clock::now();
    std::optional<Clock::time_point> last_audio;
    for (int tick = 0; !done.load(); ++tick) {  // one tick per 10 ms
      std::this_thread::sleep_until(start + tick * 10ms);
      // Pushed without the lock: a push that never returns must not keep
      // the phases from being timed.
      if (tick % 2 == 0) {
        const auto t0 = Clock::now();
        (void)audio->push(block, tick * 10000);
        const auto t1 = Clock::now();
        std::lock_guard lock(phases_mutex);
        Phase& p = phases[phase_index.load()];
        p.audio_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (last_audio) {
          p.longest_audio_gap_ms =
              std::max(p.longest_audio_gap_ms, std::chrono::duration<double, std::milli>(t1 - *last_audio).count());
        }
        last_audio = t1;
      }
      if (tick * 3 / 10 != (tick - 1) * 3 / 10 || tick == 0) {
        const auto t0 = Clock::now();
        (void)video->push(frame, tick * 10000);
        const auto t1 = Clock::now();
        std::lock_guard lock(phases_mutex);
        phases[phase_index.load()].video_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    }
  });

  auto run_phase = [&](int index, std::chrono::seconds length) {
    const auto mic_before = kavri::testing::bytes_read(*mic_pid);
    const auto t0 = Clock::now();
    std::vector<pid_t> seen;
    while (Clock::now() - t0 < length) {
      std::this_thread::sleep_for(100ms);
      for (pid_t pid : camera_programs()) {
        if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
      }
    }
    const auto mic_after = kavri::testing::bytes_read(*mic_pid);
    std::lock_guard lock(phases_mutex);
    Phase& p = phases[index];
    p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    p.mic_input_bytes = mic_after - mic_before;
    p.camera_pids = seen;
    if (index + 1 < static_cast<int>(phases.size())) phase_index = index + 1;
  };

  run_phase(0, 5s);
  const pid_t stopped = *video->child_pid();
  ::kill(stopped, SIGSTOP);
  // Timed on this thread: a media thread stuck in a push holds no lock.
  run_phase(1, stall);
  ::kill(stopped, SIGCONT);
  run_phase(2, 5s);
  done = true;
  media.join();

  for (const Phase& p : phases) {
    std::printf("%s (%.1f s):\n", p.name, p.seconds);
    std::printf("  video push: %s\n", percentiles(p.video_ms).c_str());
    std::printf("  audio push: %s; longest gap between audio pushes %.0f ms\n", percentiles(p.audio_ms).c_str(),
                p.longest_audio_gap_ms);
    std::printf("  microphone program input: %.0f bytes/s\n", p.mic_input_bytes / p.seconds);
    std::printf("  camera programs seen:");
    for (pid_t pid : p.camera_pids) std::printf(" %d%s", pid, pid == stopped ? " (stopped one)" : "");
    std::printf("\n");
  }
  video->close();
  audio->close();
  return 0;
}
