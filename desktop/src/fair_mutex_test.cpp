/*
 * Tests that FairGuarded grants its guarded vector to places in the order they were taken, not the
 * order in which threads call wait(). Each thread appends its index inside its turn and then
 * resets its optional Place, and the tests rely on that reset to pass the turn on. The first test
 * checks ordering under a shuffled thread start. The second checks that places dropped before
 * their turn are skipped, so a later waiter is not blocked.
 */
#include "fair_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace kavri::desktop {
namespace {

using Places = std::vector<std::optional<FairGuarded<std::vector<int>>::Place>>;

TEST(FairGuarded, GrantsTurnsInPlaceOrderWhateverTheThreadsDo) {
  FairGuarded<std::vector<int>> guarded;
  constexpr int kPlaces = 64;
  Places places;
  for (int i = 0; i < kPlaces; ++i) places.emplace_back(guarded.take_place());

  // Threads start in a shuffled order, so most wait before their turn.
  std::vector<int> start_order(kPlaces);
  std::iota(start_order.begin(), start_order.end(), 0);
  // The fixed seed gives the same shuffled start order on every run.
  std::shuffle(start_order.begin(), start_order.end(), std::mt19937(7));
  std::vector<std::thread> threads;
  for (int i : start_order) {
    threads.emplace_back([&, i] {
      places[i]->wait().push_back(i);
      places[i].reset();
    });
  }
  for (auto& t : threads) t.join();

  // A place taken after all 64 are released gets its turn at once, and sees 0 through 63 in order
  // only if the turns followed place order.
  auto last = guarded.take_place();
  std::vector<int> expected(kPlaces);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(last.wait(), expected);
}

TEST(FairGuarded, AbandonedPlacesAreSkipped) {
  FairGuarded<std::vector<int>> guarded;
  Places places;
  for (int i = 0; i < 5; ++i) places.emplace_back(guarded.take_place());

  // Place 3 waits; 1 and 2 give up before their turn, 0 before it waited.
  auto third = std::async(std::launch::async, [&] {
    places[3]->wait().push_back(3);
    places[3].reset();
  });
  places[1].reset();
  places[2].reset();
  places[0].reset();
  // get() returns only after place 3 has had its turn, so places 0 to 2, dropped without using
  // their turns, must have been skipped.
  third.get();

  places[4]->wait().push_back(4);
  // Place 4 still holds its turn, and a second wait() on it is expected to return the same vector.
  EXPECT_EQ(places[4]->wait(), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace kavri::desktop
