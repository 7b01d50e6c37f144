#include "free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavri::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // htonl and htons put the address and port in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t unused_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // bind to port 0 lets the kernel choose, getsockname tells which; the socket is closed on every
  // path before any throw.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(addr.sin_port);
}

// Never the same port twice in one process: two ports asked for back to back
// (a daemon's signaling and control ports) could otherwise be one.
std::uint16_t free_port(int type) {
  static std::mutex mutex;
  // The key includes the socket type, so TCP and UDP of one number are separate entries.
  static std::set<std::pair<int, std::uint16_t>> handed_out;  // guarded by mutex
  std::lock_guard lock(mutex);
  // Once its socket is closed the kernel may pick a port again that was returned before; up to
  // 1000 tries skip those.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint16_t port = unused_port(type);
    if (handed_out.insert({type, port}).second) return port;
  }
  throw std::runtime_error("cannot find a loopback port not handed out before");
}

}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A fresh socket each try; connect is refused while nothing listens. The deadline is checked
    // after the try, so a zero limit still tries once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool udp_port_taken(std::uint16_t port) {
  char wanted[8];
  // The /proc tables write the local port as four uppercase hex digits after a colon: port 5353
  // gives ":14E9". Eight bytes hold the colon, four digits and the terminator.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  // /proc/self/net shows the caller's network namespace; a table that cannot be opened yields no
  // lines.
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // The second field is address:port, with the address in hex (longer for IPv6), so only its
      // last five characters are compared.
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

}  // namespace kavri::testing
