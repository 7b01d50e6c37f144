// Reads the daemon's frame notes (frame_slots.h) from a descriptor, as fast
// as they come: nothing here waits for anyone but the writer, so a publisher
// that falls behind, or a PipeWire server that does not answer, never leaves
// notes unread in the pipe (which is how the daemon tells a stuck program).
#pragma once

#include <functional>
#include <string>

#include "frame_slots.h"
#include "latest_note.h"

namespace kavri::camera {

// Reads notes from `fd` until its input ends, a read fails or a note is bad;
// after each read, makes the newest note read the latest in `latest` and
// calls `on_note`. A note is bad when `slots` rejects it (SlotReader::check)
// or its number does not rise above the one before. Returns why it stopped,
// as a message: the end of input (closed by the daemon, or the daemon ended),
// a failed read, or what is wrong with a note.
std::string read_notes(int fd, const SlotReader& slots, LatestNote& latest, const std::function<void()>& on_note);

}  // namespace kavri::camera
