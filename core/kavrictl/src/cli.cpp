#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <ostream>
#include <string_view>

#include "utf8.h"

namespace kavri::ctl {
namespace {

constexpr const char* kMissingSubcommand = "a subcommand is required but one was not provided";

// The program name shown in usage lines: the base name it was started by,
// when that is well-formed UTF-8, else "kavrictl".
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "kavrictl";
  const std::string& first = args.front();
  std::string base = first.substr(first.find_last_of('/') == std::string::npos ? 0 : first.find_last_of('/') + 1);
  if (base.empty() || !is_valid_utf8(base)) return "kavrictl";
  return base;
}

// A plain 32-bit signed decimal: an optional sign and digits only. CLI11's own
// integer conversion would also take hexadecimal, octal and binary forms.
std::optional<std::int32_t> parse_int32(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The innermost subcommand the parser had entered, so a usage error shows the
// usage line of the command it concerns.
const CLI::App* innermost(const CLI::App* app) {
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

std::string usage_of(const CLI::App* app) {
  std::string name;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return CLI::Formatter().make_usage(app, name);
}

std::string usage_error(const CLI::App* concerned, std::string reason) {
  // CLI11 starts its sentences with a capital ("The following argument..."),
  // but names such as DEVICE_ID keep theirs.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return "error: " + reason + "\n\n" + usage_of(concerned) + "\nFor more information, try '--help'.\n";
}

struct Parsed {
  std::string server{proto::kDefaultEndpoint};
  std::string device_id;
  std::optional<std::string> facing;
  std::optional<std::string> lens;
  std::optional<std::string> torch;
  std::string channels;
  std::string quality = "balanced";
  std::vector<std::string> help_topics;
};

}  // namespace

std::variant<Cli, int> Cli::parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Kavri CLI control utility", program_name(args));
  Parsed p;
  app.add_option("-s,--server", p.server)->type_name("SERVER")->default_str(std::string(proto::kDefaultEndpoint));
  app.require_subcommand(1);

  CLI::App* status = app.add_subcommand("status", "Retrieve current streaming status snapshot");
  CLI::App* watch = app.add_subcommand("watch", "Stream real-time telemetry updates to console");
  CLI::App* pair = app.add_subcommand("pair", "Initiate pairing and print 6-digit code and QR payload");
  CLI::App* list = app.add_subcommand("list-devices", "List all paired devices");
  CLI::App* forget = app.add_subcommand("forget", "Forget a paired phone by ID");
  forget->add_option("DEVICE_ID", p.device_id)->required()->type_name("");
  CLI::App* camera = app.add_subcommand("set-camera", "Configure camera settings");
  camera->add_option("--facing", p.facing)->type_name("FACING");
  camera->add_option("--lens", p.lens)->type_name("LENS");
  camera->add_option("--torch", p.torch)->type_name("TORCH")->check(CLI::IsMember({"true", "false"}));
  CLI::App* audio = app.add_subcommand("set-audio", "Configure audio channels and quality");
  audio->add_option("-c,--channels", p.channels)
      ->type_name("CHANNELS")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return parse_int32(value) ? "" : "'" + value + "' is not a 32-bit signed integer";
          },
          ""));
  audio->add_option("-q,--quality", p.quality)->type_name("QUALITY")->default_str("balanced");
  CLI::App* pause = app.add_subcommand("pause", "Pause video stream");
  CLI::App* resume = app.add_subcommand("resume", "Resume video stream");
  CLI::App* disconnect = app.add_subcommand("disconnect", "Disconnect current streaming session");
  CLI::App* diagnostics = app.add_subcommand("diagnostics", "Fetch system diagnostics and telemetry breakdown");
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", p.help_topics)->type_name("");

  app.failure_message([&app](const CLI::App*, const CLI::Error& e) {
    std::string reason = e.what();
    if (e.get_name() == "RequiredError" && app.get_subcommands().empty()) {
      // CLI11 checks for the subcommand before it complains about leftovers,
      // so an unknown name or option would otherwise read as a missing one.
      std::vector<std::string> extras = app.remaining();
      if (extras.empty()) {
        reason = kMissingSubcommand;
      } else if (!extras.front().empty() && extras.front()[0] == '-') {
        reason = "unexpected argument '" + extras.front() + "'";
      } else {
        reason = "unrecognized subcommand '" + extras.front() + "'";
      }
    }
    // Leftovers of the program level are its own error, even when a
    // subcommand was recognised after them.
    return usage_error(app.remaining_size(false) > 0 ? &app : innermost(&app), reason);
  });

  // "-c=2" is the short form with an equals sign, which CLI11 would read as
  // the value "=2"; split it into option and value. Nothing after "--" is
  // touched.
  std::vector<std::string> rest;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") options_end = true;
    if (!options_end && arg.size() > 2 && arg[0] == '-' && arg[2] == '=' &&
        std::string_view("scq").find(arg[1]) != std::string_view::npos) {
      rest.push_back(arg.substr(0, 2));
      rest.push_back(arg.substr(3));
    } else {
      rest.push_back(arg);
    }
  }
  std::reverse(rest.begin(), rest.end());  // CLI11 consumes the vector from its back
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  const CLI::App* chosen = app.get_subcommands().front();
  if (chosen == help) {
    const CLI::App* topic = &app;
    for (const std::string& name : p.help_topics) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* candidate : topic->get_subcommands({})) {
        if (candidate->get_name() == name) sub = candidate;
      }
      if (sub == nullptr) {
        err << usage_error(help, "unrecognized subcommand '" + name + "'");
        return 2;
      }
      topic = sub;
    }
    out << topic->get_formatter()->make_help(topic, topic == &app ? app.get_name() : app.get_name() + " " +
                                                                      topic->get_name(),
                                             CLI::AppFormatMode::Normal);
    return 0;
  }

  Cli cli;
  cli.server = p.server;
  if (chosen == status) cli.command = Status{};
  if (chosen == watch) cli.command = Watch{};
  if (chosen == pair) cli.command = Pair{};
  if (chosen == list) cli.command = ListDevices{};
  if (chosen == forget) cli.command = Forget{p.device_id};
  if (chosen == camera) {
    std::optional<bool> torch;
    if (p.torch) torch = *p.torch == "true";
    cli.command = SetCamera{p.facing, p.lens, torch};
  }
  if (chosen == audio) cli.command = SetAudio{*parse_int32(p.channels), p.quality};
  if (chosen == pause) cli.command = Pause{};
  if (chosen == resume) cli.command = Resume{};
  if (chosen == disconnect) cli.command = Disconnect{};
  if (chosen == diagnostics) cli.command = Diagnostics{};
  return cli;
}

}  // namespace kavri::ctl
