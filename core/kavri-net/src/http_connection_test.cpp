#include "http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "wait_until.h"

namespace kavri::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Keeps the lease of the one connection the table serves.
class LeaseTaker final : public PendingConnection {
 public:
  explicit LeaseTaker(std::unique_ptr<ConnectionLease>& lease) : lease_(lease) {}
  void serve(std::unique_ptr<ConnectionLease> lease) override { lease_ = std::move(lease); }

 private:
  std::unique_ptr<ConnectionLease>& lease_;
};

// A client that does not read holds up the interim reply ("100 Continue")
// to its request, as it would hold up a reply: the connection is then
// waiting, and gives way when room is asked for. Its send queue is filled
// before the request comes, so that the interim reply is the write that
// waits; the request is in hand at once, so the connection never waits for
// its header.
TEST(HttpConnection, AConnectionWhoseInterimReplyWaitsForTheClientMayGiveWay) {
  asio::io_context loop;
  tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(loop, tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  LoopSocket served(loop.get_executor());
  acceptor.accept(served);

  // Through a copy of the descriptor, which shares the socket's send queue.
  const int filler = ::dup(served.native_handle());
  ASSERT_GE(filler, 0);
  ::fcntl(filler, F_SETFL, ::fcntl(filler, F_GETFL) | O_NONBLOCK);
  const std::string junk(64 * 1024, 'j');
  while (::write(filler, junk.data(), junk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ::close(filler);
  const std::string_view request = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  asio::write(client, asio::buffer(request));
  pollfd arrived{served.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);

  auto table = std::make_shared<ConnectionTable>(1, 1, 0);
  std::unique_ptr<ConnectionLease> lease;
  ASSERT_EQ(table->admit(asio::ip::make_address("127.0.0.1"), std::make_unique<LeaseTaker>(lease)), nullptr);
  ASSERT_NE(lease, nullptr);
  Router router;
  router.add(http::verb::post, "/echo", [](const HttpRequest& r, const PathParams&) {
    return make_response(http::status::ok, std::to_string(r.body().size()));
  });
  HttpLimits limits;
  limits.write_timeout = 60s;  // the interim reply waits for the one that asks for room, not for its time-out
  asio::co_spawn(loop,
                 serve_connection(std::move(served), asio::ip::make_address("127.0.0.1"),
                                  std::make_shared<const Router>(std::move(router)), limits, std::move(lease)),
                 asio::detached);
  std::thread runner([&] { loop.run(); });

  EXPECT_TRUE(kavri::testing::wait_until([&] { return table->make_room(std::chrono::steady_clock::now()); }, 10s));
  // Once it has ended, its slot is free.
  std::unique_ptr<ConnectionLease> next;
  std::unique_ptr<PendingConnection> asking = std::make_unique<LeaseTaker>(next);
  EXPECT_TRUE(kavri::testing::wait_until(
      [&] { return (asking = table->admit(asio::ip::make_address("127.0.0.2"), std::move(asking))) == nullptr; },
      10s));
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace kavri::net
