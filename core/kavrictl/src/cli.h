// The controller's command line: the program-level endpoint option and the
// one subcommand to perform. Parsing never connects to anything; a usage error
// or a help request is answered here and ends the run before any connection.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client.h"

namespace kavri::ctl {

struct Status {};
struct Watch {};
struct Pair {};
struct ListDevices {};
struct Forget {
  std::string device_id;
};
// Each field is present only when given on the command line, so the daemon
// can tell "leave unchanged" from an explicit value.
struct SetCamera {
  std::optional<std::string> facing;
  std::optional<std::string> lens;
  std::optional<bool> torch;
};
struct SetAudio {
  std::int32_t channels = 0;
  std::string quality = "balanced";
};
struct Pause {};
struct Resume {};
struct Disconnect {};
struct Diagnostics {};

// One alternative per subcommand, in the order of the help listing.
using CliCommand = std::variant<Status, Watch, Pair, ListDevices, Forget, SetCamera, SetAudio, Pause, Resume,
                                Disconnect, Diagnostics>;

struct Cli {
  // The control endpoint, passed on unvalidated (a bad text fails at connect).
  std::string server{proto::kDefaultEndpoint};
  CliCommand command;

  // Parses `args` (args[0] is the started program's path, used only for the
  // name shown in usage lines). Gives the parsed command line, or the exit
  // status of a run that ends here: 0 after help written to `out`, 2 after a
  // usage error written to `err`.
  static std::variant<Cli, int> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

}  // namespace kavri::ctl
