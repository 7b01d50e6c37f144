// The camera stream's buffers as the program keeps them: buffer i of the
// stream is frame slot i (frame_slots.h), the program holds a buffer from
// the moment it takes it back (dequeues it) until it sends it (queues it),
// and a slot is the daemon's to write only while the program holds its
// buffer. No PipeWire here: buffers are opaque handles, and every call about
// time is given the instant, as restart_schedule.h is, so the rules below
// are the same function of those instants however the loop runs.
//
// When busy counts are left over. A consumer raises a buffer's busy count
// while it holds the buffer, and a raised count keeps the buffer from being
// taken back (and so its slot from being written again), so a consumer never
// sees its frame overwritten while it keeps up. But PipeWire's V4L2
// emulation leaves counts raised (from before its first frame, also when it
// joins a running camera, and after it goes): left so, no buffer would ever
// come back and the camera would send nothing to anyone. So while the
// program holds fewer than kEnoughHeld buffers, the counts of the others are
// taken as left over, to be cleared, when nothing was sent since the
// buffers were made or since a first consumer linked (nobody can be holding
// a frame of ours), or when nothing could be sent for kStuckAfter, three
// frame intervals (a reader that holds every buffer that long may then see
// its frames change). With as many slots as kSlotCount, a reader behind a
// queue of frames still leaves the program enough, and the rule is then
// never reached for it.
//
// Not thread-safe: the camera stream's loop alone uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame_slots.h"

namespace kavri::camera {

class BufferLedger {
 public:
  using Clock = std::chrono::steady_clock;
  using Buffer = void*;
  static constexpr std::chrono::milliseconds kStuckAfter{100};
  // What the daemon needs to write a frame: one slot besides that of its
  // last note.
  static constexpr std::size_t kEnoughHeld = 2;

  // A buffer that PipeWire made: the slot it is given, or none when every
  // slot has one already (it then keeps no memory and is never sent). It is
  // PipeWire's until taken back. Nothing counts as sent since.
  std::optional<std::uint32_t> add(Buffer buffer);
  // A buffer that PipeWire dropped: the slot it had, if any.
  std::optional<std::uint32_t> remove(Buffer buffer);
  // Forgets every buffer (the stream is gone).
  void clear();

  std::optional<std::uint32_t> slot_of(Buffer buffer) const;
  // The buffer of `slot` (below kSlotCount) when the program holds it; null
  // otherwise.
  Buffer held_buffer(std::uint32_t slot) const;
  Buffer buffer_of(std::uint32_t slot) const { return buffers_[slot]; }
  bool empty() const;
  std::size_t held() const;

  // The program took the buffer of `slot` back: its slot is the daemon's.
  void taken_back(std::uint32_t slot);
  // The program sent the buffer of `slot` at `now`: its slot is withheld.
  void sent(std::uint32_t slot, Clock::time_point now);
  // A first consumer linked: whatever counts are raised now are left over.
  void consumer_linked();

  // Whether the program holds too few buffers while there are some: until
  // it holds enough, the stream looks every kStuckAfter for buffers to take
  // back and counts left over.
  bool short_of_buffers() const;
  // The slots whose buffers' busy counts are left over at `now` (see above):
  // every slot with a buffer the program does not hold, or none.
  std::vector<std::uint32_t> left_over_at(Clock::time_point now) const;

 private:
  std::array<Buffer, kSlotCount> buffers_{};
  std::array<bool, kSlotCount> held_{};
  // Whether a frame went out since the buffers were made or since a first
  // consumer linked, and when the last one did.
  bool sent_since_linked_ = false;
  Clock::time_point last_sent_{};
};

}  // namespace kavri::camera
