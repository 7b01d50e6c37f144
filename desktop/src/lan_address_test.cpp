// The LAN address and the offline pairing offer that carries it, each in a
// network namespace of the test's own making.
#include "lan_address.h"

#include <gtest/gtest.h>

#include "child_process_runner.h"
#include "command_test_support.h"
#include "private_network.h"
#include "qr_readback.h"

namespace kavri::desktop {
namespace {

using kavri::desktop::testing::CommandHarness;

// A fresh namespace, so that whatever an earlier test of this process set up
// is gone.
void enter_fresh_network() {
  const std::string failure = kavri::testing::enter_private_network();
  ASSERT_EQ(failure, "");
}

kavri::testing::Finished run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return kavri::testing::run(argv);
}

void ip(const std::vector<std::string>& args) {
  const auto done = run_ip(args);
  ASSERT_EQ(done.status, 0) << done.err;
}

// A LAN interface with no peer behind it: a dummy device, or where the
// kernel lacks that driver, one end of a veth pair whose other end is also
// up (so that the link has carrier).
void add_lan_interface(const std::string& name) {
  if (run_ip({"link", "add", name, "type", "dummy"}).status == 0) return;
  ip({"link", "add", name, "type", "veth", "peer", "name", name + "-peer"});
  ip({"link", "set", name + "-peer", "up"});
}

// The offline offer's QR image, read back.
std::optional<std::string> offered_link() {
  CommandHarness harness;
  const auto offer = harness.result("start_pairing");
  EXPECT_EQ(offer["six_digit_code"], "9QD W3M");
  return kavri::testing::read_back_qr_svg(offer["qr_payload"].get<std::string>());
}

TEST(LanAddress, TheRoutedInterfacesAddressIsInTheOfflineLink) {
  ASSERT_NO_FATAL_FAILURE(enter_fresh_network());
  ASSERT_NO_FATAL_FAILURE(add_lan_interface("kavri-lan0"));
  ASSERT_NO_FATAL_FAILURE(ip({"addr", "add", "192.0.2.20/24", "dev", "kavri-lan0"}));
  ASSERT_NO_FATAL_FAILURE(ip({"link", "set", "kavri-lan0", "up"}));
  ASSERT_NO_FATAL_FAILURE(ip({"route", "add", "default", "via", "192.0.2.1"}));

  EXPECT_EQ(lan_address(), "192.0.2.20");
  EXPECT_EQ(offered_link(), "kavri://pair?ip=192.0.2.20&port=8443&code=9QDW3M");
}

TEST(LanAddress, WithOnlyLoopbackTheLinkCarriesLoopback) {
  ASSERT_NO_FATAL_FAILURE(enter_fresh_network());
  EXPECT_EQ(lan_address(), "127.0.0.1");
  EXPECT_EQ(offered_link(), "kavri://pair?ip=127.0.0.1&port=8443&code=9QDW3M");
}

}  // namespace
}  // namespace kavri::desktop
