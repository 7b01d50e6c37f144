#include "note_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_files.h"

namespace kavri::camera {
namespace {

constexpr std::size_t kNoteFrame = 6;  // a 2x2 NV12 frame

std::string bytes_of(std::initializer_list<FrameNote> notes) {
  std::string bytes;
  for (const FrameNote& n : notes) bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
  return bytes;
}

std::string numbered(std::uint64_t first, std::uint64_t last) {
  std::string bytes;
  for (std::uint64_t n = first; n <= last; ++n) bytes += bytes_of({{std::uint32_t(n % 3), kNoteFrame, n}});
  return bytes;
}

// A reader of the read end of a pipe, as the program reads the daemon's.
struct PipedNotes {
  PipedNotes() {
    std::string error;
    writer = SlotWriter::create(kNoteFrame, &error);
    slots = SlotReader::attach(writer->fd(), writer->state_fd(), kNoteFrame, &error);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    reader = NoteReader::open(read_end, *slots, &error);
    EXPECT_TRUE(reader) << error;
  }
  ~PipedNotes() {
    close_input();
    ::close(read_end);
  }
  void write(const std::string& bytes) {
    EXPECT_EQ(::write(write_end, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void close_input() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }

  std::unique_ptr<SlotWriter> writer;
  std::unique_ptr<SlotReader> slots;
  int read_end = -1;
  int write_end = -1;
  std::unique_ptr<NoteReader> reader;
};

// Notes that piled up, more than one read takes, are all read at once and
// only the newest is handed on; with nothing waiting the reader comes back
// at once with nothing, and the end of input is its end.
TEST(NoteReader, TakesAllThatWaitsKeepsTheNewestAndNeverWaits) {
  PipedNotes pipe;
  pipe.write(numbered(1, 1000));  // 16000 bytes: several reads
  NoteReader::Taken taken = pipe.reader->read_waiting();
  EXPECT_FALSE(taken.ended);
  ASSERT_TRUE(taken.newest);
  EXPECT_EQ(taken.newest->number, 1000u);
  EXPECT_EQ(taken.newest->slot, 1u);

  taken = pipe.reader->read_waiting();
  EXPECT_FALSE(taken.newest);
  EXPECT_FALSE(taken.ended);

  pipe.write(numbered(1001, 1001));
  taken = pipe.reader->read_waiting();
  ASSERT_TRUE(taken.newest);
  EXPECT_EQ(taken.newest->number, 1001u);

  pipe.close_input();
  EXPECT_EQ(pipe.reader->read_waiting().ended, "its input ended (the daemon closed it, or ended)");
}

// A note that arrives in pieces is handed on once it is whole.
TEST(NoteReader, ANoteThatArrivesInPiecesIsTakenWhenWhole) {
  PipedNotes pipe;
  const std::string note = numbered(1, 1);
  pipe.write(note.substr(0, 9));
  NoteReader::Taken taken = pipe.reader->read_waiting();
  EXPECT_FALSE(taken.newest);
  EXPECT_FALSE(taken.ended);
  pipe.write(note.substr(9) + numbered(2, 2).substr(0, 4));
  taken = pipe.reader->read_waiting();
  ASSERT_TRUE(taken.newest);
  EXPECT_EQ(taken.newest->number, 1u);
  pipe.write(numbered(2, 2).substr(4));
  taken = pipe.reader->read_waiting();
  ASSERT_TRUE(taken.newest);
  EXPECT_EQ(taken.newest->number, 2u);
}

// Bad input ends the reading with what is wrong, whether it comes in the
// same read as good notes or in a later one; the notes read with it are not
// handed on. What each write of a case brings is read before the next write.
TEST(NoteReader, BadInputEndsTheReadingWithWhatIsWrong) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::string ended;
  };
  const std::string good = numbered(1, 1);
  const std::vector<Case> cases = {
      {"slot out of range", {good + bytes_of({{kSlotCount, kNoteFrame, 2}})}, "a frame note names slot 16 of 16"},
      {"size that does not match", {bytes_of({{1, 3110400, 1}})}, "a frame note gives 3110400 bytes for frames of 6"},
      {"number 0", {bytes_of({{1, kNoteFrame, 0}})}, "a frame note gives frame number 0"},
      {"number that does not rise", {good + bytes_of({{1, kNoteFrame, 1}})}, "frame note 1 came after 1"},
      {"number that falls in a later read", {numbered(1, 5), bytes_of({{0, kNoteFrame, 3}})},
       "frame note 3 came after 5"},
      {"half a note at the end", {good, good.substr(0, 9)}, "its input ended inside a frame note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipedNotes pipe;
    std::optional<std::string> ended;
    for (std::size_t i = 0; i < c.writes.size() && !ended; ++i) {
      pipe.write(c.writes[i]);
      if (i + 1 == c.writes.size()) pipe.close_input();
      NoteReader::Taken taken = pipe.reader->read_waiting();
      ended = taken.ended;
      if (ended) {
        EXPECT_FALSE(taken.newest);
      }
    }
    EXPECT_EQ(ended, c.ended);
  }
}

// A file is always ready: one read through it takes it to its end.
TEST(NoteReader, ReadsAFileToItsEndAtOnce) {
  std::string error;
  auto writer = SlotWriter::create(kNoteFrame, &error);
  auto slots = SlotReader::attach(writer->fd(), writer->state_fd(), kNoteFrame, &error);
  testing::TempDir dir;
  testing::write_file(dir / "notes", numbered(1, 300));
  const int fd = ::open((dir / "notes").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto reader = NoteReader::open(fd, *slots, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->read_waiting().ended, "its input ended (the daemon closed it, or ended)");
  ::close(fd);
}

}  // namespace
}  // namespace kavri::camera
