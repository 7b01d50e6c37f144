/*
 * Checks fit_to_open_files against a table of asked limits, descriptor limits and loop counts.
 * Each case names the served, waiting and per-address totals it expects, and every case also
 * checks that no total rises above what was asked and that the body and write-timeout limits pass
 * through unchanged.
 */
#include "signaling_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::daemon {
namespace {

// Builds limits that differ from the defaults only in the three connection totals that
// fit_to_open_files may lower.
kavri::net::HttpLimits asked(std::size_t served, std::size_t waiting, std::size_t per_address) {
  kavri::net::HttpLimits limits;
  limits.max_connections = served;
  limits.max_waiting_connections = waiting;
  limits.max_connections_per_address = per_address;
  return limits;
}

// With 1,024 descriptors and 8 loops, 472 are left to connections (1,024
// less 256, 256 and 5 per loop); with 4,096 and 8 loops, 2,776; with 64 and
// one loop, none but the floor of 8.
TEST(FitToOpenFiles, OnlyEverLowersWhatItIsGiven) {
  struct Case {
    std::string name;
    kavri::net::HttpLimits limits;
    std::uint64_t open_files;
    unsigned loops;
    std::size_t served, waiting, per_address;
  };
  // For the 1,024-descriptor, 8-loop rows the budget is 472. Two large asks split it 236 and 236,
  // and one address gets 236 / 8 = 29. With 16 waiting, served get 456 and one address 57; with
  // 100 served, waiting get 372 and one address 12. With 64 descriptors the floor of 8 splits 4
  // and 4, and 4 / 8 rounds to 0, raised to one.
  const std::vector<Case> cases = {
      {"the shipped limits fit a large limit", asked(512, 2048, 64), 1 << 20, 8, 512, 2048, 64},
      {"exactly the budget is kept", asked(400, 72, 64), 1024, 8, 400, 72, 64},
      {"both large: half each", asked(512, 2048, 64), 1024, 8, 236, 236, 29},
      {"few waiting are kept, served take the rest", asked(512, 16, 64), 1024, 8, 456, 16, 57},
      {"few served are kept, waiting take the rest", asked(100, 2048, 64), 1024, 8, 100, 372, 12},
      {"the per-address share is never raised", asked(512, 2048, 4), 1024, 8, 236, 236, 4},
      {"a larger limit: half each", asked(4000, 4000, 1000), 4096, 8, 1388, 1388, 173},
      {"the floor is split, never above what was asked", asked(512, 2048, 64), 64, 1, 4, 4, 1},
      {"the floor raises nothing", asked(2, 3, 1), 64, 1, 2, 3, 1},
      {"few served are kept within the floor", asked(3, 100, 6), 64, 1, 3, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fitted = fit_to_open_files(c.limits, c.open_files, c.loops);
    EXPECT_EQ(fitted.max_connections, c.served);
    EXPECT_EQ(fitted.max_waiting_connections, c.waiting);
    EXPECT_EQ(fitted.max_connections_per_address, c.per_address);
    // Whatever the exact values, a fitted total may never exceed the asked one.
    EXPECT_LE(fitted.max_connections, c.limits.max_connections);
    EXPECT_LE(fitted.max_waiting_connections, c.limits.max_waiting_connections);
    EXPECT_LE(fitted.max_connections_per_address, c.limits.max_connections_per_address);
    // The other limits are left alone.
    EXPECT_EQ(fitted.body_limit, c.limits.body_limit);
    EXPECT_EQ(fitted.write_timeout, c.limits.write_timeout);
  }
}

}  // namespace
}  // namespace kavri::daemon
