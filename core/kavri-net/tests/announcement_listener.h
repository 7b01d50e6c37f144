// Test helper: a socket that receives the LAN announcement (group
// 224.0.0.251, port 5354) on the loopback device, where a test's private
// network namespace routes the group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavri::net::testing {

class AnnouncementListener {
 public:
  AnnouncementListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5354);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0;
    ip_mreq join{};
    join.imr_multiaddr = group.sin_addr;
    ::inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~AnnouncementListener() { ::close(fd_); }
  AnnouncementListener(const AnnouncementListener&) = delete;
  AnnouncementListener& operator=(const AnnouncementListener&) = delete;

  // Bound and joined to the group.
  bool ok() const { return ok_; }

  // The next datagram within 10 s, or empty.
  std::optional<std::string> receive(std::uint16_t* source_port = nullptr) {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) return std::nullopt;
    if (source_port) *source_port = ntohs(from.sin_port);
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace kavri::net::testing
