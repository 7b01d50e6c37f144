#include "pipeline_ticks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "jitter_buffer.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = TickClock;
using std::chrono::nanoseconds;

const Clock::time_point g0 = Clock::time_point(std::chrono::hours(100));
constexpr Clock::duration kPeriod = 5ms;

TEST(PipelineTicks, FirstTickFromIsTheFirstGridInstantNotBefore) {
  struct Case {
    Clock::duration at;  // after g0, the next grid instant
    Clock::duration expected;
  };
  for (const Case& c : {Case{-3ms, 0ms}, Case{0ms, 0ms}, Case{1ns, 5ms}, Case{5ms, 5ms}, Case{5ms + 1ns, 10ms},
                        Case{23ms, 25ms}}) {
    EXPECT_EQ(first_tick_from(g0, g0 + c.at, kPeriod), g0 + c.expected) << c.at.count();
  }
}

TEST(PipelineTicks, NextUsefulTickSkipsOnlyTicksThatCouldDoNothing) {
  struct Case {
    const char* name;
    Clock::duration now;  // after g0, the next grid instant
    std::optional<Clock::time_point> work;
    std::optional<Clock::duration> expected;  // after g0
  };
  const std::vector<Case> cases = {
      {"nothing held: no tick", -1ms, std::nullopt, std::nullopt},
      {"nothing held, the grid behind: no tick", 12ms, std::nullopt, std::nullopt},
      {"due before the next grid instant", -4ms, g0 - 1ms, 0ms},
      {"due on the next grid instant", -4ms, g0, 0ms},
      {"due a nanosecond after it: the one after", -4ms, g0 + 1ns, 5ms},
      {"due between later grid instants", -4ms, g0 + 17ms, 20ms},
      {"due on a later grid instant", -4ms, g0 + 20ms, 20ms},
      {"the grid behind, due already: at once", 12ms, g0 + 11ms, 0ms},
      {"the grid behind, due now: at once", 12ms, g0 + 12ms, 0ms},
      {"the grid behind, due later: from there", 12ms, g0 + 13ms, 15ms},
      {"kMaxHeld (due at any instant)", -4ms, Clock::time_point::min(), 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::time_point> expected;
    if (c.expected) expected = g0 + *c.expected;
    EXPECT_EQ(next_useful_tick(g0, g0 + c.now, c.work, kPeriod), expected);
  }
  // An instant the grid cannot reach: no tick.
  EXPECT_EQ(next_useful_tick(g0, g0, Clock::time_point::max(), kPeriod), std::nullopt);
  EXPECT_EQ(next_useful_tick(g0, g0, Clock::time_point::max() - kPeriod, kPeriod),
            first_tick_from(g0, Clock::time_point::max() - kPeriod, kPeriod));
}

// Both media through real jitter buffers, once ticked every period and once
// ticked only where the pipeline's skip_idle_ticks says, waking at every
// arrival as the pipeline does: every packet is released on the same grid
// instant.
struct Arrival {
  Clock::time_point at;
  bool audio;
  std::uint16_t sequence;
  std::uint32_t timestamp;
};
using Release = std::tuple<bool, std::uint16_t, Clock::time_point>;

struct TickRun {
  std::vector<Release> releases;
  int ticks = 0;
};

class TwoBuffers {
 public:
  void push(const Arrival& a) {
    media::RtpPacket p;
    p.arrival = a.at;
    p.sequence = a.sequence;
    p.timestamp = a.timestamp;
    (a.audio ? audio : video).push(std::move(p));
  }
  void tick(Clock::time_point now, TickRun& run) {
    ++run.ticks;
    while (auto p = audio.pop(now)) run.releases.emplace_back(true, p->sequence, now);
    while (auto p = video.pop(now)) run.releases.emplace_back(false, p->sequence, now);
  }
  std::optional<Clock::time_point> first_work() const {
    auto a = audio.next_release_at();
    auto v = video.next_release_at();
    if (!a) return v;
    if (!v) return a;
    return std::min(*a, *v);
  }
  bool empty() const { return audio.held() == 0 && video.held() == 0; }

 private:
  media::AdaptiveJitterBuffer audio{48000};
  media::AdaptiveJitterBuffer video{90000};
};

// Packets arriving at an instant are pushed before a tick at that instant.
TickRun every_tick(const std::vector<Arrival>& arrivals) {
  TwoBuffers media;
  TickRun run;
  std::size_t i = 0;
  for (auto g = g0; i < arrivals.size() || !media.empty(); g += kPeriod) {
    while (i < arrivals.size() && arrivals[i].at <= g) media.push(arrivals[i++]);
    media.tick(g, run);
  }
  return run;
}

// The ticks that skip_idle_ticks chooses, in made-up time: each sleep lasts
// until its instant unless an arrival comes first (or at that instant), which
// is pushed and ends it. Once nothing more arrives, a sleep without end is
// the end of the run.
class SkippingRun {
 public:
  explicit SkippingRun(const std::vector<Arrival>& arrivals) : arrivals_(arrivals) {}

  boost::asio::awaitable<void> ticks() {
    auto next = g0;
    for (;;) {
      while (i_ < arrivals_.size() && arrivals_[i_].at <= next) media_.push(arrivals_[i_++]);
      now_ = next;
      media_.tick(next, run_);
      next = co_await skip_idle_ticks(
          next + kPeriod, kPeriod, [this] { return now_; }, [this] { return media_.first_work(); },
          [this](std::optional<Clock::time_point> until) { return sleep_until(until); });
      if (over_) co_return;
    }
  }

  const TickRun& run() const { return run_; }

 private:
  boost::asio::awaitable<TickSleepEnd> sleep_until(std::optional<Clock::time_point> until) {
    if (i_ < arrivals_.size() && (!until || arrivals_[i_].at <= *until)) {
      now_ = arrivals_[i_].at;
      media_.push(arrivals_[i_++]);
      co_return TickSleepEnd::Woken;
    }
    if (!until) {
      over_ = true;
      co_return TickSleepEnd::Stopped;
    }
    now_ = *until;
    co_return TickSleepEnd::Reached;
  }

  const std::vector<Arrival>& arrivals_;
  TwoBuffers media_;
  TickRun run_;
  std::size_t i_ = 0;
  Clock::time_point now_ = g0;
  bool over_ = false;
};

TickRun useful_ticks_only(const std::vector<Arrival>& arrivals) {
  SkippingRun skipping(arrivals);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, skipping.ticks(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
  return skipping.run();
}

TEST(PipelineTicks, SkippingIdleTicksReleasesEveryPacketOnTheSameGridInstant) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter_us(0, 15'000);
  std::vector<Arrival> arrivals;
  const auto start = g0 + 3ms + 217ns;  // off the grid
  std::uint16_t audio_seq = 65500, video_seq = 1;
  // Five seconds of a phone: audio every 20 ms, video every third of 100 ms,
  // each late by up to 15 ms, so that packets overtake one another and the
  // target delays move.
  for (int ms = 0; ms < 5000; ms += 10) {
    const auto at = start + std::chrono::milliseconds(ms);
    if (ms % 20 == 0) {
      arrivals.push_back({at + std::chrono::microseconds(jitter_us(random)), true, audio_seq++,
                          static_cast<std::uint32_t>(ms * 48)});
    }
    if ((ms * 3) % 100 < 30) {
      arrivals.push_back({at + std::chrono::microseconds(jitter_us(random)), false, video_seq++,
                          static_cast<std::uint32_t>(ms * 90)});
    }
  }
  // Arrivals on grid instants, and a second's silence.
  const auto later = start + 6s - 3ms - 217ns;
  for (int k = 0; k < 6; ++k) {
    arrivals.push_back({later + k * 20ms, true, audio_seq++, static_cast<std::uint32_t>((6000 + k * 20) * 48)});
  }
  // A burst of video at one instant, past kMaxHeld: the lowest go at once.
  const auto burst = later + 1s + 1234ns;
  for (std::size_t k = 0; k < media::AdaptiveJitterBuffer::kMaxHeld + 20; ++k) {
    arrivals.push_back({burst, false, video_seq++, static_cast<std::uint32_t>(7000 * 90)});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  const TickRun plain = every_tick(arrivals);
  const TickRun skipping = useful_ticks_only(arrivals);
  ASSERT_EQ(plain.releases.size(), arrivals.size());
  EXPECT_EQ(skipping.releases, plain.releases);
  EXPECT_LT(skipping.ticks, plain.ticks / 2);
}

}  // namespace
}  // namespace kavri::daemon
