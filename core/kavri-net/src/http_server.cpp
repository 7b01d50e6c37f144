#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "close_on_exec.h"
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
// How many connections of one client address may wait for a slot, per slot
// of the server: as many as a burst of a busy but honest client opens.
constexpr std::size_t kWaitingPerSlot = 4;

std::shared_ptr<spdlog::logger> server_log() { return logging::logger("kavri_net::http"); }

class ConnectionTable;

// One served connection's place in the table, released when it is destroyed.
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<ConnectionTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // The connection waits for its next request and may be closed to admit a
  // new one; `cancel` (run on any thread) ends that wait.
  void idle(std::function<void()> cancel);
  // The next request has begun. False when the connection was chosen to be
  // closed meanwhile: it must then end without reading on.
  bool busy();

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
};

// Who holds the server's connection slots. At most `max_connections` are
// served at once and at most `per_address` of them for one client address;
// a client's further connections wait here, unread, until one of its own
// ends (at most kWaitingPerSlot x `max_connections` per address; beyond that
// a new one is closed at once). When every slot is taken, the connection idle the
// longest between requests is closed to make room.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Start = std::function<void(tcp::socket, std::unique_ptr<ConnectionLease>)>;

  ConnectionTable(std::size_t max_connections, std::size_t per_address, Start start)
      : max_connections_(max_connections), per_address_(std::max<std::size_t>(per_address, 1)),
        start_(std::move(start)) {}

  std::size_t served() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Whether a connection from `address` would be served now if a slot were
  // free (rather than wait for one of its address's own to end).
  bool would_serve(const asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    auto it = per_address_count_.find(address);
    return it == per_address_count_.end() || it->second < per_address_;
  }

  // Serves the connection now, or lets it wait for its address's turn.
  void admit(tcp::socket socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    const auto address = endpoint.address();
    std::unique_ptr<ConnectionLease> lease;
    {
      std::lock_guard lock(mutex_);
      if (per_address_count_[address] >= per_address_) {
        auto& queue = waiting_[address];
        if (queue.size() >= kWaitingPerSlot * max_connections_) return;  // closed by the socket's destructor
        queue.push_back(std::move(socket));
        return;
      }
      lease = take_slot_locked(address);
    }
    start_(std::move(socket), std::move(lease));
  }

  // Starts closing the connection idle the longest, unless one is being
  // closed already. False when no connection is idle.
  bool make_room() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (closing_ > 0) return true;
      Entry* oldest = nullptr;
      for (auto& [id, entry] : entries_) {
        if (entry.idle && (!oldest || entry.idle_since < oldest->idle_since)) oldest = &entry;
      }
      if (!oldest) return false;
      oldest->idle = false;
      oldest->closing = true;
      ++closing_;
      cancel = std::move(oldest->cancel);
    }
    if (cancel) cancel();
    return true;
  }

  void idle(std::uint64_t id, std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.closing) return;
    it->second.idle = true;
    it->second.idle_since = std::chrono::steady_clock::now();
    it->second.cancel = std::move(cancel);
  }

  bool busy(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.closing) return false;
    it->second.idle = false;
    it->second.cancel = nullptr;
    return true;
  }

  void release(std::uint64_t id) {
    std::optional<tcp::socket> next;
    std::unique_ptr<ConnectionLease> lease;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      const auto address = it->second.address;
      if (it->second.closing) --closing_;
      entries_.erase(it);
      if (--per_address_count_[address] == 0) per_address_count_.erase(address);
      // The address's longest-waiting connection takes the freed slot.
      auto waiting = waiting_.find(address);
      if (waiting != waiting_.end()) {
        next.emplace(std::move(waiting->second.front()));
        waiting->second.pop_front();
        if (waiting->second.empty()) waiting_.erase(waiting);
        lease = take_slot_locked(address);
      }
    }
    if (next) start_(std::move(*next), std::move(lease));
  }

 private:
  struct Entry {
    asio::ip::address address;
    bool idle = false;
    bool closing = false;
    std::chrono::steady_clock::time_point idle_since;
    std::function<void()> cancel;
  };

  std::unique_ptr<ConnectionLease> take_slot_locked(const asio::ip::address& address) {
    const std::uint64_t id = next_id_++;
    Entry entry;
    entry.address = address;
    entries_.emplace(id, std::move(entry));
    ++per_address_count_[address];
    return std::make_unique<ConnectionLease>(shared_from_this(), id);
  }

  const std::size_t max_connections_;
  const std::size_t per_address_;
  const Start start_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;                        // guarded by mutex_
  std::map<asio::ip::address, std::size_t> per_address_count_;    // guarded by mutex_
  std::map<asio::ip::address, std::deque<tcp::socket>> waiting_;  // guarded by mutex_
  std::size_t closing_ = 0;                                       // guarded by mutex_
  std::uint64_t next_id_ = 0;                                     // guarded by mutex_
};

ConnectionLease::~ConnectionLease() { table_->release(id_); }
void ConnectionLease::idle(std::function<void()> cancel) { table_->idle(id_, std::move(cancel)); }
bool ConnectionLease::busy() { return table_->busy(id_); }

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
                                       std::unique_ptr<ConnectionLease> lease) {  // held until the connection ends
  // Shared so that the table can cancel an idle wait from another thread.
  auto stream_holder = std::make_shared<beast::tcp_stream>(std::move(socket));
  beast::tcp_stream& stream = *stream_holder;
  beast::error_code peer_ec;
  const std::string client = stream.socket().remote_endpoint(peer_ec).address().to_string();
  beast::flat_buffer buffer(limits.header_limit + 64 * 1024);
  bool first_request = true;
  bool linger = true;

  for (;;) {
    if (!first_request && buffer.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      stream.expires_after(limits.idle_timeout);
      lease->idle([weak = std::weak_ptr<beast::tcp_stream>(stream_holder), executor = stream.get_executor()] {
        asio::post(executor, [weak] {
          if (auto held = weak.lock()) {
            beast::error_code ignored;
            held->socket().cancel(ignored);
          }
        });
      });
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
      if (!lease->busy() || ec) {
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
        response = router->handle(request, client);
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
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("failed to listen on " + format_endpoint(endpoint) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router, HttpLimits limits) {
  auto table = std::make_shared<ConnectionTable>(
      limits.max_connections, limits.max_connections_per_address,
      [router, limits](tcp::socket socket, std::unique_ptr<ConnectionLease> lease) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), router, limits, std::move(lease)), asio::detached);
      });
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, kUseTuple);
    if (!ec) set_close_on_exec(socket.native_handle());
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
    // While every slot is taken, this one connection waits here (the others
    // in the listen backlog); an idle keep-alive connection, if any, gives way.
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec).address();
    while (!peer_ec && table->would_serve(peer) && table->served() >= limits.max_connections) {
      table->make_room();
      pause.expires_after(kCapacityPoll);
      co_await pause.async_wait(kUseTuple);
    }
    // The slot is taken here, before the next accept, so the cap holds exactly.
    table->admit(std::move(socket));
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
