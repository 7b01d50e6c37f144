/*
 * Starts the signaling server. It binds one listening socket on the first loop, releases its
 * descriptor and gives each loop an acceptor on its own copy. It then spawns one accept task per
 * loop, all sharing one connection table and one descriptor-shortage record, and runs each loop on
 * a thread of its own. A failure before any thread starts closes every copy already assigned, so
 * the port is freed. Destruction stops the loops and joins the threads, and only then destroys the
 * loops with their connection tasks.
 */
#include "http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "accept_loop.h"
#include "close_on_exec.h"
#include "connection_table.h"

namespace kavri::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // IPv6 addresses are bracketed so that the port's colon stays apart from the address's own
  // colons, as in "[::1]:8080".
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

Result<tcp::acceptor> bind_http_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    set_close_on_exec(acceptor.native_handle());
    // Address reuse lets a restarted server bind the port while connections of an earlier one
    // linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("failed to listen on " + format_endpoint(endpoint) + ": " + ec.message());
  return acceptor;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const tcp::endpoint& endpoint,
                                                      std::shared_ptr<const Router> router, HttpLimits limits,
                                                      unsigned loops) {
  std::unique_ptr<HttpServer> server(new HttpServer);
  loops = std::max(1u, loops);
  for (unsigned i = 0; i < loops; ++i) {
    // One thread per loop: the loop needs no locking of its own.
    server->loops_.push_back(std::make_unique<asio::io_context>(1));
  }
  auto listener = bind_http_listener(server->loops_.front()->get_executor(), endpoint);
  if (!listener) return listener.error();
  boost::system::error_code ec;
  server->endpoint_ = listener->local_endpoint(ec);
  if (ec) return Error("listening socket unusable: " + ec.message());
  // Taken out of the listener's own loop first (release, unlike close, does
  // that), then duplicated once per loop.
  const int fd = listener->release(ec);
  if (ec) return Error("listening socket unusable: " + ec.message());
  std::vector<LoopAcceptor> acceptors;
  acceptors.reserve(loops);
  for (unsigned i = 0; i < loops; ++i) {
    // Loop 0 takes the released descriptor itself; every other loop gets a duplicate marked
    // close-on-exec.
    const int copy = i == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      const int error = errno;
      // acceptors[0] owns the original descriptor, so closing every assigned acceptor also frees
      // the port.
      for (auto& acceptor : acceptors) close_duplicate(acceptor);
      return Error("failed to duplicate the listening socket: " + std::system_category().message(error));
    }
    acceptors.emplace_back(*server->loops_[i]);
    acceptors.back().assign(server->endpoint_.protocol(), copy, ec);
    if (ec) {
      ::close(copy);
      acceptors.pop_back();
      for (auto& acceptor : acceptors) close_duplicate(acceptor);
      return Error("failed to serve the listening socket: " + ec.message());
    }
  }

  auto table = std::make_shared<ConnectionTable>(limits.max_connections, limits.max_connections_per_address,
                                                 limits.max_waiting_connections);
  auto shortage = std::make_shared<DescriptorShortage>();
  for (auto& acceptor : acceptors) {
    auto executor = acceptor.get_executor();
    asio::co_spawn(executor, accept_connections(std::move(acceptor), table, router, limits, shortage),
                   asio::detached);
  }
  for (auto& loop : server->loops_) {
    server->threads_.emplace_back([loop = loop.get()] {
      // The work guard keeps run() from returning while the loop has nothing queued, as before its
      // first connection; only stop() ends the run.
      auto work = asio::make_work_guard(*loop);
      loop->run();
    });
  }
  return server;
}

HttpServer::~HttpServer() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  // The loops (and with them every connection's task) go only now, once no
  // thread runs any of them.
  loops_.clear();
}

}  // namespace kavri::net
