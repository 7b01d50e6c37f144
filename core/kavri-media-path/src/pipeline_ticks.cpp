#include "pipeline_ticks.h"

namespace kavri::daemon {

TickClock::time_point first_tick_from(TickClock::time_point next, TickClock::time_point at, TickClock::duration period) {
  if (at <= next) return next;
  const auto behind = (at - next + period - TickClock::duration(1)) / period;
  return next + behind * period;
}

std::optional<TickClock::time_point> next_useful_tick(TickClock::time_point next, TickClock::time_point now,
                                                      std::optional<TickClock::time_point> first_work,
                                                      TickClock::duration period) {
  if (!first_work) return std::nullopt;
  if (*first_work <= now) return next;
  // Keeps first_tick_from's sum in range; no tick reaches such an instant.
  if (*first_work > TickClock::time_point::max() - period) return std::nullopt;
  return first_tick_from(next, *first_work, period);
}

}  // namespace kavri::daemon
