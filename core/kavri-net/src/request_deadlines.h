// The instants by which the steps of a request must be done, from the
// server's limits and the instants the caller gives (steady time; nothing
// here reads a clock).
#pragma once

#include <chrono>
#include <cstddef>

#include "http_limits.h"

namespace kavri::net {

using ServerTime = std::chrono::steady_clock::time_point;

// A body begun at `began` with `received` bytes so far must have its next
// bytes by this instant: by the time its minimum rate asks for what has come
// (after `body_rate_grace`; no such bound when `body_min_rate` is 0), and all
// of it within `body_timeout` of `began`.
ServerTime body_deadline(const HttpLimits& limits, ServerTime began, std::size_t received);

// A reply whose latest bytes went out (or which began) at `progress` must
// make its next progress by this instant.
ServerTime reply_deadline(const HttpLimits& limits, ServerTime progress);

}  // namespace kavri::net
