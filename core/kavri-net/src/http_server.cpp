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
#include <boost/beast/http/serializer.hpp>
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
// Failures to accept for want of descriptors less than this apart are one
// episode, told by one warning.
constexpr std::chrono::minutes kShortageEpisodeGap{1};

std::shared_ptr<spdlog::logger> server_log() { return logging::logger("kavri_net::http"); }

// What a served connection is doing, for the choice of one to close. When
// every slot is taken, idle connections give way first, then those waiting
// for a header or for their reply to be taken, then those reading a body;
// within each, the one whose wait (or last progress) began the longest ago.
// A working connection (being answered, or lingering after an error reply)
// never gives way: that lasts a handler's call or at most kLingerTime.
enum class ConnectionPhase : std::uint32_t { working, idle, header, writing, body };

// A served connection's phase and the time of its last change (or progress),
// written by the connection without the table's lock and read by whoever
// looks for a connection to close. `closing` is set once, by that choice, and
// ends the connection's right to change its phase: then the connection must
// end without reading on or replying.
struct ConnectionActivity {
  static constexpr std::uint32_t kClosing = 1u << 31;
  std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(ConnectionPhase::header)};
  std::atomic<std::chrono::steady_clock::rep> since{std::chrono::steady_clock::now().time_since_epoch().count()};

  static std::chrono::steady_clock::rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  // False (and nothing changed) when the connection was chosen to be closed.
  bool set(ConnectionPhase phase, bool stamp) {
    if (stamp) since.store(now(), std::memory_order_relaxed);
    auto current = state.load(std::memory_order_relaxed);
    do {
      if (current & kClosing) return false;
    } while (!state.compare_exchange_weak(current, static_cast<std::uint32_t>(phase), std::memory_order_acq_rel));
    return true;
  }
  bool closing() const { return state.load(std::memory_order_acquire) & kClosing; }
};

template <typename Socket>
class ConnectionTable;

// One served connection's place in the table, released when it is destroyed.
// A connection starts waiting for its first request's header. Its phase
// changes touch only the connection's own activity record, never the table's
// lock: a request costs no wait for another thread.
template <typename Socket>
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<ConnectionTable<Socket>> table, std::uint64_t id, ConnectionActivity& activity)
      : table_(std::move(table)), id_(id), activity_(activity) {}
  ~ConnectionLease() { table_->release(id_); }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // How to end the connection's wait (for a header, a body, the next request
  // or the reply's progress) from any thread, given once before the first
  // wait. Called at once when the connection was chosen to be closed before
  // that.
  void on_cancel(std::function<void()> cancel) { table_->on_cancel(id_, std::move(cancel)); }
  // Each of these is false when the connection was chosen to be closed: it
  // must then end without reading on or replying.
  // The request's header has been read, or has failed to be: the connection
  // is answered (or closed) next, or reads the body.
  bool header_done() { return activity_.set(ConnectionPhase::working, false); }
  // The body is read from the network; its progress is told by progress().
  bool reading_body() { return activity_.set(ConnectionPhase::body, true); }
  // The reply is being written; its progress is told by progress().
  bool writing() { return activity_.set(ConnectionPhase::writing, true); }
  // The connection waits for its next request, and still counts as waiting
  // so once that begins, until its header is done, unless busy() is called.
  bool idle() { return activity_.set(ConnectionPhase::idle, true); }
  // A later request's header is awaited from the network.
  bool busy() { return activity_.set(ConnectionPhase::header, true); }
  // Bytes of the body came in, or bytes of the reply went out.
  void progress() { activity_.since.store(ConnectionActivity::now(), std::memory_order_relaxed); }
  bool closing() const { return activity_.closing(); }

 private:
  std::shared_ptr<ConnectionTable<Socket>> table_;
  std::uint64_t id_;
  ConnectionActivity& activity_;  // the table's entry, which outlives the lease
};

// Who holds the server's connection slots, shared by every accept loop of one
// server (so the caps are totals over all its threads). At most
// `max_connections` are served at once and at most `per_address` of them for
// one client address; a client's further connections wait here, unread and in
// the order they came, until one of its own ends (at most `max_waiting` in
// all; beyond that a new one is closed at once). When every slot is taken,
// one connection is closed to make room (see ConnectionPhase), one at a time;
// the slot it frees is left to whoever asked. Every member is guarded by
// `mutex_`, except `last_shortage_` and the entries' activity records (which
// are atomic; an entry itself is added and erased under the lock, and its
// record outlives the lease that writes it); `start_` runs without it.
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
        if (waiting_count_ >= max_waiting_) return std::nullopt;  // closed by its destructor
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

  // Starts closing the connection that gives way first (see
  // ConnectionPhase), unless one is being closed already. False when none
  // may be closed.
  bool make_room() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      if (closing_ > 0) return true;
      for (;;) {
        Entry* first = nullptr;
        std::uint32_t first_state = 0;
        Rank first_rank{};
        for (auto& [id, entry] : entries_) {
          const auto state = entry.activity.state.load(std::memory_order_acquire);
          if (state & ConnectionActivity::kClosing) continue;
          const auto phase = static_cast<Phase>(state);
          if (phase == Phase::working) continue;
          const Rank rank{give_way_order(phase), entry.activity.since.load(std::memory_order_relaxed)};
          if (!first || rank < first_rank) {
            first = &entry;
            first_state = state;
            first_rank = rank;
          }
        }
        if (!first) return false;
        // Chosen only if it is still doing what it was seen doing.
        if (!first->activity.state.compare_exchange_strong(first_state, first_state | ConnectionActivity::kClosing,
                                                           std::memory_order_acq_rel)) {
          continue;
        }
        ++closing_;
        cancel = std::move(first->cancel);  // a closing entry never waits again
        break;
      }
    }
    if (cancel) cancel();
    return true;
  }

  void on_cancel(std::uint64_t id, std::function<void()> cancel) {
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      if (!it->second.activity.closing()) {
        it->second.cancel = std::move(cancel);
        return;
      }
    }
    cancel();  // chosen before it could be told how
  }

  void release(std::uint64_t id) {
    std::optional<Socket> next;
    std::unique_ptr<Lease> lease;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      const auto address = it->second.address;
      const bool made_room = it->second.activity.closing();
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
    ConnectionActivity activity;
    std::function<void()> cancel;
  };

  // (class, since): the smaller gives way first.
  using Rank = std::pair<int, std::chrono::steady_clock::rep>;
  static int give_way_order(Phase phase) {
    switch (phase) {
      case Phase::idle:
        return 0;
      case Phase::header:
      case Phase::writing:
        return 1;
      default:
        return 2;
    }
  }

  std::unique_ptr<Lease> take_slot_locked(const asio::ip::address& address) {
    const std::uint64_t id = next_id_++;
    auto [it, added] = entries_.try_emplace(id);
    it->second.address = address;
    ++per_address_count_[address];
    return std::make_unique<Lease>(this->shared_from_this(), id, it->second.activity);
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

// With `reset` on, closing the socket (also the stream's own close when a
// time-out passes) resets the connection, dropping whatever the client has
// not taken of the reply: the kernel then keeps none of it for a client that
// does not read.
template <typename Executor>
void set_reset_on_close(Stream<Executor>& stream, bool reset) {
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

template <typename Executor>
void abort_close(Stream<Executor>& stream) {
  set_reset_on_close(stream, true);
  stream.close();
}

// True when the request's transfer codings, if any, are exactly "chunked":
// one field, one coding. Anything else leaves the body's length in doubt.
bool plain_chunked_or_none(const HttpRequest& request) {
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  std::string_view value = first->value();
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return beast::iequals(value, "chunked");
}

template <typename Executor>
asio::awaitable<void, Executor> serve_connection(
    asio::basic_stream_socket<tcp, Executor> socket, std::shared_ptr<const Router> router, HttpLimits limits,
    std::unique_ptr<ConnectionLease<asio::basic_stream_socket<tcp, Executor>>> lease) {  // held until the end
  constexpr auto kTuple = use_tuple<Executor>();
  // Replies the client has not taken wait in the kernel only up to this much
  // unsent; a write beyond it waits (and counts towards the write time-out).
  if (limits.unsent_reply_limit > 0) {
    const int lowat = static_cast<int>(std::min<std::size_t>(limits.unsent_reply_limit, 1 << 30));
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  // Writes are tried at once, without waiting (see the reply below).
  beast::error_code blocking_ec;
  socket.non_blocking(true, blocking_ec);
  // Shared so that the table can cancel a wait from another thread.
  auto stream_holder = std::make_shared<Stream<Executor>>(std::move(socket));
  Stream<Executor>& stream = *stream_holder;
  beast::error_code peer_ec;
  const std::string client = stream.socket().remote_endpoint(peer_ec).address().to_string();
  beast::flat_buffer buffer(limits.header_limit + 64 * 1024);
  std::string wire;  // the reply's bytes, reused
  bool first_request = true;
  enum class Close { linger, plain, abort } close = Close::linger;
  // Closing to admit another connection ends the wait under way, and (the
  // socket being shut down) any read or write after it: a header or body may
  // be read in several, a reply written in several.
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
      if (!lease->idle()) {
        close = Close::plain;  // closed to admit another connection
        break;
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        close = Close::plain;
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
        close = Close::plain;  // closed to admit another connection
        break;
      }
      stream.expires_after(limits.header_timeout);
      std::tie(header_ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kTuple);
    }
    first_request = false;
    if (!lease->header_done()) {
      close = Close::plain;  // closed to admit another connection
      break;
    }
    std::optional<HttpResponse> response;
    bool reading_failed = false;
    if (header_ec) {
      reading_failed = true;
      response = reply_for_read_error(header_ec);
    } else if (!plain_chunked_or_none(parser.get())) {
      // Where this request ends is unknown: nothing after its header is
      // taken for a request.
      reading_failed = true;
      response = make_response(http::status::bad_request);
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
        if (ec) {
          close = Close::abort;
          break;
        }
      }
      if (body_ec == http::error::need_more) {
        if (!lease->reading_body()) {
          close = Close::plain;  // closed to admit another connection
          break;
        }
        // Each read must come by the time the body's minimum rate asks for
        // what has arrived so far (after the grace), and all of it within
        // body_timeout.
        const auto body_start = std::chrono::steady_clock::now();
        const auto body_end = body_start + limits.body_timeout;
        parser.eager(true);
        while (!parser.is_done()) {
          auto deadline = body_end;
          if (limits.body_min_rate > 0) {
            const auto earned = std::chrono::milliseconds(parser.get().body().size() * 1000 / limits.body_min_rate);
            deadline = std::min(deadline, body_start + limits.body_rate_grace + earned);
          }
          stream.expires_at(deadline);
          std::tie(body_ec, std::ignore) = co_await http::async_read_some(stream, buffer, parser, kTuple);
          if (body_ec) break;
          lease->progress();
        }
      }
      if (body_ec) {
        reading_failed = true;
        response = reply_for_read_error(body_ec);
      }
      if (lease->closing()) {
        close = Close::plain;  // closed to admit another connection
        break;
      }
    }
    if (reading_failed && !response) {
      close = Close::plain;  // the peer went away or timed out: nothing to tell it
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

    // The write time-out runs from the latest progress: a client that takes
    // the reply slowly keeps its connection, one that stops taking it does
    // not.
    if (!lease->writing()) {
      close = Close::plain;
      break;
    }
    beast::error_code write_ec;
    if (response->chunked()) {
      set_reset_on_close(stream, true);
      http::response_serializer<http::string_body> serializer(*response);
      while (!write_ec && !serializer.is_done()) {
        stream.expires_after(limits.write_timeout);
        std::tie(write_ec, std::ignore) = co_await http::async_write_some(stream, serializer, kTuple);
        lease->progress();
      }
      if (!write_ec) set_reset_on_close(stream, false);
    } else {
      serialize_reply(*response, wire);
      asio::const_buffer rest = asio::buffer(wire);
      // Most replies go out whole at once, without a wait; the rest wait
      // for the client, and meanwhile a close (on a time-out, or to give
      // way) resets the connection.
      rest += stream.socket().write_some(rest, write_ec);
      if (write_ec == asio::error::would_block) write_ec = {};
      if (!write_ec && rest.size() > 0) {
        set_reset_on_close(stream, true);
        while (!write_ec && rest.size() > 0) {
          stream.expires_after(limits.write_timeout);
          std::size_t sent = 0;
          std::tie(write_ec, sent) = co_await stream.async_write_some(rest, kTuple);
          rest += sent;
          if (rest.size() > 0) lease->progress();
        }
        if (!write_ec) set_reset_on_close(stream, false);
      }
    }
    if (write_ec) {
      close = Close::abort;
      break;
    }
    if (!keep_alive) break;
  }

  switch (close) {
    case Close::linger:
      co_await linger_close(stream);
      break;
    case Close::plain:
      stream.close();
      break;
    case Close::abort:
      abort_close(stream);
      break;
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
