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

}  // namespace

SlotsLayout SlotsLayout::for_frame(std::size_t frame_bytes) {
  const std::size_t page = page_bytes();
  static_assert(sizeof(SlotsHeader) <= 4096);
  return {frame_bytes, page, round_up(frame_bytes, page)};
}

std::unique_ptr<SlotWriter> SlotWriter::create(std::size_t frame_bytes, std::string* error) {
  const SlotsLayout layout = SlotsLayout::for_frame(frame_bytes);
  const int fd = ::memfd_create("kavri-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = errno_text("cannot create the frames' shared memory");
    return nullptr;
  }
  // Sealed at its size: nobody can shrink it under the reader's mapping.
  if (::ftruncate(fd, static_cast<off_t>(layout.total_bytes())) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = errno_text("cannot size the frames' shared memory");
    ::close(fd);
    return nullptr;
  }
  void* memory = ::mmap(nullptr, layout.total_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    *error = errno_text("cannot map the frames' shared memory");
    ::close(fd);
    return nullptr;
  }
  auto* header = new (memory) SlotsHeader{SlotsHeader::kMagic, SlotsHeader::kVersion, kSlotCount, 0, frame_bytes,
                                          layout.slot_stride, {}, {}, {}, {}};
  for (auto& number : header->numbers) number.store(0);
  header->writing.store(SlotsHeader::kNoSlot);
  header->claim.store(SlotsHeader::kNoSlot);
  header->withheld.store(0);
  return std::unique_ptr<SlotWriter>(new SlotWriter(fd, layout, memory));
}

SlotWriter::~SlotWriter() {
  ::munmap(memory_, layout_.total_bytes());
  ::close(fd_);
}

std::optional<SlotWriter::Slot> SlotWriter::begin() {
  SlotsHeader& h = header();
  auto* slots = static_cast<std::uint8_t*>(memory_) + layout_.header_bytes;
  // Each slot but the last note's, starting after it, so that frames go
  // round the slots and a claimed one is passed over.
  const std::uint32_t first = last_slot_ == SlotsHeader::kNoSlot ? 0 : last_slot_ + 1;
  for (std::uint32_t k = 0; k < kSlotCount; ++k) {
    const std::uint32_t i = (first + k) % kSlotCount;
    if (i == last_slot_) continue;
    h.writing.store(i);
    if (h.claim.load() == i) continue;  // the reader hands it over
    if ((h.withheld.load() & (1u << i)) != 0) continue;  // consumers may be reading it
    h.numbers[i].store(0);
    return Slot{i, {slots + i * layout_.slot_stride, layout_.frame_bytes}};
  }
  h.writing.store(SlotsHeader::kNoSlot);
  return std::nullopt;
}

FrameNote SlotWriter::publish(const Slot& slot) {
  header().numbers[slot.index].store(++last_number_);
  header().writing.store(SlotsHeader::kNoSlot);
  last_slot_ = slot.index;
  return {slot.index, static_cast<std::uint32_t>(layout_.frame_bytes), last_number_};
}

std::unique_ptr<SlotReader> SlotReader::attach(int fd, std::size_t frame_bytes, std::string* error) {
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
  // end would then end the program with SIGBUS.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = "the frame slots at descriptor " + std::to_string(fd) + " are not sealed against shrinking";
    return nullptr;
  }
  void* header = ::mmap(nullptr, layout.header_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) {
    *error = errno_text("cannot map the frame slots' header");
    return nullptr;
  }
  const auto* h = static_cast<const SlotsHeader*>(header);
  if (h->magic != SlotsHeader::kMagic || h->version != SlotsHeader::kVersion || h->slot_count != kSlotCount ||
      h->frame_bytes != frame_bytes || h->slot_stride != layout.slot_stride) {
    *error = "the frame slots' header does not describe " + std::to_string(kSlotCount) + " slots of " +
             std::to_string(frame_bytes) + " bytes";
    ::munmap(header, layout.header_bytes);
    return nullptr;
  }
  void* slots = ::mmap(nullptr, kSlotCount * layout.slot_stride, PROT_READ, MAP_SHARED, fd,
                       static_cast<off_t>(layout.header_bytes));
  if (slots == MAP_FAILED) {
    *error = errno_text("cannot map the frame slots");
    ::munmap(header, layout.header_bytes);
    return nullptr;
  }
  return std::unique_ptr<SlotReader>(new SlotReader(fd, layout, header, slots));
}

SlotReader::~SlotReader() {
  ::munmap(slots_, kSlotCount * layout_.slot_stride);
  ::munmap(header_, layout_.header_bytes);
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
  SlotsHeader& h = header();
  h.claim.store(note.slot);
  if (h.writing.load() == note.slot || h.numbers[note.slot].load() != note.number) {
    h.claim.store(SlotsHeader::kNoSlot);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(slots_) + note.slot * layout_.slot_stride,
                                       layout_.frame_bytes);
}

bool SlotReader::release(const FrameNote& note) {
  SlotsHeader& h = header();
  // The frame's loads come before the second look at the number.
  std::atomic_thread_fence(std::memory_order_acquire);
  const bool intact = h.numbers[note.slot].load() == note.number;
  h.claim.store(SlotsHeader::kNoSlot);
  return intact;
}

bool SlotReader::hand_over(const FrameNote& note) {
  SlotsHeader& h = header();
  h.withheld.fetch_or(1u << note.slot);
  const bool intact = h.numbers[note.slot].load() == note.number;
  h.claim.store(SlotsHeader::kNoSlot);
  return intact;
}

void SlotReader::withhold_all() { header().withheld.store((1u << kSlotCount) - 1); }

void SlotReader::give_back(std::uint32_t slot) {
  if (slot < kSlotCount) header().withheld.fetch_and(~(1u << slot));
}

SlotReader::Copy SlotReader::copy(const FrameNote& note, std::span<std::uint8_t> out) {
  auto frame = claim(note);
  if (!frame) return Copy::Superseded;
  std::memcpy(out.data(), frame->data(), frame->size());
  return release(note) ? Copy::Copied : Copy::Torn;
}

}  // namespace kavri::camera
