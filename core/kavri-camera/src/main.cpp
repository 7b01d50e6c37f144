// kavri-camera WIDTH HEIGHT FPS SLOTS_FD: publishes the PipeWire camera node
// "phone_camera" and feeds it the NV12 frames of that size that the daemon
// hands over in the shared frame slots at descriptor SLOTS_FD, at the pace
// the daemon's notes on standard input announce them (frame_slots.h).
// Standard input is read on the PipeWire loop, which takes all the notes
// waiting each time some arrive and publishes the newest frame at once
// (camera_stream.h), so the daemon's notes never wait for PipeWire or its
// consumers. A PipeWire server that is not there yet, or goes away (a
// desktop restarting it), is waited for and connected to again as soon as it
// answers, while notes go on being read and dropped: the program never ends
// for the server's sake.
// Exit status 1 when libpipewire cannot set up its loop, 2 for wrong
// arguments, 3 when the slots are not what the arguments describe, the input
// cannot be read, a note is bad or the input ends (the daemon closed it or
// ended); each with a line on standard error.
#include <pipewire/pipewire.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "camera_stream.h"
#include "frame_slots.h"
#include "note_reader.h"

namespace {

std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0 || value > max) return std::nullopt;
  return value;
}

// Even sizes only: NV12's chroma plane has one sample pair per 2x2 pixels.
struct Arguments {
  kavri::camera::CameraFormat format;
  int slots_fd;
};

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc != 5) return std::nullopt;
  auto width = decimal(argv[1], 8192), height = decimal(argv[2], 8192), fps = decimal(argv[3], 240);
  auto fd = decimal(argv[4], 1 << 20);
  if (!width || !height || !fps || !fd || *fd < 3 || *width % 2 != 0 || *height % 2 != 0) return std::nullopt;
  return Arguments{{*width, *height, *fps}, int(*fd)};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: kavri-camera WIDTH HEIGHT FPS SLOTS_FD (even sizes up to 8192, 1 to 240 frames a second, "
                 "the frame slots' descriptor, 3 or above)\n");
    return 2;
  }
  std::string error;
  auto slots = kavri::camera::SlotReader::attach(args->slots_fd, args->format.frame_bytes(), &error);
  if (!slots) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 3;
  }
  auto notes = kavri::camera::NoteReader::open(0, *slots, &error);
  if (!notes) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 3;
  }
  pw_init(&argc, &argv);
  auto stream = kavri::camera::CameraStream::create(args->format, *notes, *slots, &error);
  if (!stream) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 1;
  }
  const std::string ended = stream->run();
  stream.reset();
  pw_deinit();
  std::fprintf(stderr, "kavri-camera: %s\n", ended.c_str());
  return 3;
}
