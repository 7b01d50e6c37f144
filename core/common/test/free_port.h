// Test support: loopback ports for servers under test. Tests that need a port
// take one of these instead of a fixed number, so test processes never fight
// over ports (the fixed ones take a CTest resource lock instead).
#pragma once

#include <chrono>
#include <cstdint>

namespace kavri::testing {

// A TCP or UDP port on 127.0.0.1 that was free a moment ago (bound to port 0,
// read back, closed) and not handed out before by this process; another
// process may take it before the caller does.
// Throw std::runtime_error when no socket can be bound.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// True once something accepts TCP connections on 127.0.0.1:`port`, polling
// until `limit` has passed; tries at least once, also for a zero limit.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Whether a UDP socket of this network namespace is bound to `port`. Read
// from /proc rather than probed by binding, which could make the socket under
// test fail to bind.
bool udp_port_taken(std::uint16_t port);

}  // namespace kavri::testing
