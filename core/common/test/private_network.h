// Test isolation: moves the calling process (and every process it starts
// later) into a network namespace of its own with only a loopback device, up,
// multicast-capable, and routing 224.0.0.0/4. Whatever the tests send, the LAN
// announcement included, then stays on that loopback device, and the fixed
// ports of one test process never collide with another's.
#pragma once

#include <string>

namespace kavri::testing {

// Empty on success, else what failed. Call before any thread is started.
// Every test binary's main does this once; a test that changes the namespace
// (its routes, its port range) may call it again for a fresh one of its own,
// as the process is then root of the user namespace it made.
std::string enter_private_network();

// Adds (`add`) or removes the route of 224.0.0.0/4 through the loopback
// device of the current network namespace. False when that failed; adding a
// route that exists already succeeds.
bool route_multicast_to_loopback(bool add);

}  // namespace kavri::testing
