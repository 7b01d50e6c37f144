/*
 * Measures per-channel levels by summing squares in double, then turning each mean into RMS and
 * decibels in one shared helper.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>

namespace kavri::media {
namespace {

double level_of(double sum_of_squares, std::size_t count) {
  const double rms = std::sqrt(sum_of_squares / static_cast<double>(count == 0 ? 1 : count));
  // Written as a negated comparison so that a NaN RMS, for which every comparison is false, also
  // counts as silence.
  if (!(rms > 0.00001)) return AudioProcessor::kSilenceDb;
  return std::clamp(20.0 * std::log10(rms), AudioProcessor::kSilenceDb, 0.0);
}

}  // namespace

std::pair<double, double> AudioProcessor::calculate_levels(std::span<const float> samples) {
  if (samples.empty()) return {kSilenceDb, kSilenceDb};
  if (channels_ == 1) {
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s * s);
    level_left_db_ = level_right_db_ = level_of(sum, samples.size());
    return {level_left_db_, level_right_db_};
  }
  double sums[2] = {0.0, 0.0};
  for (std::size_t i = 0; i < samples.size(); ++i) sums[i % 2] += static_cast<double>(samples[i] * samples[i]);
  // Even positions are left, so an odd count gives left the extra sample: 3 samples give left 2
  // and right 1, and 1 sample gives right 0, which the helper's zero guard turns into silence.
  const std::size_t left_count = (samples.size() + 1) / 2;
  const std::size_t right_count = samples.size() / 2;
  level_left_db_ = level_of(sums[0], left_count);
  level_right_db_ = level_of(sums[1], right_count);
  return {level_left_db_, level_right_db_};
}

}  // namespace kavri::media
