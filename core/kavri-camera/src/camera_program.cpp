/*
 * Parses the four numeric arguments and attaches the shared slots at the given descriptor and the
 * one after it. It then opens the notes on standard input against those slots, sets up PipeWire,
 * builds the stream and runs its loop until the input ends. Each failure prints one line and
 * returns its own exit status.
 */
#include "camera_program.h"

#include <pipewire/pipewire.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

#include "camera_stream.h"
#include "frame_slots.h"
#include "note_reader.h"

namespace kavri::camera {
namespace {

// Only whole-text decimals from 1 to max pass: "12x", "0" and, for a max of 8192, "9000" all give
// none.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0 || value > max) return std::nullopt;
  return value;
}

// Even sizes only: NV12's chroma plane has one sample pair per 2x2 pixels.
struct Arguments {
  CameraFormat format;
  int slots_fd;
};

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc != 5) return std::nullopt;
  auto width = decimal(argv[1], 8192), height = decimal(argv[2], 8192), fps = decimal(argv[3], 240);
  auto fd = decimal(argv[4], 1 << 20);
  // Descriptors 0 to 2 are the standard streams, with notes on 0, so the slots must be at 3 or
  // above; an odd size such as 1921 is refused too.
  if (!width || !height || !fps || !fd || *fd < 3 || *width % 2 != 0 || *height % 2 != 0) return std::nullopt;
  return Arguments{{*width, *height, *fps}, int(*fd)};
}

}  // namespace

int run_camera_program(int argc, char** argv, const std::function<void(CameraStream&)>& before_run) {
  auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: kavri-camera WIDTH HEIGHT FPS SLOTS_FD (even sizes up to 8192, 1 to 240 frames a second, "
                 "the frame slots' descriptor, 3 or above, their state's following it)\n");
    return 2;
  }
  std::string error;
  // Given 5, the slots are at 5 and their state at 6.
  auto slots = SlotReader::attach(args->slots_fd, args->slots_fd + 1, args->format.frame_bytes(), &error);
  if (!slots) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 3;
  }
  auto notes = NoteReader::open(0, *slots, &error);
  if (!notes) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 3;
  }
  pw_init(&argc, &argv);
  auto stream = CameraStream::create(args->format, *notes, *slots, &error);
  if (!stream) {
    std::fprintf(stderr, "kavri-camera: %s\n", error.c_str());
    return 1;
  }
  if (before_run) before_run(*stream);
  const std::string ended = stream->run();
  // The stream is destroyed before pw_deinit, so its PipeWire objects go while the library is
  // still set up.
  stream.reset();
  pw_deinit();
  std::fprintf(stderr, "kavri-camera: %s\n", ended.c_str());
  // run returns only when the input has ended or a note was bad, which is exit status 3.
  return 3;
}

}  // namespace kavri::camera
