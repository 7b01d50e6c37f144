// The signaling HTTP/1.1 server: one event loop per thread, each accepting
// on a duplicate of one listening socket and serving the connections it
// accepted (http_connection.h), with a connection table shared by all of
// them (connection_table.h).
//
// Limits (HttpLimits) protect the server from its clients: a client that sends
// garbage, stalls, reads slowly or vanishes mid-request costs at most its own
// connection.
// - header block larger than `header_limit`: 431, empty body, connection closed;
// - body larger than `body_limit` (announced or sent): 413 "Failed to buffer
//   the request body: " + detail, connection closed. A body is held in memory
//   until it is whole, so the bodies still arriving cost at most
//   `max_connections` x `body_limit` in all;
// - a request line or header that does not parse, or transfer codings other
//   than exactly "chunked" (one coding, in one field): 400, empty body,
//   connection closed; nothing after that header is taken for a request;
// - no complete header within `header_timeout` of the connection's start (or of
//   the first byte of a later request), a body that falls behind
//   `body_min_rate` bytes a second (counted from the end of its header, after
//   `body_rate_grace`) or is not whole within `body_timeout`, no next request
//   within `idle_timeout`, or a reply of which nothing more is taken for
//   `write_timeout` (counted from its start and from each write that made
//   progress): the connection is closed without a reply; one whose reply is
//   stuck is reset, so the kernel drops what the client did not take;
// - a connection's replies wait unsent in the kernel only up to about
//   `unsent_reply_limit` bytes (TCP_NOTSENT_LOWAT): past that the next write
//   waits, and is timed as above, so a client that pipelines requests and
//   does not read has at most a few answered ahead of its reading;
// - at most `max_connections` connections are served at once (a total over
//   all of a server's loops); further ones wait in the listen backlog (each
//   accepting loop holds at most one of them accepted but unread) until a
//   slot frees. When every slot is taken, one connection is closed without a
//   reply to admit the next: one of the address that holds the most slots,
//   the one of those that has made the least progress (the order is
//   ConnectionTable's). A connection whose whole request is already in
//   hand is being served and never gives way; nor does one being answered;
// - at most `max_connections_per_address` of them for one client address: a
//   client's further connections are accepted but not read until its
//   address may take a slot, and then served in the order they came, across
//   addresses (at most `max_waiting_connections` of all addresses wait so; a
//   new one beyond that is closed at once), so that one client cannot take
//   every slot.
// Every reply that ends the connection (an error reply, "Connection: close",
// HTTP/1.0) is followed by a linger of at most 2 s in which what the client
// still sends is read and dropped, so that it sees the reply rather than a
// reset; a lingering connection is the first to give way when every slot is
// taken (its client has had its answer).
// So the connections cost at most `max_connections` +
// `max_waiting_connections` descriptors, plus one per loop. When accepting
// fails for want of descriptors (the process's or the system's), the loop
// retries every 50 ms, leaving new connections in the backlog, and logs one
// warning (target kavri_net::http) per episode: failures less than a minute
// apart.
// "Expect: 100-continue" is answered before the body is read.
// A request's steps are told to the shared connection table by atomic
// updates of the connection's own record: the server's own bookkeeping of a
// request takes no lock (the table's is taken when a connection starts, ends
// or is chosen to give way); the router's handlers take whatever locks their
// own contracts name.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "http_limits.h"
#include "router.h"

namespace kavri::net {

// "a.b.c.d:port", or "[v6]:port".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// An acceptor bound to `endpoint` and listening (address reuse on), or the
// operating system's reason it could not be.
Result<boost::asio::ip::tcp::acceptor> bind_http_listener(const boost::asio::any_io_executor& executor,
                                                          const boost::asio::ip::tcp::endpoint& endpoint);

// A running server: its loops, each run by a thread of its own, serving one
// listening socket.
class HttpServer {
 public:
  // Binds `endpoint` (as bind_http_listener does) and serves `router` on it
  // from `loops` event loops (at least one), each run by a thread of its own
  // that accepts on a duplicate of the one listening socket (so no other
  // socket can join the port) and runs the connections it accepted. The
  // limits are totals over all the loops. Fails, with nothing started and the
  // port left free, when the socket cannot be bound or duplicated.
  static Result<std::unique_ptr<HttpServer>> start(const boost::asio::ip::tcp::endpoint& endpoint,
                                                   std::shared_ptr<const Router> router, HttpLimits limits = {},
                                                   unsigned loops = 1);

  // Stops every loop and joins its thread; open connections are dropped.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound endpoint (its port when port 0 was asked).
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  HttpServer() = default;

  boost::asio::ip::tcp::endpoint endpoint_;
  // Each loop is run by the thread of the same index.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace kavri::net
