// A helper program that a sink keeps running and feeds, through its standard
// input, a stream of units (a frame, a block of samples) that the program
// reads back by their size alone: the stream has no headers, so a unit must
// never be split or interleaved with another.
//
// A helper that stops reading must never hold up its caller (the media
// thread, which feeds the camera and the microphone in turn). So:
//  - a push waits for the pipe at most the time its caller gives, and only
//    while the helper keeps up: once a push has run out of time, the next
//    ones do not wait at all until a whole unit has gone in again;
//  - what the pipe does not take is dropped whole, except the rest of a unit
//    of which a part went in: that rest is kept and written before anything
//    new, and new units are dropped until it is. A piece that lies in a
//    shared buffer (a frame's plane) is kept by reference, anything else
//    (samples lent for the call) is copied; units that go in whole are
//    written straight from the caller's bytes;
//  - a helper that takes no byte for `stall_limit` while units wait is
//    stuck: it is killed and started afresh, and so is one that has ended or
//    closed its input, on the schedule of restart_schedule.h (at once, then
//    gaps doubling from `first_restart_gap` up to `max_restart_gap`, afresh
//    after `settled_after` of running), so that a server that never answers
//    (every fresh helper stuck again) costs one start per gap. A restart
//    happens within a push: the unit in hand is the new helper's first.
// Each give-up is logged at warn with the reason, each restart at info
// (target kavri_sink::pipewire, the PipeWire sinks being the feeds' users);
// what the helper itself says on its standard error is logged by the
// command's relay, if it has one.
//
// Not thread-safe: its owner serialises the calls. Restarts start the helper
// on the calling thread, which must live as long as the helper should
// (piped_child.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line_relay.h"
#include "piped_child.h"
#include "restart_schedule.h"
#include "shared_bytes.h"

namespace kavri::sink {

// What a sink runs: a program and its arguments, as data, and the size its
// input pipe is given (0: the system's; see spawn_with_piped_stdin).
struct HelperCommand {
  std::string program;
  std::vector<std::string> args;
  std::size_t pipe_bytes = 0;
  // Descriptors every start of the helper gets as its 3, 4, ...; the sink
  // owns them and keeps them open while the command may start.
  std::vector<int> inherited_fds = {};
  // When given, called before every start (the first and each restart, on
  // the starting thread, under whatever serialises the feed's calls) for
  // the descriptors that start gets in place of inherited_fds: made afresh
  // for each program, owned by the sink and kept open while the program may
  // run. An error is a start that failed.
  std::function<Result<std::vector<int>>()> descriptors_for_start = {};
  // For units that are small notes, which the pipe holds for minutes: the
  // pipe never fills, so the helper counts as taking no input while what was
  // written stays unread in the pipe (its unread byte count falls neither to
  // 0 nor below what the last push left), not while writes wait.
  bool stall_by_unread_input = false;
  // Where the helper's standard error goes: with a relay, every start gets a
  // pipe of its own that the relay carries into the log, each line as
  // "<role> program <program> (pid N): <line>" (line_relay.h); without one,
  // or when the relay has no pipe to give, the null device. Shared by the
  // sink and the commands it gives.
  std::shared_ptr<LineRelay> error_relay = nullptr;
};

// One piece of a unit: bytes lent for the call (an unsent rest of them is
// copied), or all the bytes of a shared buffer, given as `owner` too (an
// unsent rest is kept by reference).
struct UnitPiece {
  std::span<const std::uint8_t> bytes;
  const SharedBytes* owner = nullptr;
};

enum class PushOutcome {
  Written,  // the whole unit went in
  Begun,    // a part went in; the rest is kept and goes first next time
  Dropped,  // nothing of it went in (no helper, or no room in time)
};

class HelperFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // `role` names the helper in log lines, e.g. "Camera" or "Microphone".
  // `now` gives the instants that the stall limit and the restart schedule
  // are measured in, read on the calling thread (a test's manual clock may
  // stand in for the steady clock); the waits for the pipe are real time
  // whatever it gives.
  explicit HelperFeed(std::string role, RestartTimes times = {}, std::function<Clock::time_point()> now = Clock::now);

  // Starts `command` in place of an earlier helper, whose handle is released
  // (its input closed, the process left alone), and forgets what that one
  // had not taken. False when the program cannot be started: there is then
  // no helper, and none is restarted until the next start.
  bool start(HelperCommand command);

  // Writes one unit (its pieces one after another), waiting at most `wait`
  // for the pipe (see above). Restarts the helper first when it is due.
  PushOutcome push(std::span<const UnitPiece> unit, std::chrono::milliseconds wait);

  // Kills the helper; nothing is restarted until the next start. True when
  // there was one.
  bool stop();

  // The running helper's process id; none while a restart is awaited.
  std::optional<pid_t> pid() const;

 private:
  enum class Attempt { Written, Begun, Dropped, Failed };

  // Writes what is kept, then the unit; Failed when the helper's input is
  // gone (failure_ then says how).
  Attempt write_unit(std::span<const UnitPiece> unit, std::chrono::milliseconds wait);
  // Keeps what is left of `unit` from piece `index`, byte `offset` on.
  void keep_rest(std::span<const UnitPiece> unit, std::size_t index, std::size_t offset);
  // Gives the helper up (it is killed) and sets when the next one may start.
  void give_up(Clock::time_point now, const std::string& why);
  // Starts the next helper if one is due; true when one runs.
  bool restart_if_due(Clock::time_point now);

  std::string role_;
  RestartTimes times_;
  std::function<Clock::time_point()> now_;
  std::optional<HelperCommand> command_;  // none: never started, or stopped
  std::optional<PipedChild> child_;
  Clock::time_point last_progress_{};
  // stall_by_unread_input: what the pipe held unread after the last push.
  std::size_t unread_after_push_ = 0;
  // Whether the helper took the last unit in time; while false, pushes do
  // not wait.
  bool keeping_up_ = true;
  // The rest of a unit that went in partly: kept_.front() from kept_offset_.
  std::deque<SharedBytes> kept_;
  std::size_t kept_offset_ = 0;
  RestartSchedule schedule_;
  std::string failure_;
};

}  // namespace kavri::sink
