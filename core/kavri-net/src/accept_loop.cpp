#include "accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include <unistd.h>

#include "close_on_exec.h"
#include "logging.h"

namespace kavri::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kAcceptWait = asio::as_tuple(asio::use_awaitable_t<LoopExecutor>{});
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr std::chrono::milliseconds kCapacityPoll{5};
constexpr std::chrono::minutes kShortageEpisodeGap{1};

// An accepted socket until the table serves it (on the socket's own loop) or
// drops it.
class PendingSocket final : public PendingConnection {
 public:
  PendingSocket(LoopSocket socket, const asio::ip::address& client, std::shared_ptr<const Router> router,
                const HttpLimits& limits)
      : socket_(std::move(socket)), client_(client), router_(std::move(router)), limits_(limits) {}
  void serve(std::unique_ptr<ConnectionLease> lease) override {
    const auto executor = socket_.get_executor();
    asio::co_spawn(executor,
                   serve_connection(std::move(socket_), client_, std::move(router_), limits_, std::move(lease)),
                   asio::detached);
  }

 private:
  LoopSocket socket_;
  asio::ip::address client_;
  std::shared_ptr<const Router> router_;
  HttpLimits limits_;
};

// Closes the duplicate when its accept task ends, however it ends.
struct DuplicateCloser {
  LoopAcceptor& acceptor;
  ~DuplicateCloser() { close_duplicate(acceptor); }
};

}  // namespace

bool DescriptorShortage::begins(Clock::time_point now) {
  const Ticks at = now.time_since_epoch().count();
  const Ticks last = last_.exchange(at, std::memory_order_relaxed);
  return last == kNone || at - last >= std::chrono::duration_cast<Clock::duration>(kShortageEpisodeGap).count();
}

void close_duplicate(LoopAcceptor& acceptor) {
  boost::system::error_code ec;
  if (!acceptor.is_open()) return;
  const auto fd = acceptor.release(ec);
  if (!ec) ::close(fd);
}

asio::awaitable<void, LoopExecutor> accept_connections(LoopAcceptor acceptor, std::shared_ptr<ConnectionTable> table,
                                                       std::shared_ptr<const Router> router, HttpLimits limits,
                                                       std::shared_ptr<DescriptorShortage> shortage) {
  DuplicateCloser closer{acceptor};
  auto log = logging::logger("kavri_net::http");
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor> pause(acceptor.get_executor());
  for (;;) {
    LoopSocket socket(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, kAcceptWait);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection that died before it was taken:
      // wait a moment and keep serving.
      const bool no_descriptors = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
      if (!no_descriptors) {
        log->debug("accept failed: {}", ec.message());
      } else if (shortage->begins(Clock::now())) {
        log->warn("Cannot accept connections: {}; new ones wait until descriptors free up", ec.message());
      }
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kAcceptWait);
      continue;
    }
    set_close_on_exec(socket.native_handle());
    // Replies go out whole; never hold their last segment back for an ACK.
    socket.set_option(tcp::no_delay(true), ec);
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    // The slot is taken before the next accept, so the cap holds exactly.
    std::unique_ptr<PendingConnection> held =
        std::make_unique<PendingSocket>(std::move(socket), peer.address(), router, limits);
    for (held = table->admit(peer.address(), std::move(held)); held;
         held = table->admit(peer.address(), std::move(held))) {
      table->make_room(Clock::now());
      pause.expires_after(kCapacityPoll);
      co_await pause.async_wait(kAcceptWait);
    }
  }
}

}  // namespace kavri::net
