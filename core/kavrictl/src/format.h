// Text forms of the values the controller prints: fixed-point numbers, left
// padding and connection-state names, and the output lines of each reply.
#pragma once

#include <string>
#include <vector>

#include "kavri.pb.h"

namespace kavri::ctl {

// `value` in fixed-point notation with exactly `decimals` digits after the
// point, rounded to nearest with exact ties to the even digit. "NaN" for any
// NaN, "inf"/"-inf" for infinities.
std::string fixed(double value, int decimals);

// `text` with spaces added on its left up to `width` characters; longer text
// is returned whole.
std::string pad_left(const std::string& text, std::size_t width);

// The ConnectionState name of `state`; numbers outside the enumeration read as
// "StateDisconnected".
std::string state_name(int state);

// The output lines (without line feeds) of each reply, in order.
std::vector<std::string> status_lines(const kavri::DaemonStatus& status);
// The one line of a streamed snapshot, or an empty vector when it carries no
// telemetry.
std::vector<std::string> watch_lines(const kavri::DaemonStatus& status);
std::vector<std::string> pairing_lines(const kavri::PairingInfo& info);
std::vector<std::string> device_list_lines(const kavri::PairedDevicesList& list);
std::vector<std::string> forget_lines(const kavri::CommandResponse& reply);
std::vector<std::string> diagnostics_lines(const kavri::DiagnosticsReport& report);

inline constexpr const char* kWatchBanner = "Streaming status updates (Ctrl+C to quit)...";

}  // namespace kavri::ctl
