/*
 * Compares sdp_answer's whole output, line endings included, with the expected text for three
 * origin values, so any change to a line or its order shows up.
 */
#include "sdp_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kavri::net {
namespace {

TEST(SdpAnswer, IsTheFixedTextWithTheGivenOrigin) {
  const std::string rest =
      " 2 IN IP4 127.0.0.1\r\n"
      "s=Kavri WebRTC Stream\r\n"
      "t=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n"
      "a=recvonly\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=recvonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=sctp-port:5000\r\n";
  struct Case {
    std::int64_t unix_millis;
    const char* origin;
  };
  for (const Case& c : {Case{1765900000123, "1765900000123"}, Case{1, "1"}, Case{0, "0"}}) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(sdp_answer(c.unix_millis), "v=0\r\no=- " + std::string(c.origin) + rest);
  }
}

}  // namespace
}  // namespace kavri::net
