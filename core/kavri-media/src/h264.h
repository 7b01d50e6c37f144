// Turns video payloads into H.264 NAL units in Annex B form (each behind the
// start code 00 00 00 01). FU-A fragments (type 28) are reassembled; every
// other payload is taken as one NAL unit and passed through whole. Malformed
// input yields nothing or a pass-through unit; nothing fails.
//
// A continuation fragment ends the unit when its FU end bit is set OR the
// packet's marker is set; the ingest marks every packet, so with real ingest a
// unit ends with its second fragment. Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared_bytes.h"

namespace kavri::media {

class H264RtpDepacketizer {
 public:
  // A completed unit, or nothing (fragment held, or input thrown away). A new
  // start fragment discards a half-built unit; a continuation with no start
  // before it is thrown away.
  std::optional<SharedBytes> process_rtp_payload(std::span<const std::uint8_t> payload, bool marker);

 private:
  // The unit being reassembled, start code and rebuilt NAL header first; in
  // use only while in_fragment_. A completed unit takes its storage over; each
  // start reserves room for a typical unit afresh.
  std::vector<std::uint8_t> assembly_;
  bool in_fragment_ = false;
};

}  // namespace kavri::media
