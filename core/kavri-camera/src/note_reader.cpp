#include "note_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::camera {

std::string read_notes(int fd, const SlotReader& slots, LatestNote& latest, const std::function<void()>& on_note) {
  // Room for many notes: a reader that was held up takes all that piled up
  // in one read and keeps only the newest.
  FrameNote notes[64];
  auto* bytes = reinterpret_cast<unsigned char*>(notes);
  std::size_t filled = 0;
  std::uint64_t last_number = 0;
  while (true) {
    const ssize_t n = ::read(fd, bytes + filled, sizeof notes - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read its input: ") + std::strerror(errno);
    if (n == 0) {
      return filled == 0 ? "its input ended (the daemon closed it, or ended)"
                         : "its input ended inside a frame note";
    }
    filled += static_cast<std::size_t>(n);
    const std::size_t whole = filled / sizeof(FrameNote);
    for (std::size_t i = 0; i < whole; ++i) {
      if (auto bad = slots.check(notes[i])) return *bad;
      if (notes[i].number <= last_number) {
        return "frame note " + std::to_string(notes[i].number) + " came after " + std::to_string(last_number);
      }
      last_number = notes[i].number;
    }
    if (whole == 0) continue;
    latest.publish(notes[whole - 1]);
    const std::size_t rest = filled - whole * sizeof(FrameNote);
    std::memmove(bytes, bytes + whole * sizeof(FrameNote), rest);
    filled = rest;
    on_note();
  }
}

}  // namespace kavri::camera
