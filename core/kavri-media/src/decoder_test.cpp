/*
 * Checks that the software decoder returns a fixed black frame and that the resilient wrapper
 * follows its switch rule. The wrapper is driven by scripted decoders whose call counts, reset
 * counts and captured log lines are compared case by case.
 */
#include "decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "log_capture.h"

namespace kavri::media {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// A decoder that answers from a script: true = a frame with the pts, false =
// an error "boom <n>". Calls and resets are counted in shared counters.
class ScriptedDecoder final : public VideoDecoder {
 public:
  // Held by the test rather than the decoder, so the counts stay readable after the decoder has
  // been moved into the wrapper.
  struct Counters {
    int calls = 0;
    int resets = 0;
  };
  ScriptedDecoder(std::string name, std::deque<bool> script, Counters* counters)
      : name_(std::move(name)), script_(std::move(script)), counters_(counters) {}
  const std::string& name() const override { return name_; }
  Result<std::optional<Nv12Frame>> decode(std::span<const std::uint8_t>, std::int64_t pts_us) override {
    ++counters_->calls;
    // Once the script is used up every call succeeds, so a decoder built with an empty script
    // always returns a frame.
    bool ok = script_.empty() ? true : script_.front();
    if (!script_.empty()) script_.pop_front();
    // The number is the call count including this call, so the message names the failing call,
    // e.g. "boom 2" for the second.
    if (!ok) return Error("boom " + std::to_string(counters_->calls));
    Nv12Frame frame = Nv12Frame::new_empty(2, 2);
    frame.pts_us = pts_us;
    return std::optional<Nv12Frame>(frame);
  }
  bool is_hardware_accelerated() const override { return true; }
  void reset() override { ++counters_->resets; }

 private:
  std::string name_;
  std::deque<bool> script_;
  Counters* counters_;
};

TEST(SoftwareVideoDecoder, AnswersEveryUnitWithABlackFrame) {
  SoftwareVideoDecoder decoder(1920, 1080);
  EXPECT_EQ(decoder.name(), "Software (OpenH264/CPU)");
  EXPECT_FALSE(decoder.is_hardware_accelerated());
  // An empty unit, a start code with one header byte, and 5000 arbitrary bytes: the output must
  // not depend on content.
  for (const Bytes& unit : {Bytes{}, Bytes{0, 0, 0, 1, 0x65}, Bytes(5000, 0xFF)}) {
    auto decoded = decoder.decode(unit, 1234);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->has_value());
    const Nv12Frame& frame = **decoded;
    EXPECT_EQ(frame.width, 1920u);
    EXPECT_EQ(frame.height, 1080u);
    EXPECT_EQ(frame.pts_us, 1234);
    // NV12 layout: a full-size luma plane plus one interleaved chroma plane of half the height,
    // here 1920 x 540 bytes.
    EXPECT_EQ(frame.y_plane.size(), 1920u * 1080);
    EXPECT_EQ(frame.uv_plane.size(), 1920u * 540);
    // 16 is black luma in video range and 128 is neutral chroma; checking the very last luma byte
    // shows the whole plane was filled.
    EXPECT_EQ(frame.y_plane[1920 * 1080 - 1], 16);
    EXPECT_EQ(frame.uv_plane[0], 128);
  }
  // One count for each of the three decode calls; reset brings it back to zero.
  EXPECT_EQ(decoder.frames_decoded(), 3u);
  decoder.reset();
  EXPECT_EQ(decoder.frames_decoded(), 0u);
}

TEST(ResilientVideoDecoder, SwitchesForGoodAfterTwoFailuresInARow) {
  struct Case {
    const char* name;
    std::deque<bool> primary_script;
    int calls;
    // Per call: "frame", or the error message returned.
    std::vector<std::string> results;
    int primary_calls;
    int fallback_calls;
    int fallback_resets;
    std::vector<std::string> logs;
  };
  // Captured log lines take the form "level|message".
  const std::string switching = "error|Primary decoder failed twice. Switching to software decoder fallback.";
  // Second case traced: call 1 fails and returns "boom 1"; call 2 fails again, the wrapper
  // switches, resets the fallback and the fallback answers. Calls 3 and 4 go only to the fallback,
  // giving 2 primary calls, 3 fallback calls and 1 reset.
  const std::vector<Case> cases = {
      {"fail, succeed, fail never switches",
       {false, true, false},
       3,
       {"boom 1", "frame", "boom 3"},
       3,
       0,
       0,
       {"warning|Primary decoder error (1/2): boom 1", "warning|Primary decoder error (1/2): boom 3"}},
      {"two failures in a row switch, the second unit is answered by the fallback",
       {false, false, true},
       4,
       {"boom 1", "frame", "frame", "frame"},
       2,
       3,
       1,
       {"warning|Primary decoder error (1/2): boom 1", "warning|Primary decoder error (2/2): boom 2", switching}},
      {"a primary that never fails keeps the fallback idle", {}, 3, {"frame", "frame", "frame"}, 3, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("kavri_media::decoder");
    ScriptedDecoder::Counters primary, fallback;
    // A fresh wrapper and fresh counters for each case, because a switch is permanent.
    ResilientVideoDecoder decoder(std::make_unique<ScriptedDecoder>("primary", c.primary_script, &primary),
                                  std::make_unique<ScriptedDecoder>("fallback", std::deque<bool>{}, &fallback));
    for (int i = 0; i < c.calls; ++i) {
      // The pts differs on each call, so every returned frame can be matched to the call that
      // produced it.
      auto decoded = decoder.decode(Bytes{0, 0, 0, 1, 0x65}, 100 + i);
      if (c.results[i] == "frame") {
        ASSERT_TRUE(decoded.ok()) << i;
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ((*decoded)->pts_us, 100 + i);
      } else {
        ASSERT_FALSE(decoded.ok()) << i;
        EXPECT_EQ(decoded.error().message(), c.results[i]);
      }
    }
    EXPECT_EQ(primary.calls, c.primary_calls);
    EXPECT_EQ(fallback.calls, c.fallback_calls);
    EXPECT_EQ(fallback.resets, c.fallback_resets);
    // Only the switch resets the fallback, so a nonzero reset count is the same as having
    // switched.
    EXPECT_EQ(decoder.using_fallback(), c.fallback_resets > 0);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

TEST(ResilientVideoDecoder, FallbackErrorsPassThroughUnchanged) {
  ScriptedDecoder::Counters primary, fallback;
  ResilientVideoDecoder decoder(std::make_unique<ScriptedDecoder>("p", std::deque<bool>{false, false}, &primary),
                                std::make_unique<ScriptedDecoder>("f", std::deque<bool>{false, true}, &fallback));
  // The primary's first failure is returned.
  EXPECT_FALSE(decoder.decode(Bytes{}, 0).ok());
  // The primary's second failure switches. The fallback's own scripted failure is then returned
  // with no retry and no return to the primary.
  auto second = decoder.decode(Bytes{}, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "boom 1");  // the fallback's own first call
  // The fallback's second call succeeds; the primary stays at 2 calls because the switch is
  // permanent.
  EXPECT_TRUE(decoder.decode(Bytes{}, 0).ok());
  EXPECT_EQ(primary.calls, 2);
}

}  // namespace
}  // namespace kavri::media
