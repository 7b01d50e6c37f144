// The media pipeline's tick grid: ticks fall on a grid of one period from the
// first tick, and the tick may sleep through grid instants at which it could
// do nothing. Pure arithmetic on instants, so that tests drive it with
// made-up ones.
#pragma once

#include <chrono>
#include <optional>

namespace kavri::daemon {

using TickClock = std::chrono::steady_clock;

// The first instant of the grid through `next` (of `period`) that is not
// before `at`; `next` itself when `at` is not later.
TickClock::time_point first_tick_from(TickClock::time_point next, TickClock::time_point at, TickClock::duration period);

// The grid instant of the next tick worth running, given the next grid
// instant, the present and the earliest instant at which a tick could do
// anything (nothing: no such instant while nothing changes). `next` itself
// when that instant has come by `now` (at once if the grid is behind) or
// comes before `next`; otherwise the first grid instant at or after it;
// nothing when there is none, or it lies beyond what the clock can represent.
// The ticks before the answer are the ones that would have done nothing.
std::optional<TickClock::time_point> next_useful_tick(TickClock::time_point next, TickClock::time_point now,
                                                      std::optional<TickClock::time_point> first_work,
                                                      TickClock::duration period);

}  // namespace kavri::daemon
