// Media datagrams count as the active session's heartbeat: a phone that
// streams but never PATCHes stays connected. Uses the fixed ingest ports.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <thread>

#include "daemon_launcher.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;

kavri::DaemonStatus get_status(testing::RunningDaemon& d) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  kavri::DaemonStatus status;
  EXPECT_TRUE(d.client->GetStatus(&ctx, kavri::GetStatusRequest(), &status).ok());
  return status;
}

bool status_becomes(testing::RunningDaemon& d, std::chrono::milliseconds within, int state) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  do {
    if (get_status(d).state() == state) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(SignalingMediaTest, MediaKeepsTheActiveSessionConnectedAndRevivesIt) {
  auto daemon = testing::start_daemon();
  ASSERT_TRUE(daemon.client);
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/sdp' "
                              "--data-binary 'v=0' http://127.0.0.1:" +
                              std::to_string(daemon.whip_port) + "/whip/session";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[8] = {};
  ASSERT_GT(std::fread(code, 1, 3, pipe), 0u);
  ::pclose(pipe);
  ASSERT_STREQ(code, "201");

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
