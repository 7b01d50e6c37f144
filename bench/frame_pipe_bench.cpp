// The cost per 1080p frame of decode plus write into a child's pipe, against
// the floor of writing the same bytes from one preallocated buffer into the
// same kind of pipe (a `cat` whose output goes to /dev/null).
//
// Usage: kavri_frame_pipe_bench [frames]   (default 600)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "decoder.h"
#include "piped_child.h"

namespace {

using kavri::sink::PipedChild;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
// `cat` takes everything: the writes never need a deadline.
const auto kNoDeadline = PipedChild::Clock::time_point::max();

// Microseconds per frame for `frames` runs of `one_frame` into a fresh child.
double per_frame_us(int frames, const std::function<void(PipedChild&)>& one_frame) {
  auto child = PipedChild::spawn_with_piped_stdin("cat", {});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().report().c_str());
    std::exit(1);
  }
  for (int i = 0; i < 10; ++i) one_frame(*child);  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) one_frame(*child);
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  (void)child->kill();  // the figures are taken; how the child ends is of no interest
  return elapsed / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  const std::vector<std::uint8_t> preallocated(kWidth * kHeight * 3 / 2, 16);
  const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65, 0x88, 0x84};

  // Write results are not checked: only their cost is measured, and `cat`
  // takes every byte until its input is closed.
  const double floor_us =
      per_frame_us(frames, [&](PipedChild& child) { (void)child.write_until(preallocated, kNoDeadline); });

  kavri::media::SoftwareVideoDecoder decoder(kWidth, kHeight);
  std::int64_t pts = 0;
  const double shared_us = per_frame_us(frames, [&](PipedChild& child) {
    auto frame = decoder.decode(unit, pts += 33333);
    (void)child.write_until((*frame)->y_plane.span(), kNoDeadline);
    (void)child.write_until((*frame)->uv_plane.span(), kNoDeadline);
  });

  // For comparison: a new black frame allocated and filled for every unit.
  const double fresh_us = per_frame_us(frames, [&](PipedChild& child) {
    auto frame = kavri::Nv12Frame::new_empty(kWidth, kHeight);
    (void)child.write_until(frame.y_plane.span(), kNoDeadline);
    (void)child.write_until(frame.uv_plane.span(), kNoDeadline);
  });

  std::printf("frames per run: %d, bytes per frame: %zu\n", frames, preallocated.size());
  std::printf("floor (one preallocated buffer):        %8.1f us/frame\n", floor_us);
  std::printf("decode (shared black frame) + write:    %8.1f us/frame  ratio %.3f\n", shared_us, shared_us / floor_us);
  std::printf("new frame per unit + write (comparison): %7.1f us/frame  ratio %.3f\n", fresh_us, fresh_us / floor_us);
  return 0;
}
