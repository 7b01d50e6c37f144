// The daemon's signaling HTTP server: the listening socket on the signaling
// port, served by one event loop per core, each run by a thread of its own
// (so a connection's requests never wait for another thread's locks).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "http_server.h"
#include "router.h"

namespace kavri::daemon {

// `limits` with its connection totals made to fit a process allowed
// `open_files` descriptors when the server runs `loops` loops: its
// connections (served and waiting) and the loops' own descriptors stay within
// the limit less a reserve of a quarter of it and 256 more, for the control
// service, the media sockets, files and child processes. Where the totals
// must shrink, half of what is left goes to served connections (at most
// `limits.max_connections`), half to waiting ones, and one address may hold a
// quarter of the slots (at most `limits.max_connections_per_address`).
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

  // Stops every loop and joins its thread; open connections are dropped.
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

 private:
  SignalingServer() = default;

  // Each loop is run by the thread of the same index.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace kavri::daemon
