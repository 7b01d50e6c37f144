// The daemon's signaling HTTP server: the listening socket on the signaling
// port, served by one event loop per core, each run by a thread of its own.
// A connection's bookkeeping in the server takes no lock per request (its
// phase is an atomic of its own; the shared connection table's lock is taken
// when a connection starts, ends or must give way); the routes' handlers take
// the locks their own contracts name (session registry, pairing manager,
// application state).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <thread>

#include "http_server.h"
#include "router.h"

namespace kavri::daemon {

// `limits` with its connection totals made to fit a process allowed
// `open_files` descriptors when the server runs `loops` loops: its
// connections (served and waiting) and the loops' own descriptors stay within
// the limit less a reserve of a quarter of it and 256 more, for the control
// service, the media sockets, files and child processes; except that,
// however low the limit, 8 descriptors are left to connections (a server
// that serves nothing helps no one). It only ever lowers what it is given:
// when the totals must shrink, served and waiting connections each keep what
// they asked for where that is within half of the budget, and leave the rest
// to the other (half each when both ask for more); one address may then hold
// an eighth of the served connections (at least one, at most
// `limits.max_connections_per_address`). Other limits are left as given.
kavri::net::HttpLimits fit_to_open_files(kavri::net::HttpLimits limits, std::uint64_t open_files, unsigned loops);

class SignalingServer {
 public:
  // Logs "WHIP signaling HTTP server listening on http://{}" (target
  // kavri_daemon), then binds `endpoint` and serves `router` on `loops`
  // threads (at least one). A failed bind (or any failure to start serving)
  // is logged as the warning "WHIP signaling HTTP server stopped: {reason}"
  // and leaves a server that serves nothing: the rest of the daemon runs on.
  static std::unique_ptr<SignalingServer> start(const boost::asio::ip::tcp::endpoint& endpoint,
                                                std::shared_ptr<const kavri::net::Router> router,
                                                kavri::net::HttpLimits limits = {},
                                                unsigned loops = std::thread::hardware_concurrency());

  // Stops serving; open connections are dropped.
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

 private:
  SignalingServer() = default;

  std::unique_ptr<kavri::net::HttpServer> server_;  // none when it could not start
};

}  // namespace kavri::daemon
