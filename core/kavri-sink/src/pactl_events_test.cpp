/*
 * Checks which single lines count as removals, and how chunked input is cut into lines, around the
 * kLineLimit boundary in particular.
 */
#include "pactl_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::sink {
namespace {

TEST(PactlEvents, OnlyTheRemovalOfASinkASourceOrAModuleIsALoss) {
  struct Case {
    const char* line;
    bool removal;
  };
  // "sink-input #40" is not a removal because " on sink #" needs '#' right after "sink". Likewise
  // "source-output" fails " on source #".
  for (const Case& c : {
           Case{"Event 'remove' on sink #12", true},
           Case{"Event 'remove' on source #5", true},
           Case{"Event 'remove' on module #3", true},
           Case{"Event 'new' on source #5", false},
           Case{"Event 'new' on module #3", false},
           Case{"Event 'change' on sink #12", false},
           Case{"Event 'remove' on sink-input #40", false},
           Case{"Event 'remove' on source-output #41", false},
           Case{"Event 'remove' on client #9", false},
           Case{"Event 'remove' on card #1", false},
           Case{"Event 'change' on server", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_removal_event(c.line), c.removal);
  }
}

// The output comes in chunks cut anywhere: a line counts once it is whole,
// and a line longer than the limit is dropped, up to its end only.
TEST(PactlEvents, LinesAreCountedOnceWholeAndOverlongOnesAreDropped) {
  const std::string removal = "Event 'remove' on sink #7";
  // A removal line padded in front to exactly `size` bytes.
  const auto removal_of_size = [&](std::size_t size) { return std::string(size - removal.size(), ' ') + removal; };
  struct Case {
    std::string what;
    std::vector<std::string> chunks;
    std::vector<std::size_t> removals;  // per chunk
  };
  // In the last case, the first chunk fills the line to exactly 512 bytes. The second chunk then
  // overflows it, so that whole line is dropped and only the third chunk's line counts.
  const std::vector<Case> cases = {
      {"one line per chunk", {removal + "\n", "Event 'new' on sink #8\n", removal + "\n"}, {1, 0, 1}},
      {"lines cut across chunks", {"Event 'rem", "ove' on mod", "ule #3\nEvent 'remove' on source #4\nEv", "ent 'new'"},
       {0, 0, 2, 0}},
      {"several in one chunk", {removal + "\n" + removal + "\nEvent 'change' on sink #7\n" + removal + "\n"}, {3}},
      {"a line without its end is not counted", {removal}, {0}},
      {"a line at the limit counts", {removal_of_size(PactlEventLines::kLineLimit) + "\n"}, {1}},
      {"a line past the limit is dropped, the next counts",
       {removal_of_size(PactlEventLines::kLineLimit + 1) + "\n" + removal + "\n"},
       {1}},
      {"an overlong line cut across chunks",
       {std::string(PactlEventLines::kLineLimit, ' '), removal + "\n", removal + "\n"},
       {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh splitter for each case, so no partial line from one case reaches the next.
    PactlEventLines lines;
    std::vector<std::size_t> got;
    // Each entry is the count returned for that chunk alone, compared with the expected count for
    // that chunk.
    for (const std::string& chunk : c.chunks) got.push_back(lines.removals_in(chunk));
    EXPECT_EQ(got, c.removals);
  }
}

}  // namespace
}  // namespace kavri::sink
