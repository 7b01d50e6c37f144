/*
 * Rebuilds Annex B NAL units from video payloads. A payload that is not FU-A gets a start code
 * prefixed and is returned at once. FU-A fragments collect in one member buffer, from a start
 * fragment to the fragment that ends the unit.
 */
#include "h264.h"

#include <utility>

namespace kavri::media {
namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
// Room reserved at each start fragment, so that a typical unit is assembled
// without growing the buffer fragment by fragment.
constexpr std::size_t kAssemblyReserve = 65536;
}  // namespace

std::optional<SharedBytes> H264RtpDepacketizer::process_rtp_payload(std::span<const std::uint8_t> payload,
                                                                         bool marker) {
  if (payload.empty()) return std::nullopt;
  const std::uint8_t indicator = payload[0];
  // The low five bits of the first byte give the NAL unit type; every type other than 28, STAP-A
  // included, is passed through whole.
  if ((indicator & 0x1F) != kFuA) {
    std::vector<std::uint8_t> unit;
    unit.reserve(sizeof kStartCode + payload.size());
    unit.insert(unit.end(), std::begin(kStartCode), std::end(kStartCode));
    unit.insert(unit.end(), payload.begin(), payload.end());
    return SharedBytes(std::move(unit));
  }
  // A FU-A needs both the indicator and the FU header; a one-byte FU-A is dropped and leaves any
  // assembly as it was.
  if (payload.size() < 2) return std::nullopt;
  const std::uint8_t fu_header = payload[1];
  const auto fragment = payload.subspan(2);

  // The start bit is tested first, so a start fragment that also carries the end bit or the marker
  // still waits for a continuation.
  if (fu_header & kFuStart) {
    assembly_.clear();
    if (assembly_.capacity() < kAssemblyReserve) assembly_.reserve(kAssemblyReserve);
    assembly_.insert(assembly_.end(), std::begin(kStartCode), std::end(kStartCode));
    // F and NRI come from the indicator and the type from the FU header: indicator 0x7C with
    // header 0x85 gives 0x60 | 0x05 = 0x65.
    assembly_.push_back(static_cast<std::uint8_t>((fu_header & 0x1F) | (indicator & 0xE0)));
    assembly_.insert(assembly_.end(), fragment.begin(), fragment.end());
    in_fragment_ = true;
    return std::nullopt;
  }
  if (!in_fragment_) return std::nullopt;
  assembly_.insert(assembly_.end(), fragment.begin(), fragment.end());
  if ((fu_header & kFuEnd) || marker) {
    in_fragment_ = false;
    // exchange hands the buffer to the result and leaves assembly_ empty, so later units never
    // share bytes with one already returned.
    return SharedBytes(std::exchange(assembly_, {}));
  }
  return std::nullopt;
}

}  // namespace kavri::media
