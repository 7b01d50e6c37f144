// Test support: a LAN of the test's own inside its network namespace, so that
// the system has a route towards the internet and a local address to use for
// it. Nothing stands behind the interface: whatever routes through it goes
// nowhere, and a route probe needs no answer.
#pragma once

#include <string>

namespace kavri::testing {

class TestLan {
 public:
  // Adds the interface `name` (a dummy device, or where the kernel lacks that
  // driver, one end of a veth pair whose other end is also up, so that the
  // link has carrier) with `address_with_prefix` (such as "192.0.2.20/24"),
  // brings it up and adds a default route via `gateway`. Only in a network
  // namespace of the test's own (every test binary's main enters one). What
  // failed is in failure().
  TestLan(std::string name, const std::string& address_with_prefix, const std::string& gateway);
  // Removes the interface, and with it its address and routes.
  ~TestLan();
  TestLan(const TestLan&) = delete;
  TestLan& operator=(const TestLan&) = delete;

  // Empty when the LAN is up, else the failed ip(8) command with its error
  // output.
  const std::string& failure() const { return failure_; }

 private:
  std::string name_;
  std::string failure_;
};

}  // namespace kavri::testing
