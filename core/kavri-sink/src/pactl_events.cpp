/*
 * Counts removal events in `pactl subscribe` output that arrives in chunks. Only the partial line,
 * and whether it overflowed, is carried from one chunk to the next.
 */
#include "pactl_events.h"

namespace kavri::sink {

bool is_removal_event(std::string_view line) {
  const auto has = [&](std::string_view part) { return line.find(part) != std::string_view::npos; };
  return has("'remove' on ") && (has(" on sink #") || has(" on source #") || has(" on module #"));
}

std::size_t PactlEventLines::removals_in(std::span<const char> chunk) {
  std::size_t removals = 0;
  for (const char c : chunk) {
    if (c != '\n') {
      if (line_.size() < kLineLimit) {
        line_ += c;
      } else {
        too_long_ = true;
      }
      continue;
    }
    // Clearing too_long_ at each '\n' drops only the overlong line itself; the next line is judged
    // afresh.
    if (!too_long_ && is_removal_event(line_)) ++removals;
    line_.clear();
    too_long_ = false;
  }
  return removals;
}

}  // namespace kavri::sink
