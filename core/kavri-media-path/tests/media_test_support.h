// Test helpers for the media path: a runtime on a thread of its own and a
// datagram sender to loopback ports. Ports come from free_port.h, polling
// from wait_until.h.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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
