#include "mic_keeper_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using Clock = MicKeeperMachine::Clock;
using std::chrono::milliseconds;

Clock::time_point moment(milliseconds ms) { return Clock::time_point{} + std::chrono::hours(1) + ms; }
milliseconds offset(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - moment(0ms)); }

constexpr DevicesCheck kPresent{DevicesCheck::Present};
constexpr DevicesCheck kMade{DevicesCheck::Present, true, true};
constexpr DevicesCheck kUnreachable{DevicesCheck::Unreachable};
constexpr DevicesCheck kRefused{DevicesCheck::Refused};
constexpr DevicesCheck kNoPactl{DevicesCheck::NoPactl};
// The sink was not listed and its load ran out of time.
constexpr DevicesCheck kSinkGone{DevicesCheck::Unreachable, true, false};

std::string said(const CheckNotices& n) {
  std::string text;
  if (n.registered) text += "registered ";
  if (n.answers_again) text += "answers-again ";
  if (n.not_published) text += "not-published ";
  return text.empty() ? "-" : text.substr(0, text.size() - 1);
}

// Does what the machine says, as the keeper does, each check taking no time
// and finding what `checks` says in turn; a subscription runs once started.
// Whenever the machine would wait for an event alone, a check is asked for
// 10 s later. Gives the instants of the checks.
std::vector<milliseconds> checks_run(const std::vector<DevicesCheck>& checks) {
  MicKeeperMachine machine;
  Clock::time_point now = moment(0ms);
  machine.check_asked();
  std::vector<milliseconds> ran;
  while (ran.size() < checks.size()) {
    const KeeperStep step = machine.next(now);
    switch (step.action) {
      case KeeperStep::RunCheck:
        ran.push_back(offset(now));
        (void)machine.checked(now, checks[ran.size() - 1], 0);
        break;
      case KeeperStep::StartSubscription:
        machine.subscribed(now, true);
        break;
      case KeeperStep::Wait:
        if (step.until) {
          EXPECT_GT(*step.until, now);
          EXPECT_EQ(machine.next(*step.until - 1ms).action, KeeperStep::Wait);
          now = *step.until;
        } else {
          now += 10s;
          machine.check_asked();
        }
        break;
    }
  }
  return ran;
}

TEST(MicKeeperMachine, ChecksAreTriedAgainAfterPausesThatDoubleAndAfreshOnceTheDevicesAreFound) {
  struct Case {
    std::string what;
    std::vector<DevicesCheck> checks;
    std::vector<milliseconds> ran;
  };
  const std::vector<Case> cases = {
      {"the server never answers",
       {kUnreachable, kUnreachable, kUnreachable, kUnreachable, kUnreachable, kUnreachable, kUnreachable},
       {0ms, 250ms, 750ms, 1750ms, 3750ms, 5750ms, 7750ms}},
      {"a refusal is tried again as well", {kRefused, kRefused, kUnreachable, kRefused}, {0ms, 250ms, 750ms, 1750ms}},
      {"found: nothing is tried until asked, and the pauses begin afresh",
       {kUnreachable, kUnreachable, kPresent, kUnreachable, kUnreachable},
       {0ms, 250ms, 750ms, 10750ms, 11000ms}},
      {"found at once", {kMade, kPresent, kUnreachable, kUnreachable}, {0ms, 10s, 20s, 20250ms}},
      // No retry without pactl, but the pause it had reached is kept.
      {"pactl missing", {kUnreachable, kNoPactl, kUnreachable, kUnreachable}, {0ms, 250ms, 10250ms, 10750ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checks_run(c.checks), c.ran);
  }
}

// What each check in turn has the keeper say, and the generation after it.
TEST(MicKeeperMachine, EachGenerationOfTheSinkIsSaidRegisteredOnceAndFailuresOncePerRun) {
  struct Step {
    DevicesCheck check;
    std::string said;
    std::uint64_t generation;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"made, then found", {{kMade, "registered", 1}, {kPresent, "-", 1}}},
      {"found left behind", {{kPresent, "registered", 1}, {kPresent, "-", 1}}},
      {"made again after a loss the subscription did not report",
       {{kMade, "registered", 1}, {kMade, "registered", 2}, {kPresent, "-", 2}}},
      {"unreachable, then found",
       {{kUnreachable, "not-published", 0}, {kUnreachable, "-", 0}, {kPresent, "registered answers-again", 1}}},
      {"refused after being found: the sink stays known until it is not listed",
       {{kPresent, "registered", 1}, {kRefused, "not-published", 1}, {kRefused, "-", 1},
        {kPresent, "answers-again", 1}}},
      {"the sink not listed, then made",
       {{kMade, "registered", 1}, {kSinkGone, "not-published", 0}, {kMade, "registered answers-again", 2}}},
      {"the sink not listed, then found",
       {{kPresent, "registered", 1}, {kSinkGone, "not-published", 0}, {kPresent, "registered answers-again", 2}}},
      // A missing pactl is not the server's failure: the failure after it
      // is said, and no answer again.
      {"pactl missing",
       {{kNoPactl, "-", 0}, {kUnreachable, "not-published", 0}, {kNoPactl, "-", 0}, {kPresent, "registered", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicKeeperMachine machine;
    Clock::time_point now = moment(0ms);
    for (const Step& s : c.steps) {
      machine.check_asked();
      ASSERT_EQ(machine.next(now).action, KeeperStep::RunCheck);
      EXPECT_EQ(said(machine.checked(now, s.check, 0)), s.said);
      EXPECT_EQ(machine.generation(), s.generation);
      if (machine.next(now).action == KeeperStep::StartSubscription) machine.subscribed(now, true);
      now += 10s;
    }
  }
}

// The subscription is started after the first check that finds the devices,
// before a check asked for meanwhile, and again after each that finds them
// while none runs.
TEST(MicKeeperMachine, TheSubscriptionIsStartedOnceTheDevicesAreFoundAndAgainOnceItIsGone) {
  MicKeeperMachine machine;
  machine.check_asked();
  ASSERT_EQ(machine.next(moment(0ms)).action, KeeperStep::RunCheck);
  (void)machine.checked(moment(0ms), kUnreachable, 0);
  EXPECT_EQ(machine.next(moment(0ms)).action, KeeperStep::Wait);
  machine.check_asked();
  ASSERT_EQ(machine.next(moment(10ms)).action, KeeperStep::RunCheck);
  (void)machine.checked(moment(10ms), kMade, 0);
  machine.check_asked();
  EXPECT_EQ(machine.next(moment(10ms)).action, KeeperStep::StartSubscription);
  // It could not be started: asked again after the next check that finds
  // the devices.
  machine.subscribed(moment(10ms), false);
  ASSERT_EQ(machine.next(moment(10ms)).action, KeeperStep::RunCheck);
  (void)machine.checked(moment(20ms), kPresent, 0);
  ASSERT_EQ(machine.next(moment(20ms)).action, KeeperStep::StartSubscription);
  machine.subscribed(moment(20ms), true);
  const KeeperStep idle = machine.next(moment(20ms));
  EXPECT_EQ(idle.action, KeeperStep::Wait);
  EXPECT_FALSE(idle.until.has_value());
  EXPECT_FALSE(machine.watching_socket());
  // Running: not started again.
  machine.check_asked();
  ASSERT_EQ(machine.next(moment(30ms)).action, KeeperStep::RunCheck);
  (void)machine.checked(moment(30ms), kPresent, 0);
  EXPECT_EQ(machine.next(moment(30ms)).action, KeeperStep::Wait);
  // It ends: the sink is lost, and found again is a new generation.
  machine.subscription_ended(moment(40ms));
  EXPECT_EQ(machine.generation(), 0u);
  EXPECT_TRUE(machine.watching_socket());
  EXPECT_EQ(machine.next(moment(40ms)).until, moment(290ms));
  ASSERT_EQ(machine.next(moment(290ms)).action, KeeperStep::RunCheck);
  EXPECT_EQ(said(machine.checked(moment(290ms), kPresent, 0)), "registered");
  EXPECT_EQ(machine.generation(), 2u);
  EXPECT_EQ(machine.next(moment(290ms)).action, KeeperStep::StartSubscription);
}

// A subscription that ends within longest_retry (2 s) of its start keeps the
// pauses growing, though each check finds the devices; one that lived longer
// begins them afresh.
TEST(MicKeeperMachine, SubscriptionsThatEndSoonAfterTheirStartKeepThePausesGrowing) {
  struct Case {
    std::string what;
    std::vector<milliseconds> lives;   // of each subscription in turn
    std::vector<milliseconds> checks;  // the instants of the checks after each end
  };
  const std::vector<Case> cases = {
      {"each ends at once", {0ms, 0ms, 0ms, 0ms, 0ms}, {250ms, 750ms, 1750ms, 3750ms, 5750ms}},
      {"each lives 3 s", {3s, 3s, 3s}, {3250ms, 6500ms, 9750ms}},
      {"just under 2 s, then 2 s", {1999ms, 1999ms, 2s, 0ms}, {2249ms, 4748ms, 7748ms, 7998ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicKeeperMachine machine;
    Clock::time_point now = moment(0ms);
    machine.check_asked();
    std::vector<milliseconds> got;
    for (const milliseconds life : c.lives) {
      ASSERT_EQ(machine.next(now).action, KeeperStep::RunCheck);
      (void)machine.checked(now, kPresent, 0);
      ASSERT_EQ(machine.next(now).action, KeeperStep::StartSubscription);
      machine.subscribed(now, true);
      now += life;
      machine.subscription_ended(now);
      const KeeperStep wait = machine.next(now);
      ASSERT_EQ(wait.action, KeeperStep::Wait);
      ASSERT_TRUE(wait.until.has_value());
      now = *wait.until;
      got.push_back(offset(now));
    }
    EXPECT_EQ(got, c.checks);
  }
}

// While a retry is awaited, a socket other than the one there at the last
// check makes it due at once; none, or the same, does not.
TEST(MicKeeperMachine, ANewSocketOfTheServerMakesTheAwaitedRetryDueAtOnce) {
  struct Case {
    std::uint64_t at_check, seen;
    bool due;
  };
  for (const Case& c : {Case{0, 0, false}, Case{0, 5, true}, Case{5, 5, false}, Case{5, 6, true}, Case{5, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.at_check) + " then " + std::to_string(c.seen));
    MicKeeperMachine machine;
    machine.check_asked();
    ASSERT_EQ(machine.next(moment(0ms)).action, KeeperStep::RunCheck);
    (void)machine.checked(moment(0ms), kUnreachable, c.at_check);
    ASSERT_TRUE(machine.watching_socket());
    machine.socket_seen(moment(100ms), c.seen);
    EXPECT_EQ(machine.next(moment(100ms)).action, c.due ? KeeperStep::RunCheck : KeeperStep::Wait);
  }
  // With no retry awaited, the socket is no reason for a check.
  MicKeeperMachine machine;
  machine.check_asked();
  (void)machine.checked(moment(0ms), kNoPactl, 0);
  EXPECT_FALSE(machine.watching_socket());
  machine.socket_seen(moment(100ms), 5);
  EXPECT_EQ(machine.next(moment(100ms)).action, KeeperStep::Wait);
  EXPECT_FALSE(machine.next(moment(100ms)).until.has_value());
}

}  // namespace
}  // namespace kavri::sink
