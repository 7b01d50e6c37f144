/*
 * Finds the local IPv4 address that outbound traffic would leave from, and falls back to loopback
 * as soon as any system call fails.
 */
#include "lan_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavri::net {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Closes the descriptor on every path out of lan_address.
struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

}  // namespace

std::string lan_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kLoopback;
  SocketCloser closer{fd};

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // Binding to the wildcard address with port 0 leaves both the local address and the port for
  // connect to fill in.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return kLoopback;

  sockaddr_in route_probe{};
  route_probe.sin_family = AF_INET;
  route_probe.sin_port = htons(80);
  if (::inet_pton(AF_INET, "192.0.2.1", &route_probe.sin_addr) != 1) return kLoopback;
  // Connecting a UDP socket only records the peer. The kernel picks the source address from its
  // routes here, and this fails when no route exists, as with only loopback.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&route_probe), sizeof route_probe) != 0) return kLoopback;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  // getsockname reports the local address that connect chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return kLoopback;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return kLoopback;
  return text;
}

}  // namespace kavri::net
