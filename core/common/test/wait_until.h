// Test support: polling for a condition with a deadline, for effects that
// another thread or process brings about at its own pace. The limit is a
// bound that should never be reached, not a measurement.
#pragma once

#include <chrono>
#include <functional>

namespace kavri::testing {

// Calls `done` every `interval` (a millisecond unless a check costs the
// other side enough to poll less often, such as a call to a server) until it
// returns true (then true) or `limit` has passed (then false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2500),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

}  // namespace kavri::testing
