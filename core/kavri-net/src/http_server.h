// The signaling HTTP/1.1 server: accept loops and one coroutine per connection
// that reads a request, lets the router answer and writes the reply, with
// keep-alive.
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
//   reply to admit the next: the keep-alive connection idle the longest
//   between requests; else, of those waiting for a complete request header
//   (counted as for `header_timeout`; a silent connection is one such) and
//   those whose reply is being taken, the one that has waited the longest
//   since its start or its reply's latest progress; else the connection
//   reading a body whose latest bytes came the longest ago. Idle ones go
//   first: their clients have had their answers and reconnect, while a
//   connection still reading may carry a request on its way. Connections
//   being answered (the router's call) or lingering after an error reply
//   (at most 2 s) never give way. One is closed at a time, and the slot it
//   frees is left to the connection that asked for it;
// - at most `max_connections_per_address` of them for one client address: a
//   client's further connections are accepted but not read until one of its
//   own ends, and then served in the order they came (at most
//   `max_waiting_connections` of all addresses wait so; a new one beyond that
//   is closed at once), so that one client cannot take every slot. A
//   connection closed to admit another leaves its address's waiting ones to
//   later slots: each freed by an address that has none waiting of its own.
// So the connections cost at most `max_connections` +
// `max_waiting_connections` descriptors, plus one per accepting loop. When
// accepting fails for want of descriptors (the process's or the system's),
// the loop retries every 50 ms, leaving new connections in the backlog, and
// logs one warning (target kavri_net::http) per episode: failures less than a
// minute apart.
// "Expect: 100-continue" is answered before the body is read.
// A request's phases are told to the shared connection table by atomic
// updates of the connection's own record: the server's own bookkeeping of a
// request takes no lock (the table's is taken when a connection starts, ends
// or is chosen to give way); the router's handlers take whatever locks their
// own contracts name.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "router.h"

namespace kavri::net {

struct HttpLimits {
  // Ample for what the signaling routes carry: an SDP offer, a trickle-ICE
  // fragment, a pairing request.
  std::size_t body_limit = 64 * 1024;
  std::size_t header_limit = 64 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{15'000};
  std::size_t body_min_rate = 1024;  // bytes a second; 0: none
  std::chrono::milliseconds body_rate_grace{2'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{5'000};
  std::size_t unsent_reply_limit = 16 * 1024;  // 0: the kernel's own
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
  std::size_t max_waiting_connections = 2048;
};

// "a.b.c.d:port", or "[v6]:port".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// An acceptor bound to `endpoint` and listening (address reuse on), or the
// operating system's reason it could not be.
Result<boost::asio::ip::tcp::acceptor> bind_http_listener(const boost::asio::any_io_executor& executor,
                                                          const boost::asio::ip::tcp::endpoint& endpoint);

// Serves `router` on `acceptor` until the acceptor is closed. Connections run
// on strands of the acceptor's executor. Transient accept failures (too many
// open files, aborted handshakes) are waited out, never ending the loop.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                        HttpLimits limits = {});

// Serves `router` on the listening socket `listener` (from bind_http_listener)
// from every loop in `loops`: each loop accepts on a duplicate of that one
// socket (so no other socket can join the port) and runs the connections it
// accepted itself, without strands, so each loop must be run by exactly one
// thread. The limits are totals over all the loops. Starts one detached accept
// task per loop, which ends when its loop is stopped and destroyed; the loops
// must outlive every task started on them. Takes the socket; fails, with
// nothing started and the socket closed, when `loops` is empty or the socket
// cannot be duplicated.
Result<void> serve_http_on_loops(boost::asio::ip::tcp::acceptor listener,
                                 const std::vector<boost::asio::io_context*>& loops,
                                 std::shared_ptr<const Router> router, HttpLimits limits = {});

}  // namespace kavri::net
