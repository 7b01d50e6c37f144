// Media datagrams count as the active session's heartbeat: a phone that
// streams but never PATCHes stays connected. Uses the fixed ingest ports.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <thread>

#include "daemon_launcher.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;

using testing::get_status;

bool status_becomes(testing::RunningDaemon& d, std::chrono::milliseconds within, int state) {
  return testing::wait_until([&] { return get_status(d).state() == state; }, within, 50ms);
}

TEST(SignalingMediaTest, MediaKeepsTheActiveSessionConnectedAndRevivesIt) {
  auto daemon = testing::start_daemon();
  ASSERT_TRUE(daemon.client);
  const testing::Finished posted =
      testing::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                    "Content-Type: application/sdp", "--data-binary", "v=0",
                    "http://127.0.0.1:" + std::to_string(daemon.whip_port) + "/whip/session"});
  ASSERT_EQ(posted.out, "201") << posted.err;

  boost::asio::io_context context;
  boost::asio::ip::udp::socket socket(context, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint video(boost::asio::ip::make_address("127.0.0.1"), 8445);
  const std::array<std::uint8_t, 12> datagram{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto send_media = [&] { socket.send_to(boost::asio::buffer(datagram), video); };

  // 4 s of media every 300 ms, no PATCH: connected throughout.
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    send_media();
    EXPECT_EQ(get_status(daemon).state(), kavri::StateConnected);
    std::this_thread::sleep_for(300ms);
  }
  // Silence: reconnecting; media again: connected with "Streaming live".
  EXPECT_TRUE(status_becomes(daemon, 3s, kavri::StateReconnecting));
  send_media();
  EXPECT_TRUE(status_becomes(daemon, 2s, kavri::StateConnected));
  EXPECT_EQ(get_status(daemon).message(), "Streaming live");
}

}  // namespace
}  // namespace kavri::daemon
