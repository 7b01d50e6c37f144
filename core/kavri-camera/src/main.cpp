// kavri-camera WIDTH HEIGHT FPS: publishes the PipeWire camera node
// "phone_camera" and feeds it the raw NV12 frames of that size that the daemon
// writes into standard input (luma plane, then interleaved chroma plane, no
// header, frame after frame), at the pace they arrive. Standard input is read
// on a thread of its own that keeps only the latest frame, so the daemon's
// writes never wait for PipeWire or its consumers. A PipeWire server that is
// not there yet, or goes away (a desktop restarting it), is waited for and
// connected to again as soon as it answers (camera_stream.h), while frames go
// on being read and dropped: the program never ends for the server's sake.
// Ends when the input ends. Exit status 0 at the end of input, 1 when
// libpipewire cannot set up its loop, 2 for wrong arguments.
#include <pipewire/pipewire.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "camera_stream.h"
#include "frame_reader.h"

namespace {

std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0 || value > max) return std::nullopt;
  return value;
}

// Even sizes only: NV12's chroma plane has one sample pair per 2x2 pixels.
std::optional<kavri::camera::CameraFormat> parse(int argc, char** argv) {
  if (argc != 4) return std::nullopt;
  auto width = decimal(argv[1], 8192), height = decimal(argv[2], 8192), fps = decimal(argv[3], 240);
  if (!width || !height || !fps || *width % 2 != 0 || *height % 2 != 0) return std::nullopt;
  return kavri::camera::CameraFormat{*width, *height, *fps};
}

}  // namespace

int main(int argc, char** argv) {
  auto format = parse(argc, argv);
  if (!format) {
    std::fprintf(stderr, "usage: kavri-camera WIDTH HEIGHT FPS (even sizes up to 8192, 1 to 240 frames a second)\n");
    return 2;
  }
  pw_init(&argc, &argv);
  kavri::camera::LatestFrame latest(format->frame_bytes());
  std::string error;
  auto stream = kavri::camera::CameraStream::create(*format, latest, &error);
  if (!stream) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 1;
  }
  std::thread reader([&] {
    kavri::camera::read_frames(0, latest, [&] { stream->frame_arrived(); });
    stream->quit();
  });
  stream->run();
  reader.join();
  stream.reset();
  pw_deinit();
  return 0;
}
