/*
 * Checks levels against known decibel values: the silence floor, clamping above full scale, NaN
 * input, odd stereo counts, more than two channels, and an empty block leaving the stored levels.
 */
#include "audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kavri::media {
namespace {

TEST(AudioProcessor, LevelsPerChannel) {
  struct Case {
    const char* name;
    std::uint8_t channels;
    std::vector<float> block;
    double left, right;
  };
  // A single stereo sample leaves right with no samples; level_of divides by one instead of zero,
  // so right reads as silence.
  for (const Case& c : {
           // Worked values: 0.001 gives 20 × -3 = -60 dB; 0.00005 gives about -86.02 dB; 0.000001
           // is not above the 0.00001 RMS floor, so it reads -90.
           Case{"480 zeros", 1, std::vector<float>(480, 0.0f), -90.0, -90.0},
           Case{"mono full scale", 1, std::vector<float>(480, 1.0f), 0.0, 0.0},
           Case{"mono half scale", 1, std::vector<float>(480, 0.5f), 20.0 * std::log10(0.5), 20.0 * std::log10(0.5)},
           Case{"mono above full scale is clamped", 1, std::vector<float>(480, 2.0f), 0.0, 0.0},
           Case{"mono 0.001", 1, std::vector<float>(480, 0.001f), -60.0, -60.0},
           Case{"mono 0.00005, above the -90 dB floor", 1, std::vector<float>(480, 0.00005f), -86.0206, -86.0206},
           Case{"mono 0.000035, just above the -90 dB floor", 1, std::vector<float>(480, 0.000035f), -89.1186,
                -89.1186},
           Case{"mono below the silence floor", 1, std::vector<float>(480, 0.000001f), -90.0, -90.0},
           Case{"mono not a number", 1, std::vector<float>(4, std::numeric_limits<float>::quiet_NaN()), -90.0, -90.0},
           Case{"stereo left only", 2, {1.0f, 0.0f, 1.0f, 0.0f}, 0.0, -90.0},
           Case{"stereo one sample", 2, {1.0f}, 0.0, -90.0},
           Case{"stereo odd count, left has one more", 2, {0.5f, 1.0f, 0.5f}, 20.0 * std::log10(0.5), 0.0},
           Case{"three channels count as stereo", 3, {0.0f, 1.0f}, -90.0, 0.0},
       }) {
    SCOPED_TRACE(c.name);
    AudioProcessor meter(c.channels);
    auto [left, right] = meter.calculate_levels(c.block);
    EXPECT_NEAR(left, c.left, 1e-4);
    EXPECT_NEAR(right, c.right, 1e-4);
    EXPECT_DOUBLE_EQ(meter.level_left_db(), left);
    EXPECT_DOUBLE_EQ(meter.level_right_db(), right);
  }
}

TEST(AudioProcessor, AnEmptyBlockLeavesTheStoredLevels) {
  AudioProcessor meter(1);
  meter.calculate_levels(std::vector<float>(10, 1.0f));
  auto [left, right] = meter.calculate_levels({});
  EXPECT_EQ(left, -90.0);
  EXPECT_EQ(right, -90.0);
  // The stored level is still the 0 dB of the full-scale block, not the -90 returned for the empty
  // one.
  EXPECT_EQ(meter.level_left_db(), 0.0);
  // A fresh meter confirms that half scale reads about -6.02 dB whatever came before.
  EXPECT_NEAR(AudioProcessor(1).calculate_levels(std::vector<float>(480, 0.5f)).first, -6.0206, 1e-3);
}

}  // namespace
}  // namespace kavri::media
