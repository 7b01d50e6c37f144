/*
 * Computes body and reply deadlines as plain time arithmetic on the given instants.
 */
#include "request_deadlines.h"

#include <algorithm>

namespace kavri::net {

ServerTime body_deadline(const HttpLimits& limits, ServerTime began, std::size_t received) {
  const ServerTime whole = began + limits.body_timeout;
  if (limits.body_min_rate == 0) return whole;
  // At a rate of 100 bytes a second, 250 bytes received earn 2500 ms, so with a 500 ms grace the
  // bound is began + 3000 ms.
  const auto earned = std::chrono::milliseconds(received * 1000 / limits.body_min_rate);
  return std::min(whole, began + limits.body_rate_grace + earned);
}

ServerTime reply_deadline(const HttpLimits& limits, ServerTime progress) { return progress + limits.write_timeout; }

}  // namespace kavri::net
