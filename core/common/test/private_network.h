// Test isolation: moves the calling process (and every process it starts
// later) into a network namespace of its own with only a loopback device, up,
// multicast-capable, and routing 224.0.0.0/4. Whatever the tests send, the LAN
// announcement included, then stays on that loopback device, and the fixed
// ports of one test process never collide with another's.
#pragma once

#include <string>

namespace kavri::test {

// Empty on success, else what failed. Call before any thread is started.
std::string enter_private_network();

}  // namespace kavri::test
