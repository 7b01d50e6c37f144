// The media clocks of the two streams, in ticks per second. The ingest stamps
// each medium's packets at its rate, the jitter buffers and timelines count in
// it, and the audio sink plays at the audio rate (one sample per tick).
#pragma once

#include <cstdint>

namespace kavri::media {

inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::uint32_t kAudioClockRate = 48000;

}  // namespace kavri::media
