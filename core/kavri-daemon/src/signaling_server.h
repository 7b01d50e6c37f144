// The daemon's signaling HTTP server: the listening socket on the signaling
// port, served by one event loop per core, each run by a thread of its own
// (so a connection's requests never wait for another thread's locks).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "http_server.h"
#include "router.h"

namespace kavri::daemon {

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
