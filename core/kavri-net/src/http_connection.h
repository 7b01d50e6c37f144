// One served connection of the signaling server: its requests read, answered
// by the router and replied to in turn, with keep-alive, under the limits of
// http_server.h. A request goes through named steps, each with its own limit:
// read the header (header_timeout), read the body (body_deadline: the minimum
// rate and body_timeout), answer (the router's call, or the refusal a failed
// read earned), write the reply (reply_deadline from its latest progress),
// then wait for the next request (idle_timeout) or close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "connection_table.h"
#include "http_limits.h"
#include "router.h"

namespace kavri::net {

using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

// Serves `socket` (from `client`, the peer's address the router is told)
// until the connection ends, holding `lease` (its slot) until then and
// telling it each step. Runs on the socket's loop, which one thread
// runs. A connection chosen to give way ends without reading on or replying.
// A reply that ends the connection (an error reply, "Connection: close",
// HTTP/1.0, a handler that threw) is followed by a linger of at most 2 s or
// 4 MiB read and dropped, so that a client still sending sees the reply
// rather than a reset. A handler that throws is answered 500 with the
// cross-origin headers, and logged (target kavri_net::http).
boost::asio::awaitable<void, LoopExecutor> serve_connection(LoopSocket socket, boost::asio::ip::address client,
                                                            std::shared_ptr<const Router> router, HttpLimits limits,
                                                            std::unique_ptr<ConnectionLease> lease);

}  // namespace kavri::net
