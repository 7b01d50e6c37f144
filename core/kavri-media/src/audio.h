// Measures the level of a block of 32-bit float samples in decibels relative
// to full scale, per channel: -90 dB for silence (RMS not above 0.00001, or not
// a number), otherwise 20 log10(RMS) kept within -90..0 dB. One channel means
// mono; any other count means interleaved stereo (even positions left, odd
// right). Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace kavri::media {

class AudioProcessor {
 public:
  static constexpr double kSilenceDb = -90.0;

  explicit AudioProcessor(std::uint8_t channels) : channels_(channels) {}

  // (left, right); for mono both are the one level. An empty block gives
  // (-90, -90) and leaves the stored levels as they were.
  std::pair<double, double> calculate_levels(std::span<const float> samples);

  double level_left_db() const { return level_left_db_; }
  double level_right_db() const { return level_right_db_; }

 private:
  double level_left_db_ = kSilenceDb;
  double level_right_db_ = kSilenceDb;
  std::uint8_t channels_;
};

}  // namespace kavri::media
