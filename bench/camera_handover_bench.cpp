// The camera's handover on its own, at any frame size: the real PipeWire
// camera sink (and so the real camera program, found on PATH) pushed a black
// NV12 frame of WIDTH x HEIGHT 30 times a second from one thread, as the
// media thread pushes it, for SECONDS. Prints the camera program's pid once
// it runs ("camera program PID"), then, at the end, the push durations and
// this process's CPU time (all threads, % of one core). The durations are
// given over all pushes and over those after the first second: the first
// write into each slot faults in its fresh pages, a few milliseconds once per
// slot, which fills the top percent of a short run. bench/camera_cost.sh runs
// it beside a bare publisher of the same size with real consumers, for the
// sizes the daemon does not open.
//
// Usage (against a private server):
//   PATH=build/bin:$PATH scripts/with-pipewire build/bench/kavri_camera_handover_bench [WIDTH HEIGHT [SECONDS]]
// (defaults 1920 1080 20).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_server.h"
#include "pipewire_video_sink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t width = argc > 2 ? std::uint32_t(std::atoi(argv[1])) : 1920;
  const std::uint32_t height = argc > 2 ? std::uint32_t(std::atoi(argv[2])) : 1080;
  const auto length = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 20);
  if (!kavri::sink::is_pipewire_available()) {
    std::fprintf(stderr, "no PipeWire server: run under scripts/with-pipewire\n");
    return 77;
  }
  auto video = kavri::sink::PipeWireVideoSink::create("Phone Camera");
  (void)video->open(width, height, 30);
  if (!video->child_pid()) {
    std::fprintf(stderr, "the camera program did not start\n");
    return 1;
  }
  std::printf("camera program %d\n", *video->child_pid());
  std::fflush(stdout);

  const kavri::Nv12Frame frame = kavri::Nv12Frame::new_empty(width, height);
  std::vector<double> push_ms;
  const double cpu0 = process_cpu_seconds();
  const auto start = Clock::now();
  for (int n = 0; Clock::now() - start < length; ++n) {
    std::this_thread::sleep_until(start + n * 33333us);
    const auto t0 = Clock::now();
    (void)video->push(frame, n * 33333);
    push_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double cpu = process_cpu_seconds() - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (push_ms.size() < 2) {
    std::fprintf(stderr, "too short a run: %zu pushes\n", push_ms.size());
    return 1;
  }
  std::vector<double> steady(push_ms.begin() + std::min<std::size_t>(push_ms.size() - 1, 30), push_ms.end());
  std::sort(push_ms.begin(), push_ms.end());
  std::sort(steady.begin(), steady.end());
  auto at = [](const std::vector<double>& ms, double q) {
    return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
  };
  std::printf("%ux%u: %zu pushes, push p50 %.3f ms, p99 %.3f ms, max %.2f ms (after the first second: p99 %.3f ms, "
              "max %.2f ms); pusher CPU %.2f %% of a core\n",
              width, height, push_ms.size(), at(push_ms, 0.5), at(push_ms, 0.99), push_ms.back(), at(steady, 0.99),
              steady.back(), 100 * cpu / seconds);
  video->close();
  return 0;
}
