// Test support: the lines one log target writes while a LogCapture lives,
// formatted with `pattern` (spdlog's; the default "%l|%v" gives
// "<level>|<message>" with spdlog's level names: trace, debug, info, warning,
// error), line ends stripped, at most the last 1024. The target logs every
// level meanwhile; its previous level is restored on destruction. Captures on
// one target must end in the reverse order of their start, and not while
// another thread adds or removes sinks on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace kavri::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target, const std::string& pattern = "%l|%v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace kavri::testing
