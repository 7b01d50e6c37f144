#include "http_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "logging.h"
#include "reply_wire.h"
#include "request_deadlines.h"
#include "request_parse.h"

namespace kavri::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::basic_stream<tcp, LoopExecutor, beast::unlimited_rate_policy>;

// Completion token of the connection's waits: the result carries the error
// instead of throwing it.
constexpr auto kConnectionWait = asio::as_tuple(asio::use_awaitable_t<LoopExecutor>{});

constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kReadSize = 4096;
// What the first read takes without waiting: a request as large as a phone's
// offer, without growing every connection's buffer to the header limit.
constexpr std::size_t kReadyReadSize = 16 * 1024;

// How a connection ends: reading on a while after its last reply, closed, or
// reset (dropping what the kernel holds of an unfinished reply).
enum class Ending { linger, plain, abort };
// What a step leaves: nothing to go on with the next one, or how to end.
using Step = std::optional<Ending>;
constexpr Step kGoOn = std::nullopt;

std::shared_ptr<spdlog::logger> server_log() { return logging::logger("kavri_net::http"); }

// With `reset` on, closing the socket (also the stream's own close when a
// time-out passes) resets the connection, dropping whatever the client has
// not taken of the reply: the kernel then keeps none of it for a client that
// does not read.
void set_reset_on_close(Stream& stream, bool reset) {
  beast::error_code ignored;
  stream.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

class HttpConnection {
 public:
  HttpConnection(LoopSocket socket, const asio::ip::address& client, std::shared_ptr<const Router> router,
                 const HttpLimits& limits, std::unique_ptr<ConnectionLease> lease)
      : stream_holder_(std::make_shared<Stream>(std::move(socket))), stream_(*stream_holder_),
        router_(std::move(router)), limits_(limits), lease_(std::move(lease)), client_(client.to_string()),
        buffer_(limits.header_limit + 64 * 1024) {}

  asio::awaitable<void, LoopExecutor> run() {
    prepare_socket();
    Step end;
    do {
      end = co_await read_header();
      if (!end && !response_) end = co_await read_body();
      if (!end) end = answer();
      if (!end) end = co_await write_reply();
      if (!end) end = co_await wait_for_next_request();
    } while (!end);
    co_await close(*end);
  }

 private:
  void prepare_socket() {
    auto& socket = stream_.socket();
    // Replies the client has not taken wait in the kernel only up to this
    // much unsent; a write beyond it waits (and counts towards the write
    // time-out).
    if (limits_.unsent_reply_limit > 0) {
      const int lowat = static_cast<int>(std::min<std::size_t>(limits_.unsent_reply_limit, 1 << 30));
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    }
    // Reads and writes are tried at once, without waiting, where the bytes
    // may be there (the first request, a reply).
    beast::error_code ec;
    socket.non_blocking(true, ec);
    // Giving way ends the wait under way, and (the socket being shut down)
    // any read or write after it: a header or body may be read in several, a
    // reply written in several.
    lease_->on_cancel([weak = std::weak_ptr<Stream>(stream_holder_), executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto held = weak.lock()) {
          beast::error_code ignored;
          held->socket().shutdown(tcp::socket::shutdown_both, ignored);
          held->socket().cancel(ignored);
        }
      });
    });
  }

  // Takes what the kernel already holds for this connection, without
  // waiting: a client that sent its whole request at once is answered
  // without ever counting as waiting for it.
  void read_ready_bytes() {
    const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kReadyReadSize);
    if (room == 0) return;
    beast::error_code ec;
    const std::size_t n = stream_.socket().read_some(buffer_.prepare(room), ec);
    if (!ec) buffer_.commit(n);
  }

  // Reads the request's header: from the buffer when it is there, else
  // within header_timeout. Leaves a refusal in response_ for a header that
  // does not parse, is too large or names transfer codings other than
  // "chunked" alone (nothing after it is then taken for a request).
  asio::awaitable<Step, LoopExecutor> read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser_->body_limit(limits_.body_limit);
    auto ec = parse_buffered(*parser_, buffer_, false);
    if (ec == http::error::need_more && first_request_) {
      read_ready_bytes();
      ec = parse_buffered(*parser_, buffer_, false);
    }
    if (ec == http::error::need_more) {
      if (!lease_->awaiting_header(Clock::now())) co_return Ending::plain;
      stream_.expires_after(limits_.header_timeout);
      std::tie(ec, std::ignore) = co_await http::async_read_header(stream_, buffer_, *parser_, kConnectionWait);
    }
    first_request_ = false;
    if (!lease_->working()) co_return Ending::plain;
    if (ec) co_return refuse(ec);
    if (!plain_chunked_or_none(parser_->get())) response_ = make_response(http::status::bad_request);
    co_return kGoOn;
  }

  // Reads the rest of the body, each read by body_deadline; answers
  // "Expect: 100-continue" first. Leaves a refusal in response_ for a body
  // past the limit or a malformed chunk.
  asio::awaitable<Step, LoopExecutor> read_body() {
    if (parser_->is_done()) co_return kGoOn;  // complete after its header
    const bool continue_expected = expects_continue(parser_->get());
    // The body is taken from the buffer only when the client is not waiting
    // for the interim reply first.
    beast::error_code ec =
        continue_expected ? beast::error_code(http::error::need_more) : parse_buffered(*parser_, buffer_, true);
    if (continue_expected) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // A wait for the client as a reply's is: the connection may give way
      // meanwhile.
      if (!lease_->writing(Clock::now())) co_return Ending::plain;
      stream_.expires_at(reply_deadline(limits_, Clock::now()));
      auto [write_ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kConnectionWait);
      if (write_ec) co_return Ending::abort;
    }
    if (ec == http::error::need_more) {
      const auto began = Clock::now();
      if (!lease_->reading_body(began, parser_->get().body().size())) co_return Ending::plain;
      parser_->eager(true);
      while (!parser_->is_done()) {
        stream_.expires_at(body_deadline(limits_, began, parser_->get().body().size()));
        std::tie(ec, std::ignore) = co_await http::async_read_some(stream_, buffer_, *parser_, kConnectionWait);
        if (ec) break;
        lease_->body_read(Clock::now(), parser_->get().body().size());
      }
    }
    if (lease_->closing()) co_return Ending::plain;
    if (ec) co_return refuse(ec);
    co_return kGoOn;
  }

  // The refusal a failed read earns, or a plain close when there is no one
  // to tell (the peer left or timed out).
  Step refuse(const beast::error_code& ec) {
    response_ = reply_for_read_error(ec);
    return response_ ? kGoOn : Step(Ending::plain);
  }

  // The reply: the router's, or a refusal (the one left by a read, or the
  // 500 of a handler that threw), which ends the connection.
  Step answer() {
    bool refused = response_.has_value();
    if (!refused) {
      HttpRequest request = parser_->release();
      keep_alive_ = request.keep_alive();
      try {
        response_ = router_->handle(request, client_);
      } catch (const std::exception& e) {
        server_log()->error("Request handler failed: {}", e.what());
        response_ = make_response(http::status::internal_server_error);
        refused = true;
      }
    }
    if (refused) {
      keep_alive_ = false;
      add_cors_headers(*response_);
      response_->prepare_payload();  // the router's replies come prepared (HEAD keeps its length)
    }
    response_->keep_alive(keep_alive_);
    return kGoOn;
  }

  // Writes the reply, each wait by reply_deadline from the latest progress: a
  // client that takes it slowly keeps its connection, one that stops taking
  // it is reset.
  asio::awaitable<Step, LoopExecutor> write_reply() {
    if (!lease_->writing(Clock::now())) co_return Ending::plain;
    beast::error_code ec;
    bool reset_on_close = false;
    if (response_->chunked()) {
      set_reset_on_close(stream_, reset_on_close = true);
      http::response_serializer<http::string_body> serializer(*response_);
      while (!ec && !serializer.is_done()) {
        stream_.expires_at(reply_deadline(limits_, Clock::now()));
        std::tie(ec, std::ignore) = co_await http::async_write_some(stream_, serializer, kConnectionWait);
        lease_->reply_written(Clock::now());
      }
    } else {
      serialize_reply(*response_, wire_);
      asio::const_buffer rest = asio::buffer(wire_);
      // Most replies go out whole at once, without a wait; the rest wait for
      // the client, and meanwhile a close (on a time-out, or to give way)
      // resets the connection.
      rest += stream_.socket().write_some(rest, ec);
      if (ec == asio::error::would_block) ec = {};
      if (!ec && rest.size() > 0) {
        set_reset_on_close(stream_, reset_on_close = true);
        while (!ec && rest.size() > 0) {
          stream_.expires_at(reply_deadline(limits_, Clock::now()));
          std::size_t sent = 0;
          std::tie(ec, sent) = co_await stream_.async_write_some(rest, kConnectionWait);
          rest += sent;
          if (rest.size() > 0) lease_->reply_written(Clock::now());
        }
      }
    }
    if (ec) co_return Ending::abort;
    if (reset_on_close) set_reset_on_close(stream_, false);
    response_.reset();
    co_return keep_alive_ ? kGoOn : Step(Ending::linger);
  }

  // Keep-alive: the next request is already in the buffer (pipelined), or
  // its first byte comes within idle_timeout.
  asio::awaitable<Step, LoopExecutor> wait_for_next_request() {
    if (buffer_.size() > 0) co_return kGoOn;
    if (!lease_->idle(Clock::now())) co_return Ending::plain;
    stream_.expires_after(limits_.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), kConnectionWait);
    if (ec) co_return Ending::plain;
    buffer_.commit(n);
    co_return kGoOn;
  }

  asio::awaitable<void, LoopExecutor> close(Ending ending) {
    switch (ending) {
      case Ending::linger:
        if (lease_->lingering(Clock::now())) co_await linger();
        break;
      case Ending::plain:
        break;
      case Ending::abort:
        set_reset_on_close(stream_, true);
        break;
    }
    stream_.close();
  }

  // After its last reply the client may still be sending; reading (and
  // dropping) for a little while lets it see the reply instead of a reset.
  asio::awaitable<void, LoopExecutor> linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch{};
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kConnectionWait);
      if (ec) break;
      dropped += n;
    }
  }

  // Shared so that giving way can cancel a wait from another thread.
  std::shared_ptr<Stream> stream_holder_;
  Stream& stream_;
  const std::shared_ptr<const Router> router_;
  const HttpLimits limits_;
  const std::unique_ptr<ConnectionLease> lease_;  // held until the connection ends
  const std::string client_;
  beast::flat_buffer buffer_;
  std::string wire_;  // the reply's bytes, reused
  std::optional<RequestParser> parser_;
  std::optional<HttpResponse> response_;  // the current request's reply, or its refusal
  bool keep_alive_ = false;
  bool first_request_ = true;
};

}  // namespace

asio::awaitable<void, LoopExecutor> serve_connection(LoopSocket socket, asio::ip::address client,
                                                     std::shared_ptr<const Router> router, HttpLimits limits,
                                                     std::unique_ptr<ConnectionLease> lease) {
  HttpConnection connection(std::move(socket), client, std::move(router), limits, std::move(lease));
  co_await connection.run();
}

}  // namespace kavri::net
