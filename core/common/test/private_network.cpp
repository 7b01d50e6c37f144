/*
 * Moves the process into a new network namespace, first making a user namespace when not root,
 * then brings the loopback device up with multicast and routes multicast through it. Failures come
 * back as text naming the step with strerror(errno), not as exceptions.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kavri::testing {
namespace {

// Must run right after the failed call, before anything else can change errno.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// True only when the file opened and the text was flushed.
bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string enter_private_network() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) {
    // Without root, a user namespace of our own grants the right to make the
    // network namespace.
    if (::unshare(CLONE_NEWUSER) != 0) return failure("unshare(CLONE_NEWUSER)");
    // An unprivileged process must deny setgroups before writing gid_map; this write's result is
    // not checked.
    write_file("/proc/self/setgroups", "deny");
    // Maps id 0 in the namespace to the caller's id, one id wide: uid 1000 gives "0 1000 1".
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return failure("user namespace id maps");
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWNET)");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  // The current flags are read first so that setting them only adds UP and MULTICAST.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (!ok) {
    // The message is built before close so it carries the ioctl's errno.
    auto message = failure("loopback device flags");
    ::close(fd);
    return message;
  }

  ::close(fd);
  return route_multicast_to_loopback(true) ? std::string() : failure("multicast route");
}

bool route_multicast_to_loopback(bool add) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  rtentry route{};
  auto set = [](sockaddr& target, const char* address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(&target, &in, sizeof in);
  };
  set(route.rt_dst, "224.0.0.0");
  set(route.rt_genmask, "240.0.0.0");
  route.rt_flags = RTF_UP;
  char device[] = "lo";
  route.rt_dev = device;
  // On add, EEXIST counts as success.
  const bool ok = ::ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &route) == 0 || (add && errno == EEXIST);
  // close could overwrite errno, which callers read through failure().
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace kavri::testing
