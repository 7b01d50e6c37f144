// Test helpers for the media path: a runtime on a thread of its own, whether
// a UDP port is bound, a datagram sender and polling with a deadline. Free
// ports come from free_port.h.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <span>
#include <string>
#include <thread>

namespace kavri::testing {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `done` every millisecond until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(2500)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a UDP socket of this network namespace is bound to the port. Read
// from /proc rather than probed by binding, which could make the socket under
// test fail to bind.
inline bool udp_port_taken(unsigned short port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

inline std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

class DatagramSender {
 public:
  DatagramSender() : socket_(io_, boost::asio::ip::udp::v4()) {}
  void send(unsigned short port, std::span<const std::uint8_t> bytes) {
    socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()),
                    boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace kavri::testing
