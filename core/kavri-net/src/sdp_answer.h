// The SDP answer a new signaling session gives the phone: fixed text, the same
// whatever the offer said (the offer is not examined), receiving Opus audio
// and H.264 video and accepting a data channel.
#pragma once

#include <cstdint>
#include <string>

namespace kavri::net {

// The fixed 17-line SDP answer, every line ended by CR LF; `unix_millis` fills
// the origin line "o=- {} 2 IN IP4 127.0.0.1". Never fails.
std::string sdp_answer(std::int64_t unix_millis);

}  // namespace kavri::net
