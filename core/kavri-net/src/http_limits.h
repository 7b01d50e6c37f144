// The limits that protect the signaling server from its clients: a client
// that sends garbage, stalls, reads slowly or vanishes mid-request costs at
// most its own connection. What each one does when passed is told in
// http_server.h.
#pragma once

#include <chrono>
#include <cstddef>

namespace kavri::net {

struct HttpLimits {
  // Ample for what the signaling routes carry: an SDP offer, a trickle-ICE
  // fragment, a pairing request.
  std::size_t body_limit = 64 * 1024;
  std::size_t header_limit = 64 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{15'000};
  std::size_t body_min_rate = 1024;  // bytes a second; 0: none
  std::chrono::milliseconds body_rate_grace{2'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{5'000};
  std::size_t unsent_reply_limit = 16 * 1024;  // 0: the kernel's own
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
  std::size_t max_waiting_connections = 2048;
};

}  // namespace kavri::net
