// How the daemon hands frames to kavri-camera: shared memory holding a few
// frame slots, a little memory of state that only the two share, and a note
// on the program's standard input for each frame written.
//
// Two memfds, both made by the daemon (SlotWriter) and inherited by the
// program (SlotReader):
//  - The frames, at descriptor kSlotsFd: one page describing the layout,
//    then kSlotCount slots of frame_bytes each (page-aligned), an NV12 frame
//    in a slot being its luma plane, then its interleaved chroma plane, rows
//    packed. The program hands a slot to PipeWire as it is: each slot is the
//    memory of one of the stream's buffers, which the camera's consumers map,
//    so a frame is never copied after the daemon wrote it. PipeWire gives
//    every consumer this memory's descriptor, so it is sealed against writing
//    (F_SEAL_FUTURE_WRITE) once the daemon has mapped it: the daemon's own
//    mapping is the only writable one there will ever be; every later
//    writable mapping, mprotect to writable, write(2) and reopen through
//    /proc is refused, in any process. A consumer reads the frames it is
//    handed and can change none, for itself or for anyone else.
//  - The state, at descriptor kSlotsFd + 1 (SlotsState): which frame each
//    slot holds, the slot being written, the program's claim and the slots
//    it withholds. It is never handed to PipeWire, and it is made afresh for
//    every program started (SlotWriter::renew_state), so nothing an earlier
//    program left in it reaches the next.
// The daemon writes each frame into a slot at most once (not at all when the
// slot holds those very bytes already) and then sends a FrameNote naming the
// slot and the frame's number; the program hands the slot of the newest
// note to PipeWire.
//
// Never torn, never published while being written, never written while
// published: the state holds, per slot, the number of the frame it holds (0
// while it is being written), the slot the writer is about to write, the
// reader's claim (the slot it is handing over) and the slots the reader
// withholds from the writer: those whose buffers are out with PipeWire (the
// consumers may be reading them) or that the program does not hold a buffer
// for. The writer names the slot it is about to write, then reads the claim
// and the withheld slots, and writes only a slot that is neither; the reader
// claims a slot, then reads the writer's slot and the slot's number, and
// hands the slot over only when the writer is not on it and it still holds
// the note's frame, withholding it before it ends the claim (both sides
// sequentially consistent, so at least one of them sees the other). The
// reader checks the number once more after that and sends the frame as
// corrupted if it changed (a writer that broke the rule). A slot is given
// back to the writer once the program holds its buffer again. The writer
// also leaves alone the slot of the last note it sent, which the reader may
// be about to claim. Neither side ever waits for the other; with every other
// slot withheld or claimed (consumers that keep buffers, a stopped reader)
// the writer drops the frame. Until a reader withholds anything, every slot
// is the writer's.
//
// The program maps the state read-write (it writes only its claim and the
// withheld slots) and the frames read-only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavri::camera {

// The descriptor number the program finds the frames at (given on its command
// line as well, see main.cpp); the state follows at kSlotsFd + 1.
inline constexpr int kSlotsFd = 3;
// As many as the stream's buffers, and as many as PipeWire gives a camera by
// default: a reader that falls behind holds a queue of frames (8, say) while
// the others read on, and with twice that there are still slots for the
// writer, so the consumers that keep up keep the writer's pace and the slow
// reader's frames stay as they are while it holds them.
inline constexpr std::uint32_t kSlotCount = 16;

// What the daemon writes on the program's standard input for each frame: 16
// bytes in the machine's byte order, so a pipe takes a note whole or not at
// all.
struct FrameNote {
  std::uint32_t slot = 0;    // below kSlotCount
  std::uint32_t bytes = 0;   // the frame's size; the slots' frame_bytes
  std::uint64_t number = 0;  // 1 for the first frame, rising by one per frame
};
static_assert(sizeof(FrameNote) == 16);

// The sizes of the frames' memory for frames of `frame_bytes`.
struct SlotsLayout {
  std::size_t frame_bytes = 0;
  std::size_t header_bytes = 0;  // one page: the SlotsHeader
  std::size_t slot_stride = 0;   // frame_bytes rounded up to whole pages
  std::size_t total_bytes() const { return header_bytes + kSlotCount * slot_stride; }
  static SlotsLayout for_frame(std::size_t frame_bytes);
};

// The page at the start of the frames' memory: written once by the writer
// before the memory is sealed, and read-only for everyone from then on.
struct SlotsHeader {
  static constexpr std::uint32_t kMagic = 0x4b564653;  // "KVFS"
  static constexpr std::uint32_t kVersion = 3;
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t slot_count;
  std::uint32_t reserved;
  std::uint64_t frame_bytes;
  std::uint64_t slot_stride;
};

// The memory that only the writer and one program share (one page), the
// atomics as described above.
struct SlotsState {
  static constexpr std::uint32_t kNoSlot = ~0u;
  std::atomic<std::uint64_t> numbers[kSlotCount];  // the frame each slot holds; 0: none, or being written
  std::atomic<std::uint32_t> writing;              // the slot the writer is on, or kNoSlot
  std::atomic<std::uint32_t> claim;                // the slot the reader hands over, or kNoSlot
  std::atomic<std::uint32_t> withheld;             // bit i: the writer leaves slot i alone
};
static_assert(kSlotCount < 32, "one bit of withheld per slot");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the atomics are shared between processes");

// The daemon's side. Not thread-safe: one writer (the camera sink, under its
// lock).
class SlotWriter {
 public:
  // The frames' memfd sized and laid out for frames of `frame_bytes`, mapped
  // read-write here and then sealed against every other writer, every slot
  // empty, and a first state. Null (with a message in `*error`) when the
  // memory cannot be made or sealed (a kernel without F_SEAL_FUTURE_WRITE,
  // before 5.1).
  static std::unique_ptr<SlotWriter> create(std::size_t frame_bytes, std::string* error);
  ~SlotWriter();
  SlotWriter(const SlotWriter&) = delete;
  SlotWriter& operator=(const SlotWriter&) = delete;

  // The memfds of the frames and of the state, owned by the writer
  // (close-on-exec: a child gets them only where its start maps them in).
  int fd() const { return fd_; }
  int state_fd() const { return state_fd_; }
  const SlotsLayout& layout() const { return layout_; }

  // Replaces the state with a fresh one, for the next program: every slot is
  // the writer's and holds no frame that any note named. The frames are left
  // as they are. The program of the earlier state keeps its own mapping of
  // it; nothing the writer does reaches that program any more. False (with a
  // message in `*error`, the earlier state kept) when no memory can be made.
  bool renew_state(std::string* error);

  struct Slot {
    std::uint32_t index;
    std::span<std::uint8_t> bytes;  // frame_bytes long
  };
  // A slot to write the next frame into, marked as being written: neither
  // the reader's claim, nor withheld, nor the slot of the last note. None
  // when every other slot is withheld or claimed; the frame is then
  // dropped.
  std::optional<Slot> begin();
  // Marks the slot begun last as holding the next frame (the writer is off it)
  // and gives the note to send for it.
  FrameNote publish(const Slot& slot);

 private:
  SlotWriter(int fd, SlotsLayout layout, void* memory) : fd_(fd), layout_(layout), memory_(memory) {}
  SlotsState& state() const { return *static_cast<SlotsState*>(state_); }

  int fd_;
  SlotsLayout layout_;
  void* memory_;
  int state_fd_ = -1;
  void* state_ = nullptr;
  std::uint64_t last_number_ = 0;
  std::uint32_t last_slot_ = SlotsState::kNoSlot;
};

// The program's side. Not thread-safe: one thread claims and hands over.
class SlotReader {
 public:
  // Maps the frames of descriptor `fd` (read-only) for frames of
  // `frame_bytes`, and the state of descriptor `state_fd` (read-write).
  // Null, with a message in `*error`, when either memory's size, seals or
  // header does not match: frames that others could write are refused as
  // well (nothing outside the memory is ever read).
  static std::unique_ptr<SlotReader> attach(int fd, int state_fd, std::size_t frame_bytes, std::string* error);
  ~SlotReader();
  SlotReader(const SlotReader&) = delete;
  SlotReader& operator=(const SlotReader&) = delete;

  // A message when the note cannot name a frame of these slots (its slot is
  // out of range, its size is not the frame size, or its number is 0).
  std::optional<std::string> check(const FrameNote& note) const;

  // Claims the slot of a checked note and gives its frame (frame_bytes),
  // which stays as it is until release or hand_over, or nothing when the
  // slot holds another frame by now (a newer note follows). Never waits.
  std::optional<std::span<const std::uint8_t>> claim(const FrameNote& note);
  // Ends the claim; false when the frame changed while claimed (a writer that
  // broke the rule): what was copied from it is no frame.
  bool release(const FrameNote& note);
  // Ends the claim by handing the slot over: it is withheld from the writer
  // until given back. False as for release: the frame is then no frame.
  bool hand_over(const FrameNote& note);
  // Withholds every slot from the writer: it writes none from its next
  // begin on.
  void withhold_all();
  // The slot (below kSlotCount) is the writer's again.
  void give_back(std::uint32_t slot);

  // Where slot `slot` (below kSlotCount) lies: in the descriptor, for
  // PipeWire to share, and in this mapping.
  int fd() const { return fd_; }
  std::size_t offset_of(std::uint32_t slot) const { return layout_.header_bytes + slot * layout_.slot_stride; }
  const std::uint8_t* memory_of(std::uint32_t slot) const {
    return static_cast<const std::uint8_t*>(frames_) + offset_of(slot);
  }
  std::size_t frame_bytes() const { return layout_.frame_bytes; }

 private:
  SlotReader(int fd, SlotsLayout layout, void* state, void* frames)
      : fd_(fd), layout_(layout), state_(state), frames_(frames) {}
  SlotsState& state() const { return *static_cast<SlotsState*>(state_); }

  int fd_;  // not owned
  SlotsLayout layout_;
  void* state_;
  void* frames_;  // the whole memory, header page included, read-only
};

}  // namespace kavri::camera
