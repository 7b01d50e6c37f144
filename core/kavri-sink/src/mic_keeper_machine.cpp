/*
 * Turns each event the keeper reports into state: checked, subscribed, subscription_ended and
 * socket_seen set the generation, the retry instant, its pause and the subscription flags, and
 * next reads only that state to choose the step.
 */
#include "mic_keeper_machine.h"

#include <algorithm>

namespace kavri::sink {

CheckNotices MicKeeperMachine::checked(Clock::time_point now, const DevicesCheck& check, std::uint64_t socket) {
  check_asked_ = false;
  socket_at_last_check_ = socket;
  // A load in this check gives a number never used before; a sink neither listed nor made is
  // unknown, generation 0.
  if (check.sink_made) {
    generation_ = next_generation_++;
    sink_known_ = true;
  } else if (check.sink_missing) {
    sink_known_ = false;
    generation_ = 0;
  }
  CheckNotices notices;
  if (check.outcome == DevicesCheck::Present) {
    // Found without being known (the first check, or after a loss) takes a new number: after
    // subscription_ended, generation 1 found again becomes 2.
    if (!sink_known_) generation_ = next_generation_++;
    sink_known_ = true;
    notices.registered = registered_generation_ != generation_;
    registered_generation_ = generation_;
    notices.answers_again = !answered_last_;
    answered_last_ = true;
    retry_at_.reset();
    if (!short_lived_) pause_ = times_.first_retry;
    subscription_wanted_ = !subscription_running_;
    return notices;
  }
  // Said only on the first failure after a Present or NoPactl check; NoPactl counts as answered,
  // so the failure after it is said again.
  notices.not_published = check.outcome != DevicesCheck::NoPactl && answered_last_;
  answered_last_ = check.outcome == DevicesCheck::NoPactl;
  if (check.outcome == DevicesCheck::NoPactl) {
    retry_at_.reset();
  } else {
    retry_after_pause(now);
  }
  return notices;
}

void MicKeeperMachine::subscribed(Clock::time_point now, bool running) {
  subscription_wanted_ = false;
  subscription_running_ = running;
  subscribed_at_ = now;
}

void MicKeeperMachine::subscription_ended(Clock::time_point now) {
  subscription_running_ = false;
  sink_known_ = false;
  generation_ = 0;
  short_lived_ = now - subscribed_at_ < times_.longest_retry;
  retry_after_pause(now);
}

void MicKeeperMachine::socket_seen(Clock::time_point now, std::uint64_t socket) {
  if (retry_at_ && socket != 0 && socket != socket_at_last_check_) retry_at_ = now;
}

KeeperStep MicKeeperMachine::next(Clock::time_point now) const {
  if (subscription_wanted_) return {KeeperStep::StartSubscription, std::nullopt};
  if (check_asked_ || (retry_at_ && now >= *retry_at_)) return {KeeperStep::RunCheck, std::nullopt};
  return {KeeperStep::Wait, retry_at_};
}

void MicKeeperMachine::retry_after_pause(Clock::time_point now) {
  // From first_retry 250 ms, retries come at +250, +500 and +1000 ms, then every 2000 ms.
  retry_at_ = now + pause_;
  pause_ = std::min(pause_ * 2, times_.longest_retry);
}

}  // namespace kavri::sink
