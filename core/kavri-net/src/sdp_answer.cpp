/*
 * Builds the SDP answer by appending fixed lines, each followed by CR LF; only the origin line
 * varies, carrying `unix_millis` in plain decimal.
 */
#include "sdp_answer.h"

#include <string_view>

namespace kavri::net {

std::string sdp_answer(std::int64_t unix_millis) {
  std::string answer;
  // The answer is about 460 bytes with a 13-digit origin, so the whole text fits without growing
  // the buffer.
  answer.reserve(512);
  auto line = [&answer](std::string_view text) {
    answer += text;
    answer += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(unix_millis) + " 2 IN IP4 127.0.0.1");
  line("s=Kavri WebRTC Stream");
  line("t=0 0");
  line("m=audio 9 UDP/TLS/RTP/SAVPF 111");
  line("c=IN IP4 0.0.0.0");
  line("a=rtpmap:111 opus/48000/2");
  line("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
  line("a=recvonly");
  line("m=video 9 UDP/TLS/RTP/SAVPF 96");
  line("c=IN IP4 0.0.0.0");
  line("a=rtpmap:96 H264/90000");
  line("a=fmtp:96 packetization-mode=1;profile-level-id=42e01f");
  line("a=recvonly");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=sctp-port:5000");
  return answer;
}

}  // namespace kavri::net
