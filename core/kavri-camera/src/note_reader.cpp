/*
 * open makes the descriptor non-blocking, and read_waiting then reads until nothing is waiting,
 * passing each read to take_whole_notes, which checks the whole notes in order and moves a
 * trailing partial note to the buffer's start for the next read.
 */
#include "note_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavri::camera {
namespace {

std::string cannot_read(int error) { return std::string("cannot read its input: ") + std::strerror(error); }

}  // namespace

std::unique_ptr<NoteReader> NoteReader::open(int fd, const SlotReader& slots, std::string* error) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = cannot_read(errno);
    return nullptr;
  }
  return std::unique_ptr<NoteReader>(new NoteReader(fd, slots));
}

NoteReader::Taken NoteReader::read_waiting() {
  auto* bytes = reinterpret_cast<unsigned char*>(notes_);
  Taken taken;
  // Until the read that finds nothing: a descriptor that is always ready (a
  // file) is so read to its end at once.
  while (true) {
    const ssize_t n = ::read(fd_, bytes + filled_, sizeof notes_ - filled_);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more is waiting: gives the newest taken so far, which may be none.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return taken;
    if (n < 0) return {std::nullopt, cannot_read(errno)};
    // At end of input, a non-zero filled_ means a note was cut short.
    if (n == 0) {
      return {std::nullopt, filled_ == 0 ? "its input ended (the daemon closed it, or ended)"
                                         : "its input ended inside a frame note"};
    }
    filled_ += static_cast<std::size_t>(n);
    Taken whole = take_whole_notes();
    if (whole.ended) return whole;
    // A read that held no whole note leaves the earlier newest in place.
    if (whole.newest) taken.newest = whole.newest;
  }
}

NoteReader::Taken NoteReader::take_whole_notes() {
  const std::size_t whole = filled_ / sizeof(FrameNote);
  for (std::size_t i = 0; i < whole; ++i) {
    if (auto bad = slots_.check(notes_[i])) return {std::nullopt, *bad};
    // last_number_ carries across reads, so a number that falls in a later read is caught as well.
    if (notes_[i].number <= last_number_) {
      return {std::nullopt,
              "frame note " + std::to_string(notes_[i].number) + " came after " + std::to_string(last_number_)};
    }
    last_number_ = notes_[i].number;
  }
  if (whole == 0) return {};
  const FrameNote newest = notes_[whole - 1];
  auto* bytes = reinterpret_cast<unsigned char*>(notes_);
  const std::size_t rest = filled_ - whole * sizeof(FrameNote);
  // With 16-byte notes and 40 bytes filled, whole is 2 and rest is 8, which move to the front.
  std::memmove(bytes, bytes + whole * sizeof(FrameNote), rest);
  filled_ = rest;
  return {newest, std::nullopt};
}

}  // namespace kavri::camera
