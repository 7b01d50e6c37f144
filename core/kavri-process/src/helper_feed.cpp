#include "helper_feed.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "logging.h"

namespace kavri::sink {
namespace {

auto feed_log() { return logging::logger("kavri_sink::pipewire"); }

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

// Why a helper's input is gone. A helper that exits closes its input a moment
// before it can be reaped, so its end is awaited briefly.
std::string how_it_ended(PipedChild& child) {
  for (int tries = 0; tries < 20; ++tries) {
    if (auto how = child.ended()) return *how;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "closed its input";
}

// Starts one helper with the command's descriptors (made afresh when it
// makes them), its standard error carried by the command's relay if it has
// one.
Result<PipedChild> start_helper(const HelperCommand& command, const std::string& role) {
  std::vector<int> descriptors = command.inherited_fds;
  if (command.descriptors_for_start) {
    auto fresh = command.descriptors_for_start();
    if (!fresh) return fresh.error().context("cannot start " + command.program);
    descriptors = std::move(fresh).value();
  }
  std::optional<LineRelay::Pipe> errors;
  if (command.error_relay) {
    auto pipe = command.error_relay->open_pipe();
    if (pipe) {
      errors.emplace(std::move(pipe).value());
    } else {
      feed_log()->warn("{} program {}'s messages are not logged: {}", role, command.program,
                       pipe.error().in_one_line());
    }
  }
  auto started = PipedChild::spawn_with_piped_stdin(command.program, command.args, command.pipe_bytes, descriptors,
                                                      errors ? errors->write_fd() : -1);
  if (started && errors) {
    command.error_relay->carry(std::move(*errors),
                               fmt::format("{} program {} (pid {})", role, command.program, started->pid()));
  }
  return started;
}

}  // namespace

HelperFeed::HelperFeed(std::string role, RestartTimes times, std::function<Clock::time_point()> now)
    : role_(std::move(role)), times_(times), now_(std::move(now)), schedule_(times) {}

bool HelperFeed::start(HelperCommand command) {
  kept_.clear();
  kept_offset_ = 0;
  keeping_up_ = true;
  schedule_.cancel();
  command_.reset();
  auto started = start_helper(command, role_);
  // The earlier helper's handle goes here, whether or not this one started.
  child_.reset();
  if (!started) return false;
  child_.emplace(std::move(started).value());
  const auto now = now_();
  last_progress_ = now;
  unread_after_push_ = 0;
  schedule_.started(now);
  command_ = std::move(command);
  return true;
}

PushOutcome HelperFeed::push(std::span<const UnitPiece> unit, std::chrono::milliseconds wait) {
  // At most one restart per push: a helper that fails at once is not
  // started again and again within one call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!child_ && !restart_if_due(now_())) return PushOutcome::Dropped;
    const Attempt outcome = write_unit(unit, wait);
    if (command_->stall_by_unread_input && outcome != Attempt::Failed) {
      unread_after_push_ = child_->unread_input_bytes().value_or(0);
    }
    switch (outcome) {
      case Attempt::Written:
        return PushOutcome::Written;
      case Attempt::Begun:
        return PushOutcome::Begun;
      case Attempt::Dropped:
        return PushOutcome::Dropped;
      case Attempt::Failed:
        give_up(now_(), failure_);
        break;
    }
  }
  return PushOutcome::Dropped;
}

HelperFeed::Attempt HelperFeed::write_unit(std::span<const UnitPiece> unit, std::chrono::milliseconds wait) {
  const bool by_unread = command_->stall_by_unread_input;
  if (by_unread) {
    const auto unread = child_->unread_input_bytes().value_or(0);
    if (unread == 0 || unread < unread_after_push_) {
      last_progress_ = now_();
    } else if (const auto idle = now_() - last_progress_; idle >= times_.stall_limit) {
      failure_ = "took no input for " + seconds_text(idle);
      return Attempt::Failed;
    }
  }
  auto deadline = keeping_up_ ? Clock::now() + wait : Clock::now();
  auto write = [&](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
    auto n = child_->write_until(bytes, deadline);
    if (!n) {
      failure_ = how_it_ended(*child_);
      return std::nullopt;
    }
    if (*n > 0 && !by_unread) last_progress_ = now_();
    return *n;
  };
  // Given up: not keeping up, and nothing taken for too long.
  auto stalled = [&] {
    keeping_up_ = false;
    const auto idle = now_() - last_progress_;
    if (idle < times_.stall_limit) return false;
    failure_ = "took no input for " + seconds_text(idle);
    return true;
  };

  if (!kept_.empty()) {
    while (!kept_.empty()) {
      const auto rest = kept_.front().span().subspan(kept_offset_);
      auto n = write(rest);
      if (!n) return Attempt::Failed;
      kept_offset_ += *n;
      if (*n < rest.size()) break;
      kept_.pop_front();
      kept_offset_ = 0;
    }
    if (!kept_.empty()) return stalled() ? Attempt::Failed : Attempt::Dropped;
    // The helper reads again: the new unit may wait as a fresh one would.
    keeping_up_ = true;
    deadline = Clock::now() + wait;
  }

  for (std::size_t i = 0; i < unit.size(); ++i) {
    auto n = write(unit[i].bytes);
    if (!n) return Attempt::Failed;
    if (*n == unit[i].bytes.size()) continue;
    const bool nothing_went_in = *n == 0 && std::all_of(unit.begin(), unit.begin() + i,
                                                        [](const UnitPiece& p) { return p.bytes.empty(); });
    if (!nothing_went_in) keep_rest(unit, i, *n);
    if (stalled()) return Attempt::Failed;
    return nothing_went_in ? Attempt::Dropped : Attempt::Begun;
  }
  keeping_up_ = true;
  return Attempt::Written;
}

void HelperFeed::keep_rest(std::span<const UnitPiece> unit, std::size_t index, std::size_t offset) {
  kept_offset_ = 0;
  for (std::size_t i = index; i < unit.size(); ++i) {
    const UnitPiece& piece = unit[i];
    const std::size_t from = i == index ? offset : 0;
    if (piece.owner != nullptr) {
      if (kept_.empty()) kept_offset_ = from;
      kept_.push_back(*piece.owner);
    } else {
      kept_.push_back(SharedBytes::copy_of(piece.bytes.subspan(from)));
    }
  }
}

void HelperFeed::give_up(Clock::time_point now, const std::string& why) {
  const pid_t pid = child_ ? child_->pid() : -1;
  if (child_) {
    // Already ended: nothing to kill, and the handle reaps it.
    (void)child_->kill();
    child_.reset();
  }
  kept_.clear();
  kept_offset_ = 0;
  keeping_up_ = true;
  const auto in = schedule_.given_up(now) - now;
  feed_log()->warn("{} program {} (pid {}) {}; {}", role_, command_->program, pid, why,
                   in <= Clock::duration::zero() ? std::string("restarting it") : "restarting it in " + seconds_text(in));
}

bool HelperFeed::restart_if_due(Clock::time_point now) {
  if (!command_ || !schedule_.due(now)) return false;
  auto started = start_helper(*command_, role_);
  schedule_.restart_tried(now, started.ok());
  if (!started) {
    feed_log()->warn("{} program {} could not be restarted: {}; trying again in {}", role_, command_->program,
                     started.error().in_one_line(), seconds_text(*schedule_.restart_at() - now));
    return false;
  }
  child_.emplace(std::move(started).value());
  last_progress_ = now;
  unread_after_push_ = 0;
  keeping_up_ = true;
  feed_log()->info("{} program {} restarted (pid {})", role_, command_->program, child_->pid());
  return true;
}

bool HelperFeed::stop() {
  command_.reset();
  schedule_.cancel();
  kept_.clear();
  kept_offset_ = 0;
  if (!child_) return false;
  // A helper that has already ended cannot be signalled; either way it is
  // released here and nothing more can be done about it.
  (void)child_->kill();
  child_.reset();
  return true;
}

std::optional<pid_t> HelperFeed::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

}  // namespace kavri::sink
