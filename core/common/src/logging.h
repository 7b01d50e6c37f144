// Process-wide log output of the daemon: one line per event on standard output,
//   2026-03-01T12:00:05.123456Z  INFO kavri_daemon: message
// with the time and target dimmed and the level coloured unless NO_COLOR is set
// to a non-empty value. Each module logs under its own target (its module path,
// e.g. "kavri_net::pairing"); the filter comes from SPDLOG_LEVEL.
//
// A program that never calls install_log_output (the desktop program) gets
// loggers without sinks: every event is discarded.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::logging {

// The filter used when SPDLOG_LEVEL is absent or does not parse.
inline constexpr std::string_view kDefaultFilter = "info,kavri_daemon=debug";

// A list of comma-separated directives: "level" sets the default level,
// "target=level" the level of that target and every module below it
// ("kavri_daemon" also covers "kavri_daemon::pipeline"), a bare "target" enables
// everything for it. The longest matching target wins. Levels: trace, debug,
// info, warn, error, off (any letter case).
class Filter {
 public:
  // Empty when `text` is not a valid directive list.
  static std::optional<Filter> parse(std::string_view text);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum default_level_ = spdlog::level::err;
  std::vector<Directive> directives_;
};

// One formatted line (with trailing line feed) in the layout above.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour);

// Installs the standard-output formatter as the process-wide log output. Reads
// SPDLOG_LEVEL and NO_COLOR once, at this call. Loggers taken before it get
// the output and their filter level too; until it runs they discard events.
void install_log_output();

// The logger of `target`. Cheap after the first call for a target; thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kavri::logging
