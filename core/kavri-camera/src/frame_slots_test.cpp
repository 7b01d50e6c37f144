#include "frame_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kavri::camera {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrame = 256 * 1024 + 6;  // not a whole number of pages

// Frame n is the byte n % 251 throughout, so a frame made of two shows.
std::uint8_t fill_of(std::uint64_t number) { return static_cast<std::uint8_t>(number % 251); }

bool uniform(std::span<const std::uint8_t> frame, std::uint8_t value) {
  return std::all_of(frame.begin(), frame.end(), [&](std::uint8_t b) { return b == value; });
}

enum class Copy { Copied, Superseded, Torn };
// Claims the note's slot, copies its frame into `out` (at least frame_bytes
// long) and releases the slot.
Copy copy_frame(SlotReader& reader, const FrameNote& note, std::span<std::uint8_t> out) {
  auto frame = reader.claim(note);
  if (!frame) return Copy::Superseded;
  std::memcpy(out.data(), frame->data(), frame->size());
  return reader.release(note) ? Copy::Copied : Copy::Torn;
}

// Writes frames numbered as the writer numbers them, each filled with its
// number's byte.
struct FillingWriter {
  SlotWriter& writer;
  std::uint64_t written = 0;
  // None when no slot is free.
  std::optional<FrameNote> write() {
    auto slot = writer.begin();
    if (!slot) return std::nullopt;
    std::memset(slot->bytes.data(), fill_of(written + 1), slot->bytes.size());
    const FrameNote note = writer.publish(*slot);
    EXPECT_EQ(note.number, ++written);
    return note;
  }
};

// A writer and a reader attached to its slots, for frames of kFrame.
class FrameSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    writer = SlotWriter::create(kFrame, &error);
    ASSERT_TRUE(writer) << error;
    reader = SlotReader::attach(writer->fd(), writer->state_fd(), kFrame, &error);
    ASSERT_TRUE(reader) << error;
  }

  std::unique_ptr<SlotWriter> writer;
  std::unique_ptr<SlotReader> reader;
};

// The writer fills slots as fast as it can while a reader copies the newest
// note's frame, at full speed and then pausing inside its claim: every frame
// copied is whole and newer than the last, and the writer never has to wait
// or drop a frame.
TEST_F(FrameSlots, AReaderNeverGetsATornOrStaleFrameFromAWriterHammeringTheSlots) {
  FillingWriter filling{*writer};

  for (const auto pause : {0us, 300us}) {
    SCOPED_TRACE("reader pausing " + std::to_string(pause.count()) + " us in each claim");
    std::mutex mutex;
    FrameNote newest;  // guarded by mutex
    std::atomic<bool> done{false};
    std::atomic<int> dropped{0};
    std::thread writing([&] {
      const auto end = std::chrono::steady_clock::now() + 700ms;
      while (std::chrono::steady_clock::now() < end) {
        auto note = filling.write();
        if (!note) {
          ++dropped;
          continue;
        }
        std::lock_guard lock(mutex);
        newest = *note;
      }
      done = true;
    });
    std::vector<std::uint8_t> out(kFrame);
    std::uint64_t last = 0;
    int copied = 0, superseded = 0, torn = 0;
    while (!done.load()) {
      FrameNote note;
      {
        std::lock_guard lock(mutex);
        note = newest;
      }
      if (note.number == 0 || note.number == last) continue;
      ASSERT_FALSE(reader->check(note).has_value());
      auto frame = reader->claim(note);
      if (!frame) {
        ++superseded;
        continue;
      }
      if (pause > 0us) std::this_thread::sleep_for(pause);
      std::memcpy(out.data(), frame->data(), frame->size());
      if (!reader->release(note)) {
        ++torn;
        continue;
      }
      ++copied;
      ASSERT_GT(note.number, last) << "a stale frame";
      ASSERT_TRUE(uniform(out, fill_of(note.number))) << "frame " << note.number << " is torn";
      last = note.number;
    }
    writing.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_GT(copied, 10) << superseded << " superseded";
  }
}

// A reader that stopped inside its claim (SIGSTOP, a hang) keeps its slot
// whole for good; the writer goes on through the others.
TEST_F(FrameSlots, AClaimHeldForGoodLeavesItsFrameWholeAndTheWriterGoingOn) {
  FillingWriter filling{*writer};
  const FrameNote held = filling.write().value();
  auto frame = reader->claim(held);
  ASSERT_TRUE(frame.has_value());
  for (int i = 0; i < 100; ++i) {
    const auto note = filling.write();
    ASSERT_TRUE(note.has_value());
    ASSERT_NE(note->slot, held.slot);
  }
  EXPECT_TRUE(uniform(*frame, fill_of(held.number)));
  EXPECT_TRUE(reader->release(held));
  // Released, an old note's slot is soon reused: its note is then superseded.
  for (std::uint32_t i = 0; i < kSlotCount; ++i) filling.write();
  std::vector<std::uint8_t> out(kFrame);
  EXPECT_EQ(copy_frame(*reader, held, out), Copy::Superseded);
}

// A slot handed to PipeWire is never written while its buffer is out, and a
// reader that withholds every slot (it holds no buffer) leaves the writer
// none: frames are then dropped, never written where consumers read.
TEST_F(FrameSlots, AHandedOverSlotIsLeftAloneUntilGivenBack) {
  FillingWriter filling{*writer};
  const FrameNote out = filling.write().value();
  ASSERT_TRUE(reader->claim(out).has_value());
  ASSERT_TRUE(reader->hand_over(out));
  for (std::uint32_t i = 0; i < 4 * kSlotCount; ++i) ASSERT_NE(filling.write().value().slot, out.slot);
  EXPECT_TRUE(uniform({reader->memory_of(out.slot), kFrame}, fill_of(out.number)));

  reader->give_back(out.slot);
  bool reused = false;
  for (std::uint32_t i = 0; i < kSlotCount && !reused; ++i) reused = filling.write().value().slot == out.slot;
  EXPECT_TRUE(reused);

  reader->withhold_all();
  EXPECT_FALSE(filling.write().has_value());
}

TEST_F(FrameSlots, NotesThatNameNoFrameOfTheSlotsAreRejected) {
  struct Case {
    FrameNote note;
    const char* message;  // none: a good note
  };
  for (const Case& c : {Case{{0, kFrame, 1}, nullptr}, Case{{15, kFrame, 99}, nullptr},
                        Case{{16, kFrame, 1}, "a frame note names slot 16 of 16"},
                        Case{{~0u, kFrame, 1}, "a frame note names slot 4294967295 of 16"},
                        Case{{0, kFrame - 1, 1}, "a frame note gives 262149 bytes for frames of 262150"},
                        Case{{0, 0, 1}, "a frame note gives 0 bytes for frames of 262150"},
                        Case{{1, kFrame, 0}, "a frame note gives frame number 0"}}) {
    auto bad = reader->check(c.note);
    if (c.message == nullptr) {
      EXPECT_FALSE(bad.has_value()) << *bad;
    } else {
      EXPECT_EQ(bad.value_or("(accepted)"), c.message);
    }
  }
}

// Memory the reader cannot trust is never mapped: each case is refused with
// its reason.
TEST_F(FrameSlots, TheReaderMapsOnlySealedSlotsOfTheRightSizeAndLayout) {
  std::string error;
  auto other_size = SlotWriter::create(kFrame + 4096, &error);
  ASSERT_TRUE(other_size) << error;
  const std::size_t total = SlotsLayout::for_frame(kFrame).total_bytes();
  const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_EQ(::ftruncate(unsealed, off_t(total)), 0);
  const int no_header = ::memfd_create("no-header", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(::ftruncate(no_header, off_t(total)), 0);
  ASSERT_EQ(::fcntl(no_header, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  int closed = ::dup(unsealed);
  ::close(closed);

  struct Case {
    const char* what;
    int fd;
    const char* message_start;
  };
  for (const Case& c : {Case{"slots of another frame size", other_size->fd(), "the frame slots at descriptor"},
                        Case{"unsealed", unsealed, "the frame slots at descriptor"},
                        Case{"no header", no_header, "the frame slots' header does not describe 16 slots of 262150"},
                        Case{"a closed descriptor", closed, "no frame slots at descriptor"}}) {
    SCOPED_TRACE(c.what);
    error.clear();
    EXPECT_EQ(SlotReader::attach(c.fd, writer->state_fd(), kFrame, &error), nullptr);
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
  }
  error.clear();
  SlotReader::attach(other_size->fd(), other_size->state_fd(), kFrame, &error);
  EXPECT_NE(error.find("not the " + std::to_string(total)), std::string::npos) << error;
  ::close(unsealed);
  ::close(no_header);
}

}  // namespace
}  // namespace kavri::camera
