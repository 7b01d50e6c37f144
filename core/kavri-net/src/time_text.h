// UTC instants and their RFC 3339 text, as stored in the paired-device file
// and sent by the control service.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::net {

// Nanosecond resolution: enough for every fraction RFC 3339 text carries here
// (at most 9 digits). Representable range: years 1678 to 2262.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// The UTC clock seam: tests pass their own to test expiry without sleeping.
using UtcClock = std::function<UtcTime()>;
UtcTime system_utc_now();

// RFC 3339 text of a UTC time: the fraction of the second only when it is not
// zero, with the fewest of 3, 6 or 9 digits that represent it exactly; the
// offset as "Z" (paired-device file) or "+00:00" (control service).
enum class UtcSuffix { kZ, kPlusZero };
std::string format_rfc3339(UtcTime time, UtcSuffix suffix);

// Parses RFC 3339 date-time text with any offset and returns the same instant
// in UTC. Accepts "T"/"t" between date and time, "Z"/"z" or [+-]HH:MM as the
// offset, and a fraction of any length (digits past the ninth are dropped). A
// leap second (:60) is read as the first second of the next minute. Empty when
// the text is not of that form, names an impossible date or time, or lies
// outside UtcTime's range.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace kavri::net
