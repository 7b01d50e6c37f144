/*
 * Routes spdlog output for the whole process through one shared registry of sinks, filter and
 * named loggers, all guarded by one mutex. Filter::parse turns a directive list into a default
 * level plus per-target levels, and level_for picks the level for a target. install_log_output
 * builds a standard-output sink whose LineFormatter calls format_line, then hands that sink and
 * each target's level to every logger already made. logger() reuses the map entry for a target or
 * creates one from whatever the registry holds at that moment, so a logger made before
 * installation has no sinks and level off until installation reaches it.
 */
#include "logging.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace kavri::logging {
namespace {

// Case-insensitive: "WARN" and "Warning" both give warn. There is no name for critical, so it
// cannot be chosen from text.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Only spaces and tabs are stripped, so "kavri_net = debug" parses but a newline inside the text
// does not.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Letters, digits, '_', ':' and '-' only, so "a b" or "kavri=" fails and makes the whole list
// fail.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A directive covers its own target and any target below it at a "::" boundary: "kavri_daemon"
// covers "kavri_daemon::pipeline" but not "kavri_daemonx", whose next characters are not "::".
bool covers(std::string_view directive_target, std::string_view target) {
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

// Every name is five characters wide, so the message starts in the same column at every level;
// critical and any other level print as ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err: return "ERROR";
    default: return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Replaces spdlog's pattern layout entirely: each message is rebuilt by format_line from its time,
// level, logger name and payload.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }

  // Copies keep the colour setting, so a cloned formatter writes the same layout.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

struct Registry {
  std::mutex mutex;
  // Guarded by `mutex`.
  std::vector<spdlog::sink_ptr> sinks;
  Filter filter = *Filter::parse(kDefaultFilter);
  bool installed = false;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // A leaked pointer rather than a static object, so the registry's mutex and map stay usable from
  // code that logs during static destruction.
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destruction
  return *r;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  // Items between commas are handled one by one; empty items such as in "info,,x" are skipped, and
  // the first bad item rejects the whole text.
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          // A later bare level replaces an earlier one: "info,warn" gives default warn.
          filter.default_level_ = *level;
        } else if (valid_target(item)) {
          // A bare target allows everything for it, so it gets trace.
          filter.directives_.push_back({std::string(item), spdlog::level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A text with no non-empty item, such as "" or " , ", is not a filter.
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The ">=" lets a later directive win a tie: with "kavri_net=debug,kavri_net=warn" the target
    // "kavri_net" gets warn. Longer covering targets beat shorter ones whatever their order.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : default_level_;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  auto since_epoch = time.time_since_epoch();
  // floor rather than truncation keeps the fraction between 0 and 999999 even for times before the
  // epoch.
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Broken down in UTC, matching the 'Z' suffix in the stamp.
  gmtime_r(&tt, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (colour) {
    out += "\x1b[2m";
    out += stamp;
    out += "\x1b[0m ";
    out += level_colour(level);
    out += level_name(level);
    out += "\x1b[0m \x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += stamp;
    out += ' ';
    out += level_name(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  out += message;
  out += '\n';
  return out;
}

void install_log_output() {
  // Colour stays on when NO_COLOR is unset or empty; any non-empty value turns it off.
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = no_colour == nullptr || *no_colour == '\0';
  std::optional<Filter> filter;
  // An unset SPDLOG_LEVEL, or one that does not parse, falls back to the default filter.
  if (const char* text = std::getenv("SPDLOG_LEVEL")) filter = Filter::parse(text);
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>(colour));

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = {sink};
  r.filter = filter ? *filter : *Filter::parse(kDefaultFilter);
  r.installed = true;
  // Loggers made before this call get the new sink and their own level here; a second call
  // replaces the sinks of all of them again.
  for (auto& [target, log] : r.loggers) {
    log->sinks() = r.sinks;
    log->set_level(r.filter.level_for(target));
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The map's transparent comparator finds the entry from the string_view without building a
  // string.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  // Before installation a new logger is switched off as well as sinkless.
  log->set_level(r.installed ? r.filter.level_for(target) : spdlog::level::off);
  // Every written line is flushed at once, so nothing waits in a buffer if the process dies.
  log->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), log);
  return log;
}

}  // namespace kavri::logging
