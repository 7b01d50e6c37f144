// The LAN address and the offline pairing offer that carries it, each in a
// network namespace of the test's own making.
#include "lan_address.h"

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "private_network.h"
#include "qr_readback.h"
#include "test_lan.h"

namespace kavri::desktop {
namespace {

using kavri::desktop::testing::CommandHarness;

// A fresh namespace, so that whatever an earlier test of this process set up
// is gone.
void enter_fresh_network() {
  const std::string failure = kavri::testing::enter_private_network();
  ASSERT_EQ(failure, "");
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
  const kavri::testing::TestLan lan("kavri-lan0", "192.0.2.20/24", "192.0.2.1");
  ASSERT_EQ(lan.failure(), "");

  EXPECT_EQ(net::lan_address(), "192.0.2.20");
  EXPECT_EQ(offered_link(), "kavri://pair?ip=192.0.2.20&port=8443&code=9QDW3M");
}

TEST(LanAddress, WithOnlyLoopbackTheLinkCarriesLoopback) {
  ASSERT_NO_FATAL_FAILURE(enter_fresh_network());
  EXPECT_EQ(net::lan_address(), "127.0.0.1");
  EXPECT_EQ(offered_link(), "kavri://pair?ip=127.0.0.1&port=8443&code=9QDW3M");
}

}  // namespace
}  // namespace kavri::desktop
