#include "frame_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kavri::camera {
namespace {

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::size_t state_bytes() { return page_bytes(); }

// A sealed memfd of `bytes`, its size fixed; -1 (with a message in `*error`)
// when it cannot be made.
int sized_memfd(const char* name, std::size_t bytes, unsigned more_seals, std::string* error) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = errno_text("cannot create the frames' shared memory");
    return -1;
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | more_seals) != 0) {
    *error = errno_text("cannot size the frames' shared memory");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SlotsLayout SlotsLayout::for_frame(std::size_t frame_bytes) {
  const std::size_t page = page_bytes();
  static_assert(sizeof(SlotsHeader) <= 4096 && sizeof(SlotsState) <= 4096);
  return {frame_bytes, page, round_up(frame_bytes, page)};
}

std::unique_ptr<SlotWriter> SlotWriter::create(std::size_t frame_bytes, std::string* error) {
  const SlotsLayout layout = SlotsLayout::for_frame(frame_bytes);
  // Sealed at its size: nobody can shrink it under the reader's mapping.
  const int fd = sized_memfd("kavri-frames", layout.total_bytes(), 0, error);
  if (fd < 0) return nullptr;
  void* memory = ::mmap(nullptr, layout.total_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    *error = errno_text("cannot map the frames' shared memory");
    ::close(fd);
    return nullptr;
  }
  new (memory) SlotsHeader{SlotsHeader::kMagic, SlotsHeader::kVersion, kSlotCount, 0, frame_bytes, layout.slot_stride};
  // From here on this mapping is the only writable one: the consumers that
  // PipeWire gives the descriptor to can read the frames and nothing more.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    *error = errno_text("cannot seal the frames' shared memory against writing");
    ::munmap(memory, layout.total_bytes());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SlotWriter> writer(new SlotWriter(fd, layout, memory));
  if (!writer->renew_state(error)) return nullptr;
  return writer;
}

bool SlotWriter::renew_state(std::string* error) {
  const int fd = sized_memfd("kavri-frame-state", state_bytes(), F_SEAL_SEAL, error);
  if (fd < 0) return false;
  void* memory = ::mmap(nullptr, state_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    *error = errno_text("cannot map the frames' shared state");
    ::close(fd);
    return false;
  }
  auto* fresh = new (memory) SlotsState{};
  for (auto& number : fresh->numbers) number.store(0);
  fresh->writing.store(SlotsState::kNoSlot);
  fresh->claim.store(SlotsState::kNoSlot);
  fresh->withheld.store(0);
  if (state_ != nullptr) {
    ::munmap(state_, state_bytes());
    ::close(state_fd_);
  }
  state_fd_ = fd;
  state_ = memory;
  // The new program has had no note: none of its slots is about to be
  // claimed.
  last_slot_ = SlotsState::kNoSlot;
  return true;
}

SlotWriter::~SlotWriter() {
  if (state_ != nullptr) {
    ::munmap(state_, state_bytes());
    ::close(state_fd_);
  }
  ::munmap(memory_, layout_.total_bytes());
  ::close(fd_);
}

std::optional<SlotWriter::Slot> SlotWriter::begin() {
  SlotsState& s = state();
  auto* slots = static_cast<std::uint8_t*>(memory_) + layout_.header_bytes;
  // Each slot but the last note's, starting after it, so that frames go
  // round the slots and a claimed one is passed over.
  const std::uint32_t first = last_slot_ == SlotsState::kNoSlot ? 0 : last_slot_ + 1;
  for (std::uint32_t k = 0; k < kSlotCount; ++k) {
    const std::uint32_t i = (first + k) % kSlotCount;
    if (i == last_slot_) continue;
    s.writing.store(i);
    if (s.claim.load() == i) continue;  // the reader hands it over
    if ((s.withheld.load() & (1u << i)) != 0) continue;  // consumers may be reading it
    s.numbers[i].store(0);
    return Slot{i, {slots + i * layout_.slot_stride, layout_.frame_bytes}};
  }
  s.writing.store(SlotsState::kNoSlot);
  return std::nullopt;
}

FrameNote SlotWriter::publish(const Slot& slot) {
  state().numbers[slot.index].store(++last_number_);
  state().writing.store(SlotsState::kNoSlot);
  last_slot_ = slot.index;
  return {slot.index, static_cast<std::uint32_t>(layout_.frame_bytes), last_number_};
}

namespace {

// The program's mapping of the state at `fd`, read-write; null (with a
// message in `*error`) when it is not a state the writer made.
void* map_state(int fd, std::string* error) {
  struct stat info{};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (::fstat(fd, &info) != 0 || seals < 0) {
    *error = errno_text(("no frame slots' state at descriptor " + std::to_string(fd)).c_str());
    return nullptr;
  }
  if (static_cast<std::size_t>(info.st_size) != state_bytes() || (seals & F_SEAL_SHRINK) == 0) {
    *error = "the frame slots' state at descriptor " + std::to_string(fd) + " is not " +
             std::to_string(state_bytes()) + " bytes sealed against shrinking";
    return nullptr;
  }
  void* state = ::mmap(nullptr, state_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (state == MAP_FAILED) {
    *error = errno_text("cannot map the frame slots' state");
    return nullptr;
  }
  return state;
}

}  // namespace

std::unique_ptr<SlotReader> SlotReader::attach(int fd, int state_fd, std::size_t frame_bytes, std::string* error) {
  const SlotsLayout layout = SlotsLayout::for_frame(frame_bytes);
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    *error = errno_text(("no frame slots at descriptor " + std::to_string(fd)).c_str());
    return nullptr;
  }
  if (static_cast<std::size_t>(info.st_size) != layout.total_bytes()) {
    *error = "the frame slots at descriptor " + std::to_string(fd) + " hold " + std::to_string(info.st_size) +
             " bytes, not the " + std::to_string(layout.total_bytes()) + " that frames of " +
             std::to_string(frame_bytes) + " bytes need";
    return nullptr;
  }
  // Unsealed memory could be shrunk under the mapping, and a read past its
  // end would then end the program with SIGBUS; frames that could be written
  // by others than the daemon could be changed by any consumer for all.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = "the frame slots at descriptor " + std::to_string(fd) + " are not sealed against shrinking";
    return nullptr;
  }
  void* frames = ::mmap(nullptr, layout.total_bytes(), PROT_READ, MAP_SHARED, fd, 0);
  if (frames == MAP_FAILED) {
    *error = errno_text("cannot map the frame slots");
    return nullptr;
  }
  const auto* h = static_cast<const SlotsHeader*>(frames);
  if (h->magic != SlotsHeader::kMagic || h->version != SlotsHeader::kVersion || h->slot_count != kSlotCount ||
      h->frame_bytes != frame_bytes || h->slot_stride != layout.slot_stride) {
    *error = "the frame slots' header does not describe " + std::to_string(kSlotCount) + " slots of " +
             std::to_string(frame_bytes) + " bytes";
    ::munmap(frames, layout.total_bytes());
    return nullptr;
  }
  if ((seals & (F_SEAL_FUTURE_WRITE | F_SEAL_WRITE)) == 0) {
    *error = "the frame slots at descriptor " + std::to_string(fd) + " are not sealed against writing";
    ::munmap(frames, layout.total_bytes());
    return nullptr;
  }
  void* state = map_state(state_fd, error);
  if (state == nullptr) {
    ::munmap(frames, layout.total_bytes());
    return nullptr;
  }
  return std::unique_ptr<SlotReader>(new SlotReader(fd, layout, state, frames));
}

SlotReader::~SlotReader() {
  ::munmap(frames_, layout_.total_bytes());
  ::munmap(state_, state_bytes());
}

std::optional<std::string> SlotReader::check(const FrameNote& note) const {
  if (note.slot >= kSlotCount) {
    return "a frame note names slot " + std::to_string(note.slot) + " of " + std::to_string(kSlotCount);
  }
  if (note.bytes != layout_.frame_bytes) {
    return "a frame note gives " + std::to_string(note.bytes) + " bytes for frames of " +
           std::to_string(layout_.frame_bytes);
  }
  if (note.number == 0) return std::string("a frame note gives frame number 0");
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> SlotReader::claim(const FrameNote& note) {
  SlotsState& h = state();
  h.claim.store(note.slot);
  if (h.writing.load() == note.slot || h.numbers[note.slot].load() != note.number) {
    h.claim.store(SlotsState::kNoSlot);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(memory_of(note.slot), layout_.frame_bytes);
}

bool SlotReader::release(const FrameNote& note) {
  SlotsState& h = state();
  // The frame's loads come before the second look at the number.
  std::atomic_thread_fence(std::memory_order_acquire);
  const bool intact = h.numbers[note.slot].load() == note.number;
  h.claim.store(SlotsState::kNoSlot);
  return intact;
}

bool SlotReader::hand_over(const FrameNote& note) {
  SlotsState& h = state();
  h.withheld.fetch_or(1u << note.slot);
  const bool intact = h.numbers[note.slot].load() == note.number;
  h.claim.store(SlotsState::kNoSlot);
  return intact;
}

void SlotReader::withhold_all() { state().withheld.store((1u << kSlotCount) - 1); }

void SlotReader::give_back(std::uint32_t slot) {
  if (slot < kSlotCount) state().withheld.fetch_and(~(1u << slot));
}

}  // namespace kavri::camera
