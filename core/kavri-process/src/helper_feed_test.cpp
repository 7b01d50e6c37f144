// The feed against real helper programs: `sh` running `cat` into a file of
// its own per process, stopped with SIGSTOP where a helper stops reading.
#include "helper_feed.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "process_stat.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Far more than a pipe and cat's buffer hold, so that a helper that stops
// reading leaves a unit half written.
constexpr std::size_t kUnitBytes = 1 << 20;

// Short enough for a test; the order of the gaps is what matters.
constexpr RestartTimes kQuick{.stall_limit = 300ms,
                              .first_restart_gap = 400ms,
                              .max_restart_gap = 800ms,
                              .settled_after = 60s};
// For tests that stop a helper and let it go again: never given up.
constexpr RestartTimes kPatient{.stall_limit = 60s};

using testing::runs;

// The longest a push to a reading helper may take: a unit goes through a
// pipe, cat and a file in far less, however loaded the machine. A push to a
// stopped helper waits 50 ms, or not at all once it has run out of time.
constexpr std::chrono::milliseconds kAmpleWait = 5s;

// The feed's clock in tests that would otherwise wait out its limits: it
// moves only when told to, so the schedule is seen in made-up time while the
// helpers still run (and the pipe is waited for) in real time.
class ManualFeedClock {
 public:
  std::function<HelperFeed::Clock::time_point()> now() {
    return [this] { return now_; };
  }
  void advance(HelperFeed::Clock::duration d) { now_ += d; }
  HelperFeed::Clock::time_point read() const { return now_; }

 private:
  HelperFeed::Clock::time_point now_ = HelperFeed::Clock::now();
};

// SIGSTOP takes effect a moment after kill returns: waits until it has.
void stop_process(pid_t pid) { ASSERT_TRUE(testing::stop_process(pid)); }

// Unit `n`: kUnitBytes bytes of the value n, in a shared buffer.
SharedBytes unit_of(std::uint8_t n) { return SharedBytes(std::vector<std::uint8_t>(kUnitBytes, n)); }

class Feed : public ::testing::Test {
 protected:
  // Each helper writes what it reads to <dir>/in.<pid>.
  HelperCommand recorder() const { return {"sh", {"-c", "exec cat > \"$0.$$\"", (dir / "in").string()}}; }

  std::string input_of(pid_t pid) const { return testing::read_file(dir / ("in." + std::to_string(pid))).value_or(""); }

  // Waits until the helper has written `bytes` bytes (it reads at its own
  // pace), then gives what it read.
  std::string wait_for_input(pid_t pid, std::size_t bytes) const {
    testing::wait_until([&] { return input_of(pid).size() >= bytes; }, 5s, 5ms);
    return input_of(pid);
  }

  // The values of the units in a helper's input, one per unit, in order;
  // 0xFF stands for a stretch of kUnitBytes that is not one whole unit.
  static std::vector<int> units_in(const std::string& input) {
    std::vector<int> units;
    for (std::size_t at = 0; at < input.size(); at += kUnitBytes) {
      const std::string unit = input.substr(at, kUnitBytes);
      const bool whole = unit.size() == kUnitBytes && unit.find_first_not_of(unit[0]) == std::string::npos;
      units.push_back(whole ? static_cast<std::uint8_t>(unit[0]) : 0xFF);
    }
    return units;
  }

  PushOutcome push_shared(HelperFeed& feed, const SharedBytes& unit, std::chrono::milliseconds wait = 50ms) {
    const UnitPiece pieces[] = {{unit.span(), &unit}};
    return feed.push(pieces, wait);
  }

  testing::TempDir dir;
};

TEST_F(Feed, AHelperThatStopsReadingLosesWholeUnitsOnly) {
  HelperFeed feed("Test", kPatient);
  ASSERT_TRUE(feed.start(recorder()));
  const pid_t pid = *feed.pid();
  EXPECT_EQ(push_shared(feed, unit_of(1), kAmpleWait), PushOutcome::Written);
  wait_for_input(pid, kUnitBytes);

  stop_process(pid);
  // A part goes into the pipe; the rest is kept, and the units after it are
  // dropped while the helper takes nothing, without waiting for it.
  EXPECT_EQ(push_shared(feed, unit_of(2)), PushOutcome::Begun);
  EXPECT_EQ(push_shared(feed, unit_of(3), 10s), PushOutcome::Dropped);
  EXPECT_EQ(push_shared(feed, unit_of(4), 10s), PushOutcome::Dropped);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // Once the helper has emptied the pipe, the rest of unit 2 goes first, then
  // the new unit (pushed until then, it is dropped whole).
  const SharedBytes fifth = unit_of(5);
  EXPECT_TRUE(
      testing::wait_until([&] { return push_shared(feed, fifth, kAmpleWait) == PushOutcome::Written; }, 20s, 5ms));
  EXPECT_EQ(push_shared(feed, unit_of(6), kAmpleWait), PushOutcome::Written);

  EXPECT_THAT(units_in(wait_for_input(pid, 4 * kUnitBytes)), ::testing::ElementsAre(1, 2, 5, 6));
  EXPECT_EQ(feed.pid(), pid);
}

// The caller may reuse its buffer once the push returns: the kept rest of a
// lent unit is a copy.
TEST_F(Feed, TheKeptRestOfALentUnitIsACopy) {
  HelperFeed feed("Test", kPatient);
  ASSERT_TRUE(feed.start(recorder()));
  const pid_t pid = *feed.pid();
  stop_process(pid);
  std::vector<std::uint8_t> lent(kUnitBytes, 7);
  const UnitPiece pieces[] = {{lent}};
  EXPECT_EQ(feed.push(pieces, 50ms), PushOutcome::Begun);
  std::fill(lent.begin(), lent.end(), 8);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(testing::wait_until([&] { return feed.push(pieces, kAmpleWait) == PushOutcome::Written; }, 20s, 5ms));
  EXPECT_THAT(units_in(wait_for_input(pid, 2 * kUnitBytes)), ::testing::ElementsAre(7, 8));
}

TEST_F(Feed, AHelperThatTakesNothingForTooLongIsStartedAfresh) {
  testing::LogCapture logs("kavri_sink::pipewire");
  HelperFeed feed("Test", kQuick);
  ASSERT_TRUE(feed.start(recorder()));
  const pid_t stuck = *feed.pid();
  stop_process(stuck);
  std::uint8_t n = 1;
  // Pushes at a phone's pace until a fresh helper takes one whole.
  ASSERT_TRUE(testing::wait_until(
      [&] { return push_shared(feed, unit_of(n++)) == PushOutcome::Written && feed.pid() != stuck; }, 10s, 30ms));
  const pid_t fresh = *feed.pid();
  const std::uint8_t last = n;
  EXPECT_EQ(push_shared(feed, unit_of(last), kAmpleWait), PushOutcome::Written);
  // The stopped helper is killed (a stopped process dies of SIGKILL too).
  EXPECT_TRUE(testing::wait_until([&] { return !runs(stuck); }, 5s));
  // The fresh helper's stream starts with a whole unit: nothing of what the
  // stuck one was given is carried over.
  std::vector<int> units;
  testing::wait_until([&] { return !(units = units_in(input_of(fresh))).empty() && units.back() == last; }, 5s, 5ms);
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units.back(), last);
  EXPECT_TRUE(std::is_sorted(units.begin(), units.end()));
  EXPECT_THAT(units, ::testing::Not(::testing::Contains(0xFF)));
  const auto lines = logs.lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                         HasSubstr("warning|Test program sh (pid " + std::to_string(stuck) + ") took no input for"),
                         HasSubstr("; restarting it"))));
  EXPECT_THAT(lines, ::testing::Contains("info|Test program sh restarted (pid " + std::to_string(fresh) + ")"));
}

// Small notes never fill the pipe, so a helper that stops reading them is
// told by what stays unread: a reading helper keeps its place however long it
// runs, a stopped one is given up once its notes have waited stall_limit, and
// descriptors named in the command reach every start of it.
TEST_F(Feed, AHelperOfSmallNotesIsGivenUpByItsUnreadInput) {
  testing::LogCapture logs("kavri_sink::pipewire");
  ManualFeedClock clock;
  HelperFeed feed("Test", kQuick, clock.now());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The helper records what it reads and what its descriptor 3 holds.
  HelperCommand notes{"sh", {"-c", "cat <&3 > \"$0.fd3.$$\"; exec cat > \"$0.$$\"", (dir / "in").string()}};
  notes.inherited_fds = {fds[0]};
  notes.stall_by_unread_input = true;
  ASSERT_TRUE(::write(fds[1], "three", 5) == 5);
  ::close(fds[1]);
  ASSERT_TRUE(feed.start(notes));
  const pid_t reading = *feed.pid();
  const std::uint8_t note[16] = {1};
  const UnitPiece unit[] = {{note}};
  for (std::size_t i = 1; i <= 20; ++i) {  // well past stall_limit
    EXPECT_EQ(feed.push(unit, 10ms), PushOutcome::Written);
    // The helper reads the note before the clock moves on, as it does at
    // any pace of the feed's.
    wait_for_input(reading, i * 16);
    clock.advance(30ms);
  }
  EXPECT_EQ(feed.pid(), reading);
  EXPECT_EQ(wait_for_input(reading, 20 * 16).size(), 20u * 16);
  EXPECT_EQ(testing::read_file(dir / ("in.fd3." + std::to_string(reading))), "three");

  stop_process(reading);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        clock.advance(30ms);
        return feed.push(unit, 10ms) == PushOutcome::Written && feed.pid() != reading;
      },
      10s, 0ms));
  const pid_t fresh = *feed.pid();
  EXPECT_TRUE(testing::wait_until([&] { return !runs(reading); }, 5s));
  EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("warning|Test program sh (pid " + std::to_string(reading) +
                                                          ") took no input for")));
  // The fresh helper got the descriptor too (its read end, whose writer is
  // gone: it reads nothing and goes on to its notes).
  EXPECT_FALSE(wait_for_input(fresh, 16).empty());
  ::close(fds[0]);
}

// A helper that ends at once, again and again, is started again at most once
// per gap, the gap doubling up to its limit: however fast the pushes come.
TEST_F(Feed, HelpersThatEndAreRestartedAtARateThatFalls) {
  testing::LogCapture logs("kavri_sink::pipewire");
  ManualFeedClock clock;
  HelperFeed feed("Test", kQuick, clock.now());
  ASSERT_TRUE(feed.start({"sh", {"-c", "exit 3"}}));
  const auto started = clock.read();
  std::size_t ended = 0;  // give-ups
  const SharedBytes unit = unit_of(1);
  while (clock.read() - started < 3s) {
    // A running helper is pushed to at this instant until it has ended and
    // been given up, however long it takes to exit: the clock moves on by
    // one push's interval only then.
    const auto running = feed.pid();
    (void)push_shared(feed, unit, 0ms);
    if (running && feed.pid() == running) {
      ASSERT_TRUE(testing::wait_until(
          [&] {
            (void)push_shared(feed, unit, 0ms);
            return feed.pid() != running;
          },
          5s));
    }
    clock.advance(5ms);
  }
  const auto elapsed = clock.read() - started;
  std::size_t restarts = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("; restarting it") != std::string::npos) ++ended;
    if (line.find("restarted") != std::string::npos) ++restarts;
  }
  EXPECT_GE(restarts, 2u);
  // At once, then after 400 ms, then every 800 ms at most.
  EXPECT_LE(restarts, 2 + static_cast<std::size_t>(elapsed / kQuick.max_restart_gap));
  EXPECT_GE(ended, restarts);
  EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("exited with status 3; restarting it")));
  EXPECT_THAT(logs.lines(), ::testing::Contains(HasSubstr("exited with status 3; restarting it in ")));
}

TEST_F(Feed, AStoppedFeedOrOneThatNeverStartedRestartsNothing) {
  testing::LogCapture logs("kavri_sink::pipewire");
  ManualFeedClock clock;
  HelperFeed never("Test", kQuick, clock.now());
  EXPECT_FALSE(never.start({"kavri-no-such-program", {}}));
  EXPECT_FALSE(never.pid().has_value());

  HelperFeed stopped("Test", kQuick, clock.now());
  ASSERT_TRUE(stopped.start(recorder()));
  const pid_t pid = *stopped.pid();
  EXPECT_TRUE(stopped.stop());
  EXPECT_FALSE(stopped.stop());
  EXPECT_TRUE(testing::wait_until([&] { return !runs(pid); }, 5s));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(push_shared(never, unit_of(1)), PushOutcome::Dropped);
    EXPECT_EQ(push_shared(stopped, unit_of(1)), PushOutcome::Dropped);
    clock.advance(kQuick.max_restart_gap / 2);
  }
  EXPECT_FALSE(never.pid().has_value());
  EXPECT_FALSE(stopped.pid().has_value());
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavri::sink
