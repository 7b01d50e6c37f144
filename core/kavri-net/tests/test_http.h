// Test helpers: an in-process signaling server on a free loopback port, run as
// the daemon runs it, and a blocking HTTP client that can also send raw bytes.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "router.h"

namespace kavri::net::testing {

class TestServer {
 public:
  // Serves `router` on 127.0.0.1 (free port) with `limits` as the daemon
  // serves its router: `loops` event loops, each run by a thread of its own.
  // `setup`, when given, runs first with the executor of a runtime of its own
  // (for objects that need one, as the daemon's registry runs on its worker
  // threads) and returns the router.
  explicit TestServer(std::function<Router(boost::asio::any_io_executor)> setup, HttpLimits limits = {},
                      unsigned loops = 4)
      : work_(boost::asio::make_work_guard(context_)) {
    auto router = std::make_shared<const Router>(setup(context_.get_executor()));
    auto server = HttpServer::start({boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(router), limits, loops);
    if (!server) throw std::runtime_error(server.error().message());
    server_ = std::move(server.value());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~TestServer() {
    server_.reset();
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return server_->endpoint().port(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

// A blocking client connection; every read gives up after the receive
// time-out (as a failed read).
class TestClient {
 public:
  // `receive_buffer`, when not 0, is the socket's receive buffer size, set
  // before connecting (a small one makes a client that does not read stall
  // the server's writes soon).
  explicit TestClient(std::uint16_t port, std::chrono::milliseconds receive_timeout = std::chrono::seconds(10),
                      int receive_buffer = 0)
      : socket_(context_), timeout_(receive_timeout) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void set_receive_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // False when the peer has closed or reset the connection.
  bool send_raw(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // The next response, or nothing if the connection closed (or timed out)
  // before a whole one arrived.
  std::optional<HttpResponse> read_response() {
    if (!parser_) {
      parser_ = std::make_unique<http::response_parser<http::string_body>>();
      parser_->body_limit(64 * 1024 * 1024);
    }
    auto ec = run_read([&](auto handler) { http::async_read(socket_, buffer_, *parser_, handler); });
    if (ec == boost::asio::error::operation_aborted) return std::nullopt;  // timed out; the parse goes on next time
    auto parser = std::move(parser_);
    parser_.reset();
    if (ec) return std::nullopt;
    return parser->release();
  }

  // Sends `bytes` while already reading the response, all on this thread: for
  // a server that may answer, and stop reading, before the bytes are all sent.
  // A send still pending once the response is in is abandoned.
  std::optional<HttpResponse> send_raw_and_read_response(std::string_view bytes) {
    bool sent = false;
    boost::asio::async_write(socket_, boost::asio::buffer(bytes),
                             [&](boost::system::error_code, std::size_t) { sent = true; });
    auto reply = read_response();
    if (!sent) {
      socket_.cancel();
      context_.restart();
      while (!sent && context_.run_one() > 0) {
      }
    }
    return reply;
  }

  std::optional<HttpResponse> request(HttpRequest request) {
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, request, ec);
    if (ec) return std::nullopt;
    return read_response();
  }

  // Up to `size` bytes as they come, nothing parsed; empty when the
  // connection ended or the time-out passed first.
  std::string read_some(std::size_t size) {
    std::string bytes(size, '\0');
    if (buffer_.size() > 0) {
      const auto n = boost::asio::buffer_copy(boost::asio::buffer(bytes), buffer_.data());
      buffer_.consume(n);
      bytes.resize(n);
      return bytes;
    }
    std::size_t got = 0;
    auto ec = run_read([&](auto handler) {
      socket_.async_read_some(boost::asio::buffer(bytes), [handler, &got](boost::system::error_code e, std::size_t n) {
        got = n;
        handler(e, n);
      });
    });
    bytes.resize(ec ? 0 : got);
    return bytes;
  }

  // True when the server closed the connection: a read sees end of stream or
  // a reset (not a time-out).
  bool closed_by_peer() {
    char byte;
    auto ec = run_read([&](auto handler) {
      socket_.async_read_some(boost::asio::buffer(&byte, 1),
                              [handler](boost::system::error_code e, std::size_t) { handler(e, 0); });
    });
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  // Starts one read and runs it for at most the time-out; operation_aborted
  // means it timed out.
  template <typename Start>
  boost::system::error_code run_read(Start start) {
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    context_.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done && context_.run_one_until(deadline) > 0) {
    }
    if (!done) {
      socket_.cancel();
      context_.restart();
      context_.run();
    }
    return result;
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::string_body>> parser_;
};

inline HttpRequest make_request(http::verb method, std::string target, std::string body = {},
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request{method, target, 11};
  for (auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  return request;
}

// A TCP socket of this network namespace, as /proc/net/tcp lists it.
struct TcpSocket {
  unsigned state = 0;      // 0x0A: listening
  std::size_t unsent = 0;  // bytes unsent or unacknowledged
  std::string inode;       // "0" while a connection waits to be accepted
};

// The IPv4 sockets whose local port is `port`: the server's sides of its
// connections, and its listener.
inline std::vector<TcpSocket> tcp_sockets_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<TcpSocket> sockets;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    sockets.push_back({static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                       std::stoul(queues.substr(0, queues.find(':')), nullptr, 16), inode});
  }
  return sockets;
}

// The bytes the local ends of the IPv4 connections on `port` hold unsent or
// unacknowledged, summed.
inline std::size_t unsent_bytes_on(std::uint16_t port) {
  std::size_t total = 0;
  for (const auto& socket : tcp_sockets_on(port)) total += socket.unsent;
  return total;
}

// How many connections on `port` process `pid` has accepted and holds open.
// Unlike a count of its descriptors, blind to whatever else it opens and
// closes meanwhile (a connection that only probed its control port, say).
inline std::size_t connections_held_on(pid_t pid, std::uint16_t port) {
  std::set<std::string> held;
  for (const auto& socket : tcp_sockets_on(port)) {
    if (socket.state != 0x0A && socket.inode != "0") held.insert("socket:[" + socket.inode + "]");
  }
  std::error_code ec;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;  // closed while the list is read
    if (held.contains(std::filesystem::read_symlink(entry.path(), gone).string())) ++count;
  }
  return count;
}

// One request on a fresh connection.
inline std::optional<HttpResponse> fetch(std::uint16_t port, HttpRequest request) {
  TestClient client(port);
  return client.request(std::move(request));
}

}  // namespace kavri::net::testing
