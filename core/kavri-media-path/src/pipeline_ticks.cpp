/*
 * Grid arithmetic works in whole periods on integer durations; skip_idle_ticks loops over
 * next_useful_tick, which rounds up with first_tick_from.
 */
#include "pipeline_ticks.h"

namespace kavri::daemon {

TickClock::time_point first_tick_from(TickClock::time_point next, TickClock::time_point at, TickClock::duration period) {
  if (at <= next) return next;
  // Rounds up by whole periods: with at 23 ms past next and a 5 ms period, (23 ms + 5 ms - 1 ns) /
  // 5 ms is 5, giving next + 25 ms.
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

boost::asio::awaitable<TickClock::time_point> skip_idle_ticks(
    TickClock::time_point next, TickClock::duration period, std::function<TickClock::time_point()> now,
    std::function<std::optional<TickClock::time_point>()> first_work,
    std::function<boost::asio::awaitable<TickSleepEnd>(std::optional<TickClock::time_point>)> sleep_until) {
  for (;;) {
    const auto tick = next_useful_tick(next, now(), first_work(), period);
    // A nullopt tick never equals next, so that case goes on to sleep without end.
    if (tick == next) co_return next;
    const TickSleepEnd end = co_await sleep_until(tick);
    if (end == TickSleepEnd::Stopped) co_return next;
    if (end == TickSleepEnd::Reached && tick) co_return *tick;
    // Re-anchors on the present so that the next choice starts from no grid instant already past.
    next = first_tick_from(next, now(), period);
  }
}

}  // namespace kavri::daemon
