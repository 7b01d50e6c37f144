#include "signaling_server.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>

#include "logging.h"

namespace kavri::daemon {

namespace {

// Each loop's own: its event set, wake-up and timer descriptors, its copy of
// the listening socket and the accepted connection it may hold.
constexpr std::uint64_t kDescriptorsPerLoop = 5;
constexpr std::uint64_t kFixedReserve = 256;
// Never fewer, however low the limit: a server that serves nothing helps no
// one.
constexpr std::uint64_t kLeastBudget = 8;
// One address may hold this fraction of the served connections, at most.
constexpr std::size_t kSharesPerAddress = 8;

}  // namespace

kavri::net::HttpLimits fit_to_open_files(kavri::net::HttpLimits limits, std::uint64_t open_files, unsigned loops) {
  const std::uint64_t reserve = open_files / 4 + kFixedReserve + kDescriptorsPerLoop * loops;
  const std::uint64_t budget = std::max(open_files > reserve ? open_files - reserve : 0, kLeastBudget);
  const std::uint64_t served = limits.max_connections;
  const std::uint64_t waiting = limits.max_waiting_connections;
  if (served + waiting <= budget) return limits;
  // Either side keeps what it asked for when that is within half the budget,
  // and then leaves the rest to the other.
  const std::uint64_t fitted_served = std::min(served, std::max(budget / 2, budget - std::min(waiting, budget)));
  limits.max_connections = fitted_served;
  limits.max_waiting_connections = std::min(waiting, budget - fitted_served);
  limits.max_connections_per_address = std::min<std::size_t>(
      limits.max_connections_per_address, std::max<std::size_t>(limits.max_connections / kSharesPerAddress, 1));
  return limits;
}

std::unique_ptr<SignalingServer> SignalingServer::start(const boost::asio::ip::tcp::endpoint& endpoint,
                                                        std::shared_ptr<const kavri::net::Router> router,
                                                        kavri::net::HttpLimits limits, unsigned loops) {
  auto log = logging::logger("kavri_daemon");
  log->info("WHIP signaling HTTP server listening on http://{}", kavri::net::format_endpoint(endpoint));
  std::unique_ptr<SignalingServer> server(new SignalingServer);
  loops = std::max(1u, loops);
  std::vector<boost::asio::io_context*> contexts;
  for (unsigned i = 0; i < loops; ++i) {
    // One thread per loop: the loop needs no locking of its own.
    server->loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    contexts.push_back(server->loops_.back().get());
  }
  auto listener = kavri::net::bind_http_listener(contexts.front()->get_executor(), endpoint);
  Result<void> serving = listener ? kavri::net::serve_http_on_loops(std::move(listener.value()), contexts,
                                                                     std::move(router), limits)
                                  : Result<void>(listener.error());
  if (!serving) {
    log->warn("WHIP signaling HTTP server stopped: {}", serving.error().message());
    server->loops_.clear();
    return server;
  }
  for (auto& loop : server->loops_) {
    server->threads_.emplace_back([loop = loop.get()] {
      auto work = boost::asio::make_work_guard(*loop);
      loop->run();
    });
  }
  return server;
}

SignalingServer::~SignalingServer() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  // The loops (and with them every connection's task) go only now, once no
  // thread runs any of them.
  loops_.clear();
}

}  // namespace kavri::daemon
