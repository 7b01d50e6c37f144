#include "signaling_server.h"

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
  auto serving = kavri::net::HttpServer::start(endpoint, std::move(router), limits, loops);
  if (!serving) {
    log->warn("WHIP signaling HTTP server stopped: {}", serving.error().message());
    return server;
  }
  server->server_ = std::move(serving.value());
  return server;
}

SignalingServer::~SignalingServer() = default;

}  // namespace kavri::daemon
