/*
 * Adds a ring-buffer sink of 1024 lines to the named logger for the object's life and sets the
 * logger to trace so every message reaches it. Destruction removes exactly that sink and restores
 * the earlier level; lines() copies the ring's formatted lines and strips their line ends.
 */
#include "log_capture.h"

#include <algorithm>

#include "logging.h"

namespace kavri::testing {

LogCapture::LogCapture(std::string_view target, const std::string& pattern)
    : logger_(logging::logger(target)),
      sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)),
      old_level_(logger_->level()) {
  sink_->set_pattern(pattern);
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  // Removes by pointer equality, so other sinks, other captures' included, stay.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(old_level_);
}

std::vector<std::string> LogCapture::lines() const {
  auto lines = sink_->last_formatted();
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return lines;
}

}  // namespace kavri::testing
