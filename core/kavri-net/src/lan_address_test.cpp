// The LAN address, each case in a network namespace of the test's own making.
#include "lan_address.h"

#include <gtest/gtest.h>

#include "private_network.h"
#include "test_lan.h"

namespace kavri::net {
namespace {

TEST(LanAddress, TheRoutedInterfacesAddress) {
  // A fresh namespace: whatever an earlier test of this process set up is gone.
  ASSERT_EQ(kavri::testing::enter_private_network(), "");
  const kavri::testing::TestLan lan("kavri-lan0", "192.0.2.20/24", "192.0.2.1");
  ASSERT_EQ(lan.failure(), "");
  EXPECT_EQ(lan_address(), "192.0.2.20");
}

TEST(LanAddress, WithOnlyLoopbackItIsLoopback) {
  ASSERT_EQ(kavri::testing::enter_private_network(), "");
  EXPECT_EQ(lan_address(), "127.0.0.1");
}

}  // namespace
}  // namespace kavri::net
