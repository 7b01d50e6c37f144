/*
 * Checks the ledger in two ways. One test walks through slot assignment, holding, sending and slot
 * reuse. The other runs a table of cases, each on a fresh ledger, replays the steps and compares
 * left_over_at with the expected slots.
 */
#include "buffer_ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::camera {
namespace {

using namespace std::chrono_literals;
using Clock = BufferLedger::Clock;

// Instants are fixed offsets from one base, so each case can name its times in milliseconds.
Clock::time_point at(std::chrono::milliseconds ms) { return Clock::time_point{} + std::chrono::hours(1) + ms; }

// Stand-ins for PipeWire's buffers: only their addresses count.
int buffer_objects[kSlotCount + 1];
// Index kSlotCount is the one object beyond what the slots can take, used to overflow the ledger.
BufferLedger::Buffer buffer(int i) { return &buffer_objects[i]; }

TEST(BufferLedger, EachBufferIsASlotOfItsOwnAndTheProgramHoldsItFromTakingItBackToSendingIt) {
  BufferLedger ledger;
  EXPECT_TRUE(ledger.empty());
  // Buffer i gets slot i because each add takes the lowest free slot.
  for (int i = 0; i < int(kSlotCount); ++i) EXPECT_EQ(ledger.add(buffer(i)), std::optional<std::uint32_t>(i));
  // More buffers than slots: the one too many gets none.
  EXPECT_EQ(ledger.add(buffer(kSlotCount)), std::nullopt);
  EXPECT_EQ(ledger.slot_of(buffer(kSlotCount)), std::nullopt);
  EXPECT_EQ(ledger.slot_of(buffer(3)), std::optional<std::uint32_t>(3));

  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.held_buffer(3), nullptr);
  ledger.taken_back(3);
  EXPECT_EQ(ledger.held_buffer(3), buffer(3));
  // Sending gives the slot up again, so the buffer is no longer returned as held.
  ledger.sent(3, at(0ms));
  EXPECT_EQ(ledger.held_buffer(3), nullptr);

  // A slot freed by a buffer that went is the next buffer's.
  EXPECT_EQ(ledger.remove(buffer(5)), std::optional<std::uint32_t>(5));
  EXPECT_EQ(ledger.remove(buffer(5)), std::nullopt);
  // The extra buffer now fits, in slot 5, the only free one.
  EXPECT_EQ(ledger.add(buffer(kSlotCount)), std::optional<std::uint32_t>(5));
  ledger.clear();
  EXPECT_TRUE(ledger.empty());
  // With no buffers at all, holding none is not counted as short.
  EXPECT_FALSE(ledger.short_of_buffers());
}

// Four buffers, of which the program takes back `taken_back` (slots 0, 1,
// ...), then the steps of each case in order; the slots left over at the
// end, at `asked_at`.
TEST(BufferLedger, CountsAreLeftOverOnlyWhileTheProgramIsShortOfBuffersAndNobodyCanHoldAFrameOfOurs) {
  struct Step {
    enum { Send, Link, TakeBack } what;
    std::uint32_t slot = 0;
    std::chrono::milliseconds when{};
  };
  struct Case {
    std::string name;
    std::uint32_t taken_back;
    std::vector<Step> steps;
    std::chrono::milliseconds asked_at;
    std::vector<std::uint32_t> left_over;
  };
  // The 109 ms and 110 ms cases sit on either side of kStuckAfter after a send at 10 ms. A link
  // after the send clears the record, so 20 ms is already enough. Taking slot 0 back brings the
  // count held to two, and then nothing is left over even at 500 ms.
  const std::vector<Case> cases = {
      {"nothing sent since the buffers were made", 0, {}, 0ms, {0, 1, 2, 3}},
      {"holding enough", 2, {}, 0ms, {}},
      {"held ones are no one else's", 1, {}, 0ms, {1, 2, 3}},
      {"a frame went out just now", 1, {{Step::Send, 0, 10ms}}, 109ms, {}},
      {"nothing could go out for three frame intervals", 1, {{Step::Send, 0, 10ms}}, 110ms, {0, 1, 2, 3}},
      {"a first consumer linked since the last frame", 1, {{Step::Send, 0, 10ms}, {Step::Link}}, 20ms,
       {0, 1, 2, 3}},
      {"a frame went out since the link", 1, {{Step::Link}, {Step::Send, 0, 10ms}}, 20ms, {}},
      {"taken back again: enough", 2, {{Step::Send, 0, 10ms}, {Step::TakeBack, 0}}, 500ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferLedger ledger;
    // Four buffers take slots 0 to 3; of these, the first taken_back are then held.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ledger.add(buffer(i)).has_value());
    for (std::uint32_t slot = 0; slot < c.taken_back; ++slot) ledger.taken_back(slot);
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::Send:
          ledger.sent(step.slot, at(step.when));
          break;
        case Step::Link:
          ledger.consumer_linked();
          break;
        case Step::TakeBack:
          ledger.taken_back(step.slot);
          break;
      }
    }
    // The ledger is never empty here, so being short depends on held() alone.
    EXPECT_EQ(ledger.short_of_buffers(), ledger.held() < BufferLedger::kEnoughHeld);
    EXPECT_EQ(ledger.left_over_at(at(c.asked_at)), c.left_over);
  }
}

}  // namespace
}  // namespace kavri::camera
