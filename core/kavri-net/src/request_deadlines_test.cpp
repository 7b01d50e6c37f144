#include "request_deadlines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::net {
namespace {

using namespace std::chrono_literals;

ServerTime at(std::chrono::milliseconds ms) { return ServerTime{} + std::chrono::hours(1) + ms; }

// Pieces of a body sent at a steady pace from its start at 0 ms: the body is
// closed (none of its pieces may come after the deadline its bytes so far
// set) exactly when it falls behind the minimum rate, or outlasts the body
// time-out, however long it takes within that.
TEST(RequestDeadlines, ABodyMustKeepTheMinimumRate) {
  struct Case {
    std::string name;
    std::size_t rate, piece;
    std::chrono::milliseconds every;
    std::size_t length;
    bool read_whole;
  };
  const std::vector<Case> cases = {
      // A byte every 200 ms: 5 bytes a second, a twentieth of the rate.
      {"a twentieth of the rate", 100, 1, 200ms, 1000, false},
      // 2,000 bytes in 200-byte pieces every 500 ms: 400 bytes a second.
      {"four times the rate", 100, 200, 500ms, 2000, true},
      {"a long body at twice the rate, within the time-out", 100, 100, 500ms, 5000, true},
      {"at twice the rate, past the time-out", 100, 100, 500ms, 13000, false},
      {"no minimum rate: a trickle within the time-out", 0, 1, 1000ms, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLimits limits;
    limits.body_timeout = 60s;
    limits.body_min_rate = c.rate;
    limits.body_rate_grace = 500ms;
    std::size_t received = 0;
    std::chrono::milliseconds now{0};
    bool closed = false;
    while (received < c.length && !closed) {
      now += c.every;
      closed = at(now) > body_deadline(limits, at(0ms), received);
      received += c.piece;
    }
    EXPECT_EQ(!closed, c.read_whole) << received << " bytes by " << now.count() << " ms";
    if (!c.read_whole) {
      EXPECT_LE(at(now), at(limits.body_timeout) + c.every) << "closed by the time-out at the latest";
    }
  }
}

// The write time-out runs from the reply's latest progress: a client that
// takes a large reply a little at a time, for several times the time-out,
// gets all of it; one that stops taking it passes the deadline once the
// time-out has gone by.
TEST(RequestDeadlines, TheWriteTimeOutCountsFromTheLatestProgress) {
  HttpLimits limits;
  limits.write_timeout = 1s;
  // 256 pieces taken 20 ms apart: 5 s in all.
  std::chrono::milliseconds progress{0};
  for (int piece = 0; piece < 256; ++piece) {
    const auto next = progress + 20ms;
    ASSERT_LE(at(next), reply_deadline(limits, at(progress))) << piece;
    progress = next;
  }
  EXPECT_GT(progress, 2 * limits.write_timeout) << "taken too fast to tell";
  EXPECT_EQ(reply_deadline(limits, at(progress)), at(progress + limits.write_timeout));
  EXPECT_GT(at(progress + limits.write_timeout + 1ms), reply_deadline(limits, at(progress)));
}

}  // namespace
}  // namespace kavri::net
