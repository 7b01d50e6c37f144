// The media pipeline's tick grid: ticks fall on a grid of one period from the
// first tick, and the tick may sleep through grid instants at which it could
// do nothing. Arithmetic on instants, and the loop that sleeps through the
// idle ticks with its clock and its sleep given, so that tests drive it with
// made-up instants.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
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

// How a sleep through idle ticks ended: its instant came, something that may
// move the first work (a push) ended it early, or the owner stops.
enum class TickSleepEnd { Reached, Woken, Stopped };

// Given the next grid instant, gives the grid instant of the next tick to
// run, sleeping meanwhile while it lies beyond the next one: the tick
// next_useful_tick names from `now()` and `first_work()`. `sleep_until` sleeps
// until the instant it is given (none: without end) and says how it ended;
// it is called only when the answer lies beyond `next`. A sleep that ends
// Woken, or Reached without an instant, leads to a fresh choice from the
// grid instant the present lies at or before (first_tick_from); one that
// ends Stopped gives `next` at once. The three functions run on the caller's
// thread, within this coroutine.
boost::asio::awaitable<TickClock::time_point> skip_idle_ticks(
    TickClock::time_point next, TickClock::duration period, std::function<TickClock::time_point()> now,
    std::function<std::optional<TickClock::time_point>()> first_work,
    std::function<boost::asio::awaitable<TickSleepEnd>(std::optional<TickClock::time_point>)> sleep_until);

}  // namespace kavri::daemon
