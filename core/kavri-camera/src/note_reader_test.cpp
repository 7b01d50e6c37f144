#include "note_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::camera {
namespace {

constexpr std::size_t kNoteFrame = 6;  // a 2x2 NV12 frame

struct NotesRead {
  std::string ended;
  FrameNote latest;
  int calls = 0;
};

// Writes `input` into a pipe, closes it and reads it to the end.
NotesRead read_all(const std::string& input) {
  std::string error;
  auto writer = SlotWriter::create(kNoteFrame, &error);
  auto slots = SlotReader::attach(writer->fd(), kNoteFrame, &error);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(fds[1]);
  LatestNote latest;
  NotesRead run;
  run.ended = read_notes(fds[0], *slots, latest, [&] { ++run.calls; });
  ::close(fds[0]);
  run.latest = latest.newest();
  return run;
}

std::string bytes_of(std::initializer_list<FrameNote> notes) {
  std::string bytes;
  for (const FrameNote& n : notes) bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
  return bytes;
}

// Notes that piled up are taken in one read, and only the newest is handed
// on; the end of input ends the reader with its reason.
TEST(ReadNotes, HandsOnTheNewestNoteAndEndsWithItsInput) {
  std::string input;
  for (std::uint64_t n = 1; n <= 50; ++n) input += bytes_of({{std::uint32_t(n % 3), kNoteFrame, n}});
  const NotesRead run = read_all(input);
  EXPECT_EQ(run.ended, "its input ended (the daemon closed it, or ended)");
  EXPECT_EQ(run.latest.number, 50u);
  EXPECT_EQ(run.latest.slot, 2u);
  EXPECT_GE(run.calls, 1);
  EXPECT_LE(run.calls, 50);
}

// A bad note ends the reader with what is wrong, and the notes before it in
// the same read are not handed on.
TEST(ReadNotes, ABadNoteEndsTheReaderWithWhatIsWrong) {
  struct Case {
    const char* what;
    std::string input;
    std::string ended;
  };
  const std::string good = bytes_of({{0, kNoteFrame, 1}});
  for (const Case& c : {
           Case{"slot out of range", good + bytes_of({{3, kNoteFrame, 2}}), "a frame note names slot 3 of 3"},
           Case{"size that does not match", bytes_of({{1, 3110400, 1}}),
                "a frame note gives 3110400 bytes for frames of 6"},
           Case{"number that does not rise", good + bytes_of({{1, kNoteFrame, 1}}), "frame note 1 came after 1"},
           Case{"half a note at the end", good + good.substr(0, 9), "its input ended inside a frame note"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.input).ended, c.ended);
  }
}

}  // namespace
}  // namespace kavri::camera
