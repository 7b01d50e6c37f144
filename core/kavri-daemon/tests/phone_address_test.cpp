// The address the real daemon tells phones, in this test's own network
// namespace with or without a LAN that has a default route (nothing stands
// behind it): the pairing link, the LAN announcement and the log all carry it.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "announcement_listener.h"
#include "daemon_launcher.h"
#include "test_lan.h"

namespace kavri::daemon {
namespace {

struct ToldAddressCase {
  const char* what;
  bool with_lan;
  std::vector<std::string> args;
  std::string told;
};

// The pairing link of a fresh offer, or empty when the call failed.
std::string offered_pairing_link(testing::RunningDaemon& d) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  kavri::PairingInfo offer;
  const grpc::Status called = d.client->StartPairing(&context, kavri::StartPairingRequest(), &offer);
  EXPECT_TRUE(called.ok()) << called.error_message();
  return offer.qr_payload();
}

TEST(DaemonToldAddress, PairingLinkAnnouncementAndLogCarryIt) {
  const std::vector<ToldAddressCase> cases = {
      {"no --bind-ip: the address of the route to the internet", true, {}, "192.0.2.20"},
      {"--bind-ip stands as given beside a route", true, {"--bind-ip", "198.51.100.7"}, "198.51.100.7"},
      {"--bind-ip 127.0.0.1 stands as given beside a route", true, {"--bind-ip", "127.0.0.1"}, "127.0.0.1"},
      {"no --bind-ip and no route: loopback", false, {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<kavri::testing::TestLan> lan;
    if (c.with_lan) {
      lan.emplace("kavri-lan1", "192.0.2.20/24", "192.0.2.1");
      ASSERT_EQ(lan->failure(), "");
    }
    net::testing::AnnouncementListener announcements;
    ASSERT_TRUE(announcements.ok());
    testing::DaemonLaunch launch;
    launch.extra_args = c.args;
    auto d = testing::start_daemon(launch);
    ASSERT_TRUE(d.client);
    const std::string port = std::to_string(d.whip_port);

    const std::string link = offered_pairing_link(d);
    EXPECT_EQ(link.rfind("kavri://pair?ip=" + c.told + "&port=" + port + "&", 0), 0u) << link;
    const auto announced = announcements.receive();
    ASSERT_TRUE(announced);
    EXPECT_NE(announced->find(R"("ip":")" + c.told + R"(","port":)" + port + ","), std::string::npos) << *announced;
    EXPECT_NE(d.process->stdout_text().find(
                  " INFO kavri_daemon: Pairing links and the LAN announcement tell phones the address " + c.told + "\n"),
              std::string::npos)
        << d.process->stdout_text();
  }
}

}  // namespace
}  // namespace kavri::daemon
