// Reads the daemon's frame notes (frame_slots.h) from a descriptor without
// ever waiting: the descriptor is made non-blocking, and each read takes all
// that is waiting, keeping only the newest note. The camera's loop reads so
// each time its input is ready (camera_stream.h), also while no PipeWire
// server answers, so notes never stay unread in the pipe (which is how the
// daemon tells a stuck program) and consumers get the phone's pace, never a
// backlog.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "frame_slots.h"

namespace kavri::camera {

class NoteReader {
 public:
  // Reads notes from `fd`, made non-blocking here, and checks them against
  // `slots`, which must outlive the reader. Null (with a message in
  // `*error`) when the descriptor cannot be read.
  static std::unique_ptr<NoteReader> open(int fd, const SlotReader& slots, std::string* error);
  NoteReader(const NoteReader&) = delete;
  NoteReader& operator=(const NoteReader&) = delete;

  int fd() const { return fd_; }

  struct Taken {
    // The newest of the notes read; none when no whole note came.
    std::optional<FrameNote> newest;
    // Why reading ends, as a message: the end of input (closed by the
    // daemon, or the daemon ended; inside a note or between two), a failed
    // read, or what is wrong with a note. The notes read with it are dropped
    // (`newest` is none): the program ends.
    std::optional<std::string> ended;
  };
  // Reads until nothing is waiting, the input ends, a read fails or a note
  // is bad. A note is bad when the slots reject it (SlotReader::check) or
  // its number does not rise above the one before. The first bytes of a
  // note are kept for the read that brings the rest.
  Taken read_waiting();

 private:
  NoteReader(int fd, const SlotReader& slots) : fd_(fd), slots_(slots) {}

  // Checks the whole notes in notes_, moves the first bytes of a note that
  // may follow them to its start, and gives the newest, or what is wrong.
  Taken take_whole_notes();

  int fd_;
  const SlotReader& slots_;
  std::uint64_t last_number_ = 0;
  // A page of notes: a reader that was held up takes what piled up in a few
  // reads.
  FrameNote notes_[256];
  std::size_t filled_ = 0;  // bytes of notes_ read; between reads, less than a note
};

}  // namespace kavri::camera
