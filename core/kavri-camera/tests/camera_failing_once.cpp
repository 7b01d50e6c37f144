// kavri_camera_failing_once DELAY_MS WIDTH HEIGHT FPS SLOTS_FD: kavri-camera
// whose stream is put into the error state once, DELAY_MS after start, as
// PipeWire does when it reports an error on the node (no natural way was
// found to make a server do that at will).
#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "camera_program.h"
#include "camera_stream.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kavri_camera_failing_once DELAY_MS WIDTH HEIGHT FPS SLOTS_FD\n");
    return 2;
  }
  const std::chrono::milliseconds delay(std::atoi(argv[1]));
  // The rest is kavri-camera's own command line, DELAY_MS standing for the
  // program's name.
  return kavri::camera::run_camera_program(argc - 1, argv + 1, [delay](kavri::camera::CameraStream& stream) {
    stream.fail_stream_after(delay, "an error the test delivered");
  });
}
