// The microphone's two devices in the sound server: the null sink
// "kavri_mic_sink" that the player plays into and the source "kavri_mic"
// remapped from its monitor, made with `pactl load-module` whenever they are
// missing: at the first check, and again whenever the sound server lost them
// (it was restarted, alone or with PipeWire, or a module was unloaded) or a
// check is asked for (the player had to be restarted). Only what is missing
// is loaded: loading a name that exists would add a second device of it.
//
// All of it runs on a thread of its own (the keeper), never on the caller's:
// a pactl run takes 8 to 80 ms and up to MicTimes::run_limit when the server
// hangs. The keeper learns of losses from `pactl subscribe`, which reports
// every removed sink, source and module (pactl_events.h) and ends when the
// sound server goes away; while the server does not answer, it tries again
// after a pause that doubles from MicTimes::first_retry to longest_retry, and
// at once when the server's socket ($XDG_RUNTIME_DIR/pulse/native, or the
// path PULSE_SERVER names) appears anew, looked at every socket_look_every
// (mic_keeper_machine.h decides; this class does what it says). Idle, it
// waits on the subscription alone: no timer runs.
//
// Whenever a check finds both devices listed for a sink not yet announced
// (the first time, and again after each loss), the keeper logs
// "Successfully registered PipeWire system Audio/Source mic node
// 'kavri_mic'" (target kavri_sink::pipewire): never while they are not
// known to be there.
//
// The keeper's children (pactl runs, the subscription) are started on its
// thread and end with it (child_start.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "mic_keeper_machine.h"

namespace kavri::sink {

class MicDevices {
 public:
  // Starts nothing: the keeper starts with the first check_and_wait.
  explicit MicDevices(MicTimes times = {}) : times_(times) {}
  MicDevices(const MicDevices&) = delete;
  MicDevices& operator=(const MicDevices&) = delete;
  // Stops the keeper.
  ~MicDevices();

  // Starts the keeper if it does not run, has it check the devices at once
  // (making what is missing) and waits until that check is done: at most one
  // pactl run per device listed and made, each bounded by times.run_limit;
  // the first run out of time ends the check (logged at warn: the
  // microphone is then not published until the server answers).
  void check_and_wait();
  // Asks the keeper for a check as soon as it can; never waits. Any thread.
  void check_soon();
  // The sink the player is to play into: 0 while the sink is not known to
  // exist, and a new number each time it was made again or found again after
  // the server had gone away (a player started for an earlier number plays
  // into nothing). Any thread; never waits.
  std::uint64_t sink_generation() const;
  // Ends the keeper and its subscription; waits for the check in progress,
  // if any. Idempotent.
  void stop();

 private:
  void run();
  // Wakes the keeper's wait. Called with mutex_ held (wake_fd_ stays open).
  void wake();

  const MicTimes times_;
  mutable std::mutex mutex_;
  std::condition_variable checked_;
  // Guarded by mutex_: checks asked for and done so far, the sink's
  // generation (0: not known to exist), and whether the keeper is to end.
  std::uint64_t checks_asked_ = 0;
  std::uint64_t checks_done_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  // Written only by the callers of check_and_wait and stop (the sink's
  // owner, one at a time); wakes the keeper's wait.
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace kavri::sink
