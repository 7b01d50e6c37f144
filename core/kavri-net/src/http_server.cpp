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
#include <boost/beast/core/basic_stream.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "close_on_exec.h"
#include "logging.h"

namespace kavri::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// After an error reply the client may still be sending; reading (and dropping)
// for a little while lets it see the reply instead of a connection reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::chrono::milliseconds kCapacityPoll{5};
// How many connections of one client address may wait for a slot, per slot
// of the server: as many as a burst of a busy but honest client opens.
constexpr std::size_t kWaitingPerSlot = 4;
// Failures to accept for want of descriptors less than this apart are one
// episode, told by one warning.
constexpr std::chrono::minutes kShortageEpisodeGap{1};

std::shared_ptr<spdlog::logger> server_log() { return logging::logger("kavri_net::http"); }

template <typename Socket>
class ConnectionTable;

// What a served connection is doing, for the choice of one to close.
enum class ConnectionPhase { header, working, idle };

// One served connection's place in the table, released when it is destroyed.
// A connection starts waiting for its first request's header.
template <typename Socket>
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<ConnectionTable<Socket>> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}
  ~ConnectionLease() { table_->release(id_); }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // How to end the connection's wait for a header or for its next request
  // from any thread, given once before the first wait. Called at once when
  // the connection was chosen to be closed before that.
  void on_cancel(std::function<void()> cancel) { table_->on_cancel(id_, std::move(cancel)); }
  // The request's header has been read, or has failed to be: the connection
  // is answered (or closed) next. False when it was chosen to be closed
  // meanwhile: it must then end without reading on or replying.
  bool header_done() { return table_->set_phase(id_, ConnectionPhase::working); }
  // The connection waits for its next request, and still counts as waiting
  // so once that begins, until its header is done, unless busy() is called.
  void idle() { table_->set_phase(id_, ConnectionPhase::idle); }
  // A later request's header is awaited from the network. False as for
  // header_done().
  bool busy() { return table_->set_phase(id_, ConnectionPhase::header); }

 private:
  std::shared_ptr<ConnectionTable<Socket>> table_;
  std::uint64_t id_;
};

// Who holds the server's connection slots, shared by every accept loop of one
// server (so the caps are totals over all its threads). At most
// `max_connections` are served at once and at most `per_address` of them for
// one client address; a client's further connections wait here, unread and in
// the order they came, until one of its own ends (at most kWaitingPerSlot x
// `max_connections` per address and `max_waiting` in all; beyond that a new
// one is closed at once). When every slot is taken, the connection idle the
// longest between requests, else the one waiting the longest for a complete
// header, is closed to make room, one at a time; the slot it frees is left to
// whoever asked. Every member is guarded by `mutex_`, except
// `last_shortage_`; `start_` runs without it.
template <typename Socket>
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable<Socket>> {
 public:
  using Lease = ConnectionLease<Socket>;
  using Start = std::function<void(Socket, std::unique_ptr<Lease>)>;
  using Phase = ConnectionPhase;

  ConnectionTable(const HttpLimits& limits, Start start)
      : max_connections_(limits.max_connections),
        per_address_(std::max<std::size_t>(limits.max_connections_per_address, 1)),
        max_waiting_(limits.max_waiting_connections), start_(std::move(start)) {}

  // Serves the connection now, or lets it wait for its address's turn; or,
  // when every slot is taken and its address would be served, hands it back
  // untouched: the caller then holds it (and accepts nothing else) until a
  // slot frees. Checking and taking the slot under one lock keeps the cap
  // exact however many loops accept at once.
  std::optional<Socket> admit(Socket socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;  // already gone
    const auto address = endpoint.address();
    std::unique_ptr<Lease> lease;
    {
      std::lock_guard lock(mutex_);
      auto count = per_address_count_.find(address);
      auto waiting = waiting_.find(address);
      // Behind its address's waiting connections, if it has any.
      if (waiting != waiting_.end() || (count != per_address_count_.end() && count->second >= per_address_)) {
        if (waiting_count_ >= max_waiting_ ||
            (waiting != waiting_.end() && waiting->second.size() >= kWaitingPerSlot * max_connections_)) {
          return std::nullopt;  // closed by its destructor
        }
        waiting_[address].push_back(std::move(socket));
        ++waiting_count_;
        return std::nullopt;
      }
      if (entries_.size() >= max_connections_) return socket;
      lease = take_slot_locked(address);
    }
    start_(std::move(socket), std::move(lease));
    return std::nullopt;
  }

  // Starts closing the connection idle the longest, else the one waiting the
  // longest for a complete header, unless one is being closed already. False
  // when none may be closed.
  bool make_room() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (closing_ > 0) return true;
      Entry* oldest = nullptr;
      for (auto& [id, entry] : entries_) {
        if (entry.phase == Phase::working) continue;
        if (!oldest || gives_way_before(entry, *oldest)) oldest = &entry;
      }
      if (!oldest) return false;
      oldest->closing = true;
      ++closing_;
      cancel = std::move(oldest->cancel);  // a closing entry never waits again
    }
    if (cancel) cancel();
    return true;
  }

  void on_cancel(std::uint64_t id, std::function<void()> cancel) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      if (!it->second.closing) {
        it->second.cancel = std::move(cancel);
        return;
      }
    }
    cancel();  // chosen before it could be told how
  }

  // False (and nothing changed) when the connection was chosen to be closed.
  bool set_phase(std::uint64_t id, Phase phase) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.closing) return false;
    it->second.phase = phase;
    it->second.since = now;
    return true;
  }

  void release(std::uint64_t id) {
    std::optional<Socket> next;
    std::unique_ptr<Lease> lease;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      const auto address = it->second.address;
      const bool made_room = it->second.closing;
      if (made_room) --closing_;
      entries_.erase(it);
      if (--per_address_count_[address] == 0) per_address_count_.erase(address);
      if (waiting_.contains(address)) with_room_.insert(address);
      // The slot is left to whoever asked for room; else the longest-waiting
      // connection of this address, or of one that gave up a slot to make
      // room, takes it.
      if (!made_room && !with_room_.empty()) {
        const auto turn = with_room_.contains(address) ? address : *with_room_.begin();
        auto waiting = waiting_.find(turn);
        next.emplace(std::move(waiting->second.front()));
        waiting->second.pop_front();
        --waiting_count_;
        lease = take_slot_locked(turn);
        if (waiting->second.empty()) {
          waiting_.erase(waiting);
          with_room_.erase(turn);
        } else if (per_address_count_[turn] >= per_address_) {
          with_room_.erase(turn);
        }
      }
    }
    if (next) start_(std::move(*next), std::move(lease));
  }

  // Notes that accepting failed for want of descriptors; true when that
  // begins an episode of such failures, none having come for
  // kShortageEpisodeGap. (Accepting fails so whenever no descriptor is free,
  // with or without a connection to take: a server at its limit fails and
  // succeeds by turns as descriptors free up.) Any loop may call it.
  bool descriptor_shortage_begins() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto last = last_shortage_.exchange(now, std::memory_order_relaxed);
    return last == kNoShortage ||
           now - last >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShortageEpisodeGap).count();
  }

 private:
  struct Entry {
    asio::ip::address address;
    Phase phase = Phase::header;
    bool closing = false;
    std::chrono::steady_clock::time_point since;  // of the current phase
    std::function<void()> cancel;
  };

  // Idle connections before those reading a header; the longest waiting
  // first.
  static bool gives_way_before(const Entry& a, const Entry& b) {
    if (a.phase != b.phase) return a.phase == Phase::idle;
    return a.since < b.since;
  }

  std::unique_ptr<Lease> take_slot_locked(const asio::ip::address& address) {
    const std::uint64_t id = next_id_++;
    Entry entry;
    entry.address = address;
    entry.since = std::chrono::steady_clock::now();
    entries_.emplace(id, std::move(entry));
    ++per_address_count_[address];
    return std::make_unique<Lease>(this->shared_from_this(), id);
  }

  const std::size_t max_connections_;
  const std::size_t per_address_;
  const std::size_t max_waiting_;
  const Start start_;
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;                    // guarded by mutex_
  std::map<asio::ip::address, std::size_t> per_address_count_;  // guarded by mutex_
  std::map<asio::ip::address, std::deque<Socket>> waiting_;   // guarded by mutex_
  // Addresses with waiting connections and fewer than `per_address_` served.
  std::set<asio::ip::address> with_room_;  // guarded by mutex_
  std::size_t waiting_count_ = 0;          // guarded by mutex_
  std::size_t closing_ = 0;                // guarded by mutex_
  std::uint64_t next_id_ = 0;              // guarded by mutex_
  // steady_clock ticks of the latest failure for want of descriptors.
  using Ticks = std::chrono::steady_clock::rep;
  static constexpr Ticks kNoShortage = std::numeric_limits<Ticks>::min();
  std::atomic<Ticks> last_shortage_{kNoShortage};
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

// Writes `response` into `out` byte for byte as Beast's serializer would (the
// start line, the fields in their order, the body), so that a reply goes out
// in one write from one buffer. `out` keeps its capacity from reply to reply:
// a connection's replies cost no allocation once it has sent its largest.
// Only for replies with a Content-Length body (not chunked).
void serialize_reply(const HttpResponse& response, std::string& out) {
  out.clear();
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const char start[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                          static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                          static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(start, sizeof start);
  out += response.reason();
  out += "\r\n";
  for (const auto& field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body();
}

// Feeds `parser` what `buffer` already holds, up to the end of the header
// (or, with `through_body`, of the whole message), as Beast's read does before
// it reads from the socket. need_more when the buffer runs out first: then
// the socket must be read. A request that came in one segment is so parsed
// without another round through the event loop.
beast::error_code parse_buffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                                 bool through_body) {
  parser.eager(through_body);
  beast::error_code ec;
  while (!(through_body ? parser.is_done() : parser.is_header_done())) {
    if (buffer.size() == 0) return http::error::need_more;
    const auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  return ec;
}

// Completion token of the connection coroutines: an awaitable on `Executor`
// whose result carries the error instead of throwing it.
template <typename Executor>
constexpr auto use_tuple() {
  return asio::as_tuple(asio::use_awaitable_t<Executor>{});
}

template <typename Executor>
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;

template <typename Executor>
asio::awaitable<void, Executor> linger_close(Stream<Executor>& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> scratch{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple<Executor>());
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

template <typename Executor>
asio::awaitable<void, Executor> serve_connection(
    asio::basic_stream_socket<tcp, Executor> socket, std::shared_ptr<const Router> router, HttpLimits limits,
    std::unique_ptr<ConnectionLease<asio::basic_stream_socket<tcp, Executor>>> lease) {  // held until the end
  constexpr auto kTuple = use_tuple<Executor>();
  // Shared so that the table can cancel an idle wait from another thread.
  auto stream_holder = std::make_shared<Stream<Executor>>(std::move(socket));
  Stream<Executor>& stream = *stream_holder;
  beast::error_code peer_ec;
  const std::string client = stream.socket().remote_endpoint(peer_ec).address().to_string();
  beast::flat_buffer buffer(limits.header_limit + 64 * 1024);
  std::string wire;  // the reply's bytes, reused
  bool first_request = true;
  bool linger = true;
  // Closing to admit another connection ends the wait under way, and (the
  // socket being shut down) any read after it: a header may be read in
  // several.
  lease->on_cancel([weak = std::weak_ptr<Stream<Executor>>(stream_holder), executor = stream.get_executor()] {
    asio::post(executor, [weak] {
      if (auto held = weak.lock()) {
        beast::error_code ignored;
        held->socket().shutdown(tcp::socket::shutdown_both, ignored);
        held->socket().cancel(ignored);
      }
    });
  });

  for (;;) {
    if (!first_request && buffer.size() == 0) {
      // Keep-alive: wait for the first byte of the next request.
      stream.expires_after(limits.idle_timeout);
      lease->idle();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        linger = false;
        break;
      }
      buffer.commit(n);
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);

    auto header_ec = parse_buffered(parser, buffer, false);
    if (header_ec == http::error::need_more) {
      // A later request waits for (the rest of) its header only now.
      if (!first_request && !lease->busy()) {
        linger = false;  // closed to admit another connection
        break;
      }
      stream.expires_after(limits.header_timeout);
      std::tie(header_ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
    }
    first_request = false;
    if (!lease->header_done()) {
      linger = false;  // closed to admit another connection
      break;
    }
    std::optional<HttpResponse> response;
    bool reading_failed = false;
    if (header_ec) {
      reading_failed = true;
      response = reply_for_read_error(header_ec);
    } else if (!parser.is_done()) {  // a request without a body is complete after its header
      const bool continue_expected = expects_continue(parser.get());
      // The body is taken from the buffer only when the client is not waiting
      // for the interim reply first.
      beast::error_code body_ec =
          continue_expected ? beast::error_code(http::error::need_more) : parse_buffered(parser, buffer, true);
      if (continue_expected) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        if (ec) break;
      }
      if (body_ec == http::error::need_more) {
        stream.expires_after(limits.body_timeout);
        std::tie(body_ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kTuple);
      }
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
    beast::error_code write_ec;
    if (response->chunked()) {
      std::tie(write_ec, std::ignore) = co_await http::async_write(stream, *response, kTuple);
    } else {
      serialize_reply(*response, wire);
      std::tie(write_ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(wire), kTuple);
    }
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

// Accepts on `acceptor` (owned by the caller's frame) until it is closed,
// handing each connection to `table`; `socket_executor` gives the executor a
// new connection runs on.
template <typename Executor, typename SocketExecutor>
asio::awaitable<void, Executor> accept_loop(
    asio::basic_socket_acceptor<tcp, Executor>& acceptor,
    std::shared_ptr<ConnectionTable<asio::basic_stream_socket<tcp, SocketExecutor>>> table,
    std::function<SocketExecutor()> socket_executor) {
  using Socket = asio::basic_stream_socket<tcp, SocketExecutor>;
  constexpr auto kTuple = use_tuple<Executor>();
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> pause(
      acceptor.get_executor());
  for (;;) {
    Socket socket(socket_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kTuple);
    if (!ec) set_close_on_exec(socket.native_handle());
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection that died before it was taken:
      // wait a moment and keep serving. Running out is told once an episode,
      // not at every retry.
      const bool no_descriptors = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
      if (!no_descriptors) {
        server_log()->debug("accept failed: {}", ec.message());
      } else if (table->descriptor_shortage_begins()) {
        server_log()->warn("Cannot accept connections: {}; new ones wait until descriptors free up", ec.message());
      }
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Replies go out whole; never hold their last segment back for an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    // While every slot is taken, this one connection waits here (the others
    // in the listen backlog); an idle keep-alive connection, if any, gives way.
    // The slot is taken before the next accept, so the cap holds exactly.
    for (auto held = table->admit(std::move(socket)); held; held = table->admit(std::move(*held))) {
      table->make_room();
      pause.expires_after(kCapacityPoll);
      co_await pause.async_wait(kTuple);
    }
  }
}

// Closes a duplicated listening descriptor so that its loop's event set
// forgets it: the descriptor is taken out of the set before it is closed,
// which closing alone would not do while another duplicate keeps the socket
// open.
template <typename Acceptor>
void close_duplicate(Acceptor& acceptor) {
  beast::error_code ec;
  if (!acceptor.is_open()) return;
  const auto fd = acceptor.release(ec);
  if (!ec) ::close(fd);
}

// Closes it so when its accept task ends, however it ends.
template <typename Acceptor>
struct DuplicateCloser {
  Acceptor& acceptor;
  ~DuplicateCloser() { close_duplicate(acceptor); }
};

using LoopExecutor = asio::io_context::executor_type;
using LoopSocket = asio::basic_stream_socket<tcp, LoopExecutor>;
using LoopAcceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;

asio::awaitable<void, LoopExecutor> accept_on_duplicate(LoopAcceptor acceptor,
                                                        std::shared_ptr<ConnectionTable<LoopSocket>> table) {
  DuplicateCloser<LoopAcceptor> closer{acceptor};
  const auto executor = acceptor.get_executor();
  co_await accept_loop<LoopExecutor, LoopExecutor>(acceptor, std::move(table), [executor] { return executor; });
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
  using Socket = tcp::socket;
  auto table = std::make_shared<ConnectionTable<Socket>>(
      limits, [router, limits](Socket socket, std::unique_ptr<ConnectionLease<Socket>> lease) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), router, limits, std::move(lease)), asio::detached);
      });
  const asio::any_io_executor executor = acceptor.get_executor();
  co_await accept_loop<asio::any_io_executor, asio::any_io_executor>(
      acceptor, std::move(table), [executor]() -> asio::any_io_executor { return asio::make_strand(executor); });
}

Result<void> serve_http_on_loops(tcp::acceptor listener, const std::vector<asio::io_context*>& loops,
                                 std::shared_ptr<const Router> router, HttpLimits limits) {
  if (loops.empty()) return Error("no event loop to serve HTTP on");
  // Taken out of the listener's own loop first (release, unlike close, does
  // that), then duplicated once per loop.
  beast::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return Error("listening socket unusable: " + ec.message());
  const int fd = listener.release(ec);
  if (ec) return Error("listening socket unusable: " + ec.message());
  std::vector<LoopAcceptor> acceptors;
  acceptors.reserve(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const int copy = i == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      const int error = errno;
      for (auto& acceptor : acceptors) close_duplicate(acceptor);
      return Error("failed to duplicate the listening socket: " + std::system_category().message(error));
    }
    acceptors.emplace_back(*loops[i]);
    acceptors.back().assign(protocol, copy, ec);
    if (ec) {
      ::close(copy);
      acceptors.pop_back();
      for (auto& acceptor : acceptors) close_duplicate(acceptor);
      return Error("failed to serve the listening socket: " + ec.message());
    }
  }

  auto table = std::make_shared<ConnectionTable<LoopSocket>>(
      limits, [router, limits](LoopSocket socket, std::unique_ptr<ConnectionLease<LoopSocket>> lease) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), router, limits, std::move(lease)), asio::detached);
      });
  for (auto& acceptor : acceptors) {
    auto executor = acceptor.get_executor();
    asio::co_spawn(executor, accept_on_duplicate(std::move(acceptor), table), asio::detached);
  }
  return {};
}

}  // namespace kavri::net
