// The camera's program fed as the camera sink feeds it, with frames a
// consumer can tell apart: frame n is the byte 1 + n % 250 throughout (luma
// and chroma), written through the frame slots into the real kavri-camera at
// FPS frames a second for SECONDS. Prints, at the end, how many frames were
// written and how many were dropped because no slot was free (every other
// slot out with the camera's consumers). bench/camera_slow_consumer.sh runs it
// with consumers that check every frame they get.
//
// Usage (against a private server):
//   scripts/with-pipewire build/bench/kavri_camera_feed PATH/TO/kavri-camera [FPS [SECONDS]]
// (defaults 30 20).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "frame_slots.h"
#include "piped_child.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavri_camera_feed PATH/TO/kavri-camera [FPS [SECONDS]]\n");
    return 2;
  }
  const int fps = argc > 2 ? std::atoi(argv[2]) : 30;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  constexpr std::size_t kLuma = 1920 * 1080, kFrame = kLuma * 3 / 2;
  std::string error;
  auto writer = kavri::camera::SlotWriter::create(kFrame, &error);
  if (!writer) {
    std::fprintf(stderr, "kavri_camera_feed: %s\n", error.c_str());
    return 1;
  }
  const int fds[] = {writer->fd(), writer->state_fd()};
  auto camera = kavri::sink::PipedChild::spawn_with_piped_stdin(argv[1], {"1920", "1080", std::to_string(fps), "3"},
                                                                  0, fds);
  if (!camera) {
    std::fprintf(stderr, "kavri_camera_feed: %s\n", camera.error().message().c_str());
    return 1;
  }
  std::printf("camera program %d\n", camera->pid());
  std::fflush(stdout);
  const auto interval = std::chrono::microseconds(1000000 / fps);
  const auto start = std::chrono::steady_clock::now();
  long written = 0, dropped = 0;
  for (long n = 0; n < long(fps) * seconds; ++n) {
    std::this_thread::sleep_until(start + n * interval);
    auto slot = writer->begin();
    if (!slot) {
      ++dropped;
      continue;
    }
    std::memset(slot->bytes.data(), 1 + n % 250, kFrame);
    const kavri::camera::FrameNote note = writer->publish(*slot);
    (void)camera->write_until({reinterpret_cast<const std::uint8_t*>(&note), sizeof note},
                              std::chrono::steady_clock::now() + interval);
    ++written;
  }
  std::printf("written %ld dropped %ld\n", written, dropped);
  return 0;
}
