/*
 * Serialises an advertisement to compact JSON once, then sends it to a UDP destination every
 * announce period from a coroutine. MdnsAdvertiser::start builds the payload, spawns announce
 * detached on the given executor and logs its start line. The coroutine owns its payload and
 * socket, and loops on send and wait until its context stops running it.
 */
#include "mdns.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "close_on_exec.h"
#include "logging.h"

namespace kavri::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* kLogTarget = "kavri_net::mdns";

asio::awaitable<void> announce(std::string payload, udp::endpoint destination) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(udp::v4(), error);
  // Each step runs only while error is still clear, so the single check below covers open,
  // close-on-exec and bind.
  if (!error) set_close_on_exec(socket.native_handle());
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) {
    logging::logger(kLogTarget)->warn("Failed to bind mDNS advertiser UDP socket");
    co_return;
  }
  socket.set_option(asio::socket_base::broadcast(true), error);  // refused: sending goes on regardless

  asio::steady_timer timer(executor);
  for (;;) {
    // No route or a downed network only loses this one datagram.
    co_await socket.async_send_to(asio::buffer(payload), destination, asio::redirect_error(asio::use_awaitable, error));
    timer.expires_after(kAnnouncePeriod);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  }
}

}  // namespace

Result<std::string> advertisement_payload(const KavriAdvertisement& a) {
  // ordered_json keeps insertion order, so the keys follow the struct's member order.
  nlohmann::ordered_json json = {
      {"name", a.name}, {"hostname", a.hostname},       {"ip", a.ip},
      {"port", a.port}, {"fingerprint", a.fingerprint}, {"version", a.version},
  };
  try {
    // dump throws a type_error for text that is not valid UTF-8. That exception becomes the error
    // result.
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

udp::endpoint default_announce_destination() {
  return udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5354);
}

MdnsAdvertiser::MdnsAdvertiser(KavriAdvertisement advertisement) : advertisement_(std::move(advertisement)) {}

Result<void> MdnsAdvertiser::start(asio::any_io_executor executor, udp::endpoint destination) {
  auto payload = advertisement_payload(advertisement_);
  if (!payload) return payload.error();
  // asio::detached discards the task's completion, so nothing waits on or observes the coroutine
  // after this point.
  asio::co_spawn(executor, announce(std::move(*payload), destination), asio::detached);
  logging::logger(kLogTarget)->info("mDNS service '{}' broadcasting on _kavri._udp.local", advertisement_.name);
  return {};
}

}  // namespace kavri::net
