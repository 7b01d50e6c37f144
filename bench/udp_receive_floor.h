// The floor of a UDP receiver on this machine: one thread doing nothing but
// blocking recvmmsg on a loopback socket with the given receive buffer and
// batch, counting datagrams and discarding them. What the media ingest costs
// per datagram is compared with what this costs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace kavri::bench {

class UdpReceiveFloor {
 public:
  struct Totals {
    std::uint64_t datagrams = 0;
    // CPU time of the receiving thread, user and system.
    double cpu_seconds = 0;
  };

  // Binds 127.0.0.1 on a free port, asks for `receive_buffer_bytes` of socket
  // buffer and starts the thread, which reads up to `batch` datagrams of up to
  // 64 KiB per call. Throws std::system_error when the socket cannot be set up.
  UdpReceiveFloor(int receive_buffer_bytes, std::size_t batch);
  ~UdpReceiveFloor();
  UdpReceiveFloor(const UdpReceiveFloor&) = delete;
  UdpReceiveFloor& operator=(const UdpReceiveFloor&) = delete;

  unsigned short port() const { return port_; }

  // Ends the thread (within the socket's 50 ms receive timeout) and returns
  // what it did. Call once.
  Totals stop();

 private:
  void run(std::size_t batch);

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  Totals totals_;
  std::thread thread_;
};

}  // namespace kavri::bench
