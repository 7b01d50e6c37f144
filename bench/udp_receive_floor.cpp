/*
 * Sets up a loopback UDP socket in the constructor and then starts a thread that reads batches
 * with recvmmsg until stop() raises stopping_. Only that thread writes totals_ while it runs, and
 * stop() joins it before returning them, so the caller never reads a half-updated count. The
 * destructor stops a thread that is still running before it closes the socket, so the descriptor
 * is not closed under a recvmmsg in progress.
 */
#include "udp_receive_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

namespace kavri::bench {
namespace {

// Each slot can hold the largest payload a UDP datagram over IPv4 carries, so no datagram is cut
// short.
constexpr std::size_t kSlotBytes = 65536;

// errno is read when this is called, so it must come straight after the failing call.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

double thread_cpu_seconds() {
  timespec t{};
  // This is the calling thread's own CPU time, so the difference taken in run() measures the
  // receiving thread alone.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

UdpReceiveFloor::UdpReceiveFloor(int receive_buffer_bytes, std::size_t batch) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  // On Linux the kernel may double or cap the requested size, so the buffer in effect can differ
  // from receive_buffer_bytes.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0) {
    fail("SO_RCVBUF");
  }
  // The thread wakes this often to see whether it is being stopped.
  timeval timeout{0, 50000};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) fail("SO_RCVTIMEO");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  // The address was bound with port 0, so the kernel chose a free port and getsockname reads it
  // back.
  port_ = ntohs(address.sin_port);
  // The thread starts last, after fd_ and port_ are set up.
  thread_ = std::thread([this, batch] { run(batch); });
}

UdpReceiveFloor::~UdpReceiveFloor() {
  // The joinable check keeps a stop() already called by the owner from being followed by a second
  // join.
  if (thread_.joinable()) (void)stop();
  ::close(fd_);
}

UdpReceiveFloor::Totals UdpReceiveFloor::stop() {
  stopping_.store(true);
  thread_.join();
  return totals_;
}

void UdpReceiveFloor::run(std::size_t batch) {
  const double cpu_start = thread_cpu_seconds();
  // One contiguous block of batch slots: for example, a batch of 32 takes 2 MiB.
  std::vector<std::uint8_t> storage(batch * kSlotBytes);
  std::vector<iovec> slots(batch);
  std::vector<mmsghdr> messages(batch);
  for (std::size_t i = 0; i < batch; ++i) {
    slots[i] = iovec{storage.data() + i * kSlotBytes, kSlotBytes};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stopping_.load(std::memory_order_relaxed)) {
    // MSG_WAITFORONE blocks only until the first datagram and then takes whatever is already
    // queued. When the 50 ms timeout passes, the call returns -1 and the loop checks stopping_
    // again.
    const int got = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
    // Errors and timeouts add nothing to the count.
    if (got > 0) totals_.datagrams += static_cast<std::uint64_t>(got);
  }
  totals_.cpu_seconds = thread_cpu_seconds() - cpu_start;
}

}  // namespace kavri::bench
