#include "embedded_daemon.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "daemon_args.h"
#include "lan_address.h"
#include "run_daemon.h"
#include "worker_runtime.h"

namespace kavri::desktop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint16_t kControlPort = 50051;
// A connect on loopback answers at once unless a listener's backlog is full;
// then waiting longer would only delay the same outcome.
constexpr auto kProbeLimit = std::chrono::seconds(2);

// Whether something accepted a TCP connection on the control port within the
// limit. The connection is closed at once.
asio::awaitable<bool> control_port_answers() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, kProbeLimit);
  boost::system::error_code connect_error;
  boost::system::error_code timer_error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), kControlPort);
  auto outcome = co_await (socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_error)) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  const bool connected = outcome.index() == 0 && !connect_error;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return connected;
}

// Success when something answers on the control port; otherwise the core's
// failure.
asio::awaitable<Result<void>> probe_then_serve() {
  if (co_await control_port_answers()) co_return Result<void>{};
  daemon::DaemonArgs args;
  // What pairing links and the LAN announcement tell phones; the listeners
  // bind 0.0.0.0 whatever it is.
  args.bind_ip = net::lan_address();
  args.hostname = std::string(daemon::kDefaultHostname);
  args.whip_port = 8443;
  args.grpc_port = kControlPort;
  args.dev_simulate_connected = false;
  co_return co_await daemon::run_daemon(std::move(args));
}

void embedded_daemon_thread() {
  std::unique_ptr<daemon::WorkerRuntime> runtime;
  try {
    runtime = std::make_unique<daemon::WorkerRuntime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavri-desktop: embedded daemon thread panicked: failed building the runtime: %s\n",
                 e.what());
    return;
  }
  auto outcome = asio::co_spawn(runtime->io(), probe_then_serve(), asio::use_future);
  try {
    const Result<void> result = outcome.get();
    if (!result) std::fprintf(stderr, "Daemon startup error: %s\n", result.error().message().c_str());
  } catch (const std::exception& e) {
    // A broken invariant in the daemon core ends this thread, not the window.
    std::fprintf(stderr, "kavri-desktop: embedded daemon thread panicked: %s\n", e.what());
  }
}

}  // namespace

void start_embedded_daemon() {
  try {
    std::thread(embedded_daemon_thread).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavri-desktop: the embedded daemon thread could not start: %s\n", e.what());
  }
}

}  // namespace kavri::desktop
