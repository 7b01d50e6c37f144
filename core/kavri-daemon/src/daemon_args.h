// The daemon's option set and its command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kavri::daemon {

inline constexpr std::string_view kProgramName = "kavri-daemon";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDescription = "Kavri Core Desktop Daemon";
// Announced when --hostname is not given. A fixed text on purpose: the system's
// own host name is never looked up.
inline constexpr std::string_view kDefaultHostname = "kavri-desktop";

struct DaemonArgs {
  // TCP port of the signaling server; also the port told to phones.
  std::uint16_t whip_port = 8443;
  // TCP port of the control service.
  std::uint16_t grpc_port = 50051;
  // The address that pairing links and the LAN announcement tell phones to use;
  // no listener binds to it. The command line's default is the LAN address
  // (lan_address.h), found when the command line is parsed.
  std::string bind_ip = "127.0.0.1";
  // The host name put into the LAN announcement.
  std::string hostname = std::string(kDefaultHostname);
  // Start with a simulated connected phone.
  bool dev_simulate_connected = false;

  // Parses the command line alone (no environment fallbacks). Returns the
  // options, or the exit status after the parser has printed its help or
  // version (0, standard output) or a usage error (2, standard error). Ports
  // must be plain decimal 0-65535: hex, octal, signs and leading zeros are
  // usage errors. Without --bind-ip, bind_ip is the LAN address; an explicit
  // --bind-ip is taken exactly as given. The help and usage texts use the file
  // name of argv[0].
  static std::variant<DaemonArgs, int> parse(int argc, const char* const* argv);
};

}  // namespace kavri::daemon
