#include "daemon_args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <vector>

#include "lan_address.h"

namespace kavri::daemon {
namespace {

constexpr std::string_view kSwitch = "--dev-simulate-connected";
// What the help shows as --bind-ip's default: the address is found only when
// the option is absent, not when the help is written.
constexpr const char* kBindIpDefault = "the LAN address of the route to the internet, else 127.0.0.1";

// CLI11 would read "0x1F90", "010" (octal) and "+80" as numbers; a port is
// only ever written as plain decimal, without a sign or leading zeros.
std::string check_port(std::string& text) {
  bool digits = !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (digits && (text.size() == 1 || text.front() != '0') && std::stoul(text) <= 65535) return {};
  return "Value " + text + " is not a port number from 0 to 65535";
}

std::string file_name(const char* path) {
  std::string_view p = path == nullptr ? std::string_view(kProgramName) : std::string_view(path);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? std::string(kProgramName) : std::string(p);
}

}  // namespace

std::variant<DaemonArgs, int> DaemonArgs::parse(int argc, const char* const* argv) {
  DaemonArgs args;
  CLI::App app{std::string(kDescription), file_name(argc > 0 ? argv[0] : nullptr)};
  CLI::Validator port(check_port, "");
  app.add_option("-w,--whip-port", args.whip_port)->type_name("WHIP_PORT")->capture_default_str()->check(port);
  app.add_option("-g,--grpc-port", args.grpc_port)->type_name("GRPC_PORT")->capture_default_str()->check(port);
  auto* bind_ip = app.add_option("--bind-ip", args.bind_ip)->type_name("BIND_IP")->default_str(kBindIpDefault);
  app.add_option("--hostname", args.hostname)->type_name("HOSTNAME")->capture_default_str();
  app.add_flag(std::string(kSwitch), args.dev_simulate_connected)->disable_flag_override();
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));

  try {
    // CLI11 lets "--switch=true" through as the switch's own value; the
    // switch takes no value in any spelling.
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "--") break;
      if (a.size() > kSwitch.size() && a.substr(0, kSwitch.size()) == kSwitch && a[kSwitch.size()] == '=') {
        throw CLI::ArgumentMismatch(std::string(kSwitch.substr(2)) + ": takes no value");
      }
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (bind_ip->count() == 0) args.bind_ip = net::lan_address();
  return args;
}

}  // namespace kavri::daemon
