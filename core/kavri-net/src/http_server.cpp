#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>

#include "logging.h"

namespace kavri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// After an error reply the client may still be sending; reading (and dropping)
// for a little while lets it see the reply instead of a connection reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::chrono::milliseconds kCapacityPoll{5};

std::shared_ptr<spdlog::logger> server_log() { return logging::logger("kavri_net::http"); }

// Holds one of the server's connection slots for as long as it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ~ConnectionSlot() { count_->fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The reply to a request that failed to read, or nothing when the connection
// should just close (the peer left, timed out, or the stream is unusable).
std::optional<HttpResponse> reply_for_read_error(const beast::error_code& ec) {
  if (ec == beast::http::error::body_limit) {
    return make_response(http::status::payload_too_large, "Failed to buffer the request body: " + ec.message());
  }
  if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow) {
    return make_response(http::status::request_header_fields_too_large);
  }
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() && ec != beast::http::error::end_of_stream &&
      ec != beast::http::error::partial_message) {
    return make_response(http::status::bad_request);  // malformed request line, header or chunk
  }
  return std::nullopt;
}

bool expects_continue(const HttpRequest& request) {
  auto it = request.find(http::field::expect);
  return request.version() >= 11 && it != request.end() && beast::iequals(it->value(), "100-continue");
}

asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> scratch{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, HttpLimits limits,
                                       [[maybe_unused]] std::unique_ptr<ConnectionSlot> slot) {  // held until the connection ends
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(limits.header_limit + 64 * 1024);
  bool first_request = true;
  bool linger = true;

  for (;;) {
    if (!first_request && buffer.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
      if (ec) {
        linger = false;
        break;
      }
      buffer.commit(n);
    }
    first_request = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);

    stream.expires_after(limits.header_timeout);
    auto [header_ec, header_n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    std::optional<HttpResponse> response;
    bool reading_failed = false;
    if (header_ec) {
      reading_failed = true;
      response = reply_for_read_error(header_ec);
    } else if (!parser.is_done()) {  // a request without a body is complete after its header
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kUseTuple);
        if (ec) break;
      }
      stream.expires_after(limits.body_timeout);
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (body_ec) {
        reading_failed = true;
        response = reply_for_read_error(body_ec);
      }
    }
    if (reading_failed && !response) {
      linger = false;  // the peer went away or timed out: nothing to tell it
      break;
    }

    bool keep_alive = false;
    if (!response) {
      HttpRequest request = parser.release();
      keep_alive = request.keep_alive();
      try {
        response = router->handle(request);
      } catch (const std::exception& e) {
        server_log()->error("Request handler failed: {}", e.what());
        response = make_response(http::status::internal_server_error);
        response->prepare_payload();
        keep_alive = false;
      }
    } else {
      add_cors_headers(*response);
      response->prepare_payload();  // the router's replies come prepared (HEAD keeps its length)
    }
    response->keep_alive(keep_alive);

    stream.expires_after(limits.write_timeout);
    auto [write_ec, write_n] = co_await http::async_write(stream, *response, kUseTuple);
    if (write_ec) {
      linger = false;
      break;
    }
    if (!keep_alive) break;
  }

  if (linger) {
    co_await linger_close(stream);
  } else {
    stream.close();
  }
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

Result<tcp::acceptor> bind_http_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  beast::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("failed to listen on " + format_endpoint(endpoint) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router, HttpLimits limits) {
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    while (active->load() >= limits.max_connections) {
      pause.expires_after(kCapacityPoll);
      co_await pause.async_wait(kUseTuple);
    }
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection that died before it was taken:
      // wait a moment and keep serving.
      server_log()->debug("accept failed: {}", ec.message());
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Replies go out whole; never hold their last segment back for an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    // The slot is taken here, before the next accept, so the cap holds exactly.
    auto slot = std::make_unique<ConnectionSlot>(active);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), router, limits, std::move(slot)), asio::detached);
  }
}

void whip_server_task(const asio::any_io_executor& executor, tcp::endpoint endpoint,
                      std::shared_ptr<const Router> router, HttpLimits limits) {
  logging::logger("kavri_daemon")->info("WHIP signaling HTTP server listening on http://{}", format_endpoint(endpoint));
  asio::co_spawn(
      executor,
      [executor, endpoint, router = std::move(router), limits]() -> asio::awaitable<void> {
        auto acceptor = bind_http_listener(executor, endpoint);
        if (!acceptor) {
          logging::logger("kavri_daemon")->warn("WHIP signaling HTTP server stopped: {}", acceptor.error().message());
          co_return;
        }
        co_await serve_http(std::move(acceptor.value()), router, limits);
      },
      asio::detached);
}

}  // namespace kavri::net
