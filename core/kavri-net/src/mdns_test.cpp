#include "mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "announcement_listener.h"
#include "log_capture.h"
#include "private_network.h"

namespace kavri::net {
namespace {

using std::chrono::steady_clock;

// Runs an io_context on its own thread for the life of the object.
struct Runtime {
  boost::asio::io_context context;
  std::thread thread;
  void run() {
    thread = std::thread([this] { context.run(); });
  }
  ~Runtime() {
    context.stop();
    if (thread.joinable()) thread.join();
  }
};

KavriAdvertisement quoted_host() {
  return {"Kavri on my \"desk\"", "my \"desk\"", "127.0.0.1", 8443, "SHA256:0123456789AB...", "0.1.0"};
}

class MdnsAdvertiserTest : public ::testing::Test {
 protected:
  // A namespace of this suite's own, as its cases remove the multicast route
  // and narrow the ephemeral port range.
  static void SetUpTestSuite() { network_failure_ = new std::string(kavri::testing::enter_private_network()); }
  static void TearDownTestSuite() { delete network_failure_; }
  void SetUp() override {
    if (!network_failure_->empty()) GTEST_SKIP() << "no private network namespace: " << *network_failure_;
  }
  static std::string* network_failure_;
};
std::string* MdnsAdvertiserTest::network_failure_ = nullptr;

TEST_F(MdnsAdvertiserTest, AnnouncesTheSameJsonEveryPeriod) {
  testing::AnnouncementListener listener;
  ASSERT_TRUE(listener.ok());
  kavri::testing::LogCapture log("kavri_net::mdns", "%l %v");
  Runtime runtime;
  MdnsAdvertiser advertiser(quoted_host());
  ASSERT_TRUE(advertiser.start(runtime.context.get_executor()).ok());
  runtime.run();

  std::uint16_t source_port = 0;
  const auto first = listener.receive(&source_port);
  const auto first_at = steady_clock::now();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            R"({"name":"Kavri on my \"desk\"","hostname":"my \"desk\"","ip":"127.0.0.1","port":8443,)"
            R"("fingerprint":"SHA256:0123456789AB...","version":"0.1.0"})");
  EXPECT_NE(source_port, 0);
  EXPECT_NE(source_port, 5354);

  const auto second = listener.receive();
  const auto gap = steady_clock::now() - first_at;
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_GT(gap, std::chrono::seconds(2)) << "datagrams must be spaced by the period, not flooded";

  // Without a route the next send fails; the task goes on silently and
  // the announcement resumes once the route is back.
  ASSERT_TRUE(kavri::testing::route_multicast_to_loopback(false));
  std::this_thread::sleep_for(kAnnouncePeriod + std::chrono::milliseconds(500));
  ASSERT_TRUE(kavri::testing::route_multicast_to_loopback(true));
  EXPECT_EQ(listener.receive(), first);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("info mDNS service 'Kavri on my \"desk\"' broadcasting on _kavri._udp.local"));
}

TEST_F(MdnsAdvertiserTest, BindFailureIsLoggedAfterTheStartLine) {
  // One ephemeral port in this namespace, already taken: binding to port 0 fails.
  const char* range = "/proc/sys/net/ipv4/ip_local_port_range";
  ASSERT_TRUE(std::ofstream(range) << "40000 40000" << std::flush);
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in taken{};
  taken.sin_family = AF_INET;
  taken.sin_port = htons(40000);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);

  testing::AnnouncementListener listener;
  kavri::testing::LogCapture log("kavri_net::mdns", "%l %v");
  Runtime runtime;
  MdnsAdvertiser advertiser(quoted_host());
  ASSERT_TRUE(advertiser.start(runtime.context.get_executor()).ok());
  runtime.context.run();  // the task ends by itself once its bind has failed
  ::close(holder);
  std::ofstream(range) << "32768 60999";
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("info mDNS service 'Kavri on my \"desk\"' broadcasting on _kavri._udp.local",
                                     "warning Failed to bind mDNS advertiser UDP socket"));
}

TEST(MdnsAdvertiserPayload, TextThatIsNotUtf8StartsNothing) {
  kavri::testing::LogCapture log("kavri_net::mdns", "%l %v");
  boost::asio::io_context context;
  KavriAdvertisement bad = quoted_host();
  bad.hostname = "\xff";
  MdnsAdvertiser advertiser(bad);
  EXPECT_FALSE(advertiser.start(context.get_executor()).ok());
  EXPECT_EQ(context.poll(), 0u);  // no task was spawned
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kavri::net
