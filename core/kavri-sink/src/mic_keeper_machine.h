// The decisions of the keeper of the microphone's devices (mic_devices.h):
// given what happened (a check asked for, a check's result, the subscription
// started or ended, the sound server's socket looked at), it says what to do
// next (run a check, start `pactl subscribe`, or wait) and which generation
// the null sink is of. The keeper does what it says: runs the programs,
// waits, logs.
//
// Invariants:
//  - A check asked for is run before anything else but the start of a
//    subscription that the check before it called for.
//  - While the server does not answer (or refuses a load), a check is tried
//    again after a pause that doubles from first_retry up to longest_retry,
//    and at once when the server's socket is made anew. A check that finds
//    both devices begins the pauses afresh, unless the last subscription
//    ended within longest_retry of its start: a server that ends every
//    subscription at once then costs one check per longest_retry.
//  - Without pactl (it cannot be started) nothing is tried again until a
//    check is asked for.
//  - The generation is 0 while the null sink is not known to exist, and a
//    number never given before each time it is found or made after that.
//    A subscription that ends (the server went away, and its modules with
//    it) makes it 0.
//
// Reads no clock and runs nothing: every call is given the instant it is
// about, in steady time. Not thread-safe: one keeper thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri::sink {

struct MicTimes {
  // How long each pactl run may take (kHelperRunLimit, pipewire_audio_sink.h; the
  // keeper's, not part of the machine).
  std::chrono::milliseconds run_limit{1500};
  std::chrono::milliseconds first_retry{250};
  std::chrono::milliseconds longest_retry{2000};
  // How often the server's socket is looked at while a retry is awaited (a
  // stat, no connection; the keeper's, not part of the machine).
  std::chrono::milliseconds socket_look_every{100};
};

// What a check of the devices found (mic_devices.cpp lists each device and
// loads it when it is not listed, and stops at the first run that fails).
struct DevicesCheck {
  enum Outcome {
    Present,      // both devices are there (made now or before)
    Unreachable,  // a run failed or ran out of time: the server does not answer
    Refused,      // the server answered, but a load failed
    NoPactl,      // pactl cannot be started
  } outcome = Present;
  bool sink_missing = false;  // the null sink was not listed
  bool sink_made = false;     // and this check loaded it
};

// What the keeper is to say after a check.
struct CheckNotices {
  // Both devices are listed for a generation not yet said registered.
  bool registered = false;
  // Both devices are listed, and the check before did not find them (the
  // server did not answer or refused).
  bool answers_again = false;
  // The first check, or the first since the devices were last found, that
  // could not make them for a reason other than a missing pactl.
  bool not_published = false;
};

struct KeeperStep {
  enum Action { RunCheck, StartSubscription, Wait } action = Wait;
  // For Wait: the instant to go on at, whatever happens (none: only an event
  // ends the wait).
  std::optional<std::chrono::steady_clock::time_point> until;
};

class MicKeeperMachine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MicKeeperMachine(MicTimes times = {}) : times_(times) {}

  // A check is asked for: by the keeper's callers, or by a removal the
  // subscription reported (pactl_events.h).
  void check_asked() { check_asked_ = true; }
  // A check asked for or due was run and ended at `now`; `socket` is the
  // identity of the server's socket file when it began (0: none). Says what
  // to log.
  CheckNotices checked(Clock::time_point now, const DevicesCheck& check, std::uint64_t socket);
  // The subscription a step called for was started at `now`, or could not
  // be (`running` false: it is called for again after the next check that
  // finds the devices).
  void subscribed(Clock::time_point now, bool running);
  // The subscription ended at `now`.
  void subscription_ended(Clock::time_point now);
  // Whether a retry is awaited, and with it the server's socket watched.
  bool watching_socket() const { return retry_at_.has_value(); }
  // The server's socket file was looked at, at `now`: its identity (0: none).
  // One other than at the last check makes the awaited retry due at once.
  void socket_seen(Clock::time_point now, std::uint64_t socket);

  // What to do at `now`.
  KeeperStep next(Clock::time_point now) const;
  // The null sink's generation (0: not known to exist).
  std::uint64_t generation() const { return generation_; }

 private:
  void retry_after_pause(Clock::time_point now);

  MicTimes times_;
  bool check_asked_ = false;
  // Whether the null sink is the one of the current generation: no sign
  // since it was last seen that the server lost it.
  bool sink_known_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t next_generation_ = 1;
  // The generation said registered last (0: none yet).
  std::uint64_t registered_generation_ = 0;
  // Whether the last check found the devices or met no pactl; a failure after
  // either is said (not_published), later ones are not.
  bool answered_last_ = true;
  // When a check is due again (none: only when asked), the pause after that,
  // and the socket there at the last check.
  std::optional<Clock::time_point> retry_at_;
  std::chrono::milliseconds pause_ = times_.first_retry;
  std::uint64_t socket_at_last_check_ = 0;
  bool subscription_wanted_ = false;
  bool subscription_running_ = false;
  Clock::time_point subscribed_at_{};
  // Whether the last subscription ended within longest_retry of its start.
  bool short_lived_ = false;
};

}  // namespace kavri::sink
