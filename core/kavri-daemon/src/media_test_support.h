// Test helpers for the media path: a runtime on a thread of its own, free
// loopback UDP ports, a datagram sender and polling with a deadline.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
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

// A loopback UDP port that was free a moment ago.
inline unsigned short free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Whether something holds the loopback UDP port (our probe cannot bind it).
inline bool udp_port_taken(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io);
  boost::system::error_code error;
  probe.open(boost::asio::ip::udp::v4(), error);
  probe.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
  return error == boost::asio::error::address_in_use;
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
