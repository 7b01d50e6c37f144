// The PipeWire microphone. It talks to PipeWire through no library: it has
// pactl load a null sink "kavri_mic_sink" and a source "kavri_mic" remapped
// from its monitor, then runs pw-cat, which plays raw 32-bit float samples
// from its standard input into the null sink.
//
// The sound server may lose the microphone's devices at any time (a desktop
// restarts it, alone or with PipeWire): a keeper thread makes them again
// (mic_devices.h), and the player never plays into anything but its null sink
// (kMicPlayerProperties).
//
// It says it is registered ("Successfully registered PipeWire system ...")
// only once it is: when its devices are listed (mic_devices.h).
//
// A missing or failing external program never makes an operation fail: open
// succeeds without a child and push then writes nothing. A program that stops
// reading, ends or closes its input holds up no one: pushes wait for it a
// bounded time, drop what it does not take (never a part of a block) and
// start it afresh (helper_feed.h). Only the media thread may push, and it is
// where restarted programs run from (piped_child.h).
//
// Time bounds, each far from what a working program needs, so that only one
// that has stopped, hung or gone ever meets them:
//  - A block of 480 samples is 1,920 bytes; the pipe holds about 0.7 s of the
//    phone's blocks, and pw-cat takes each as it comes; a block push waits at
//    most kAudioPushWait, the length of such a block.
//  - pactl and pw-cat --help answer within tens of milliseconds, somewhat
//    more on a loaded machine: every run to completion gets kHelperRunLimit,
//    many times that. When one
//    pactl run is out of time the server does not answer and the later ones
//    are not tried, so a hung server delays the daemon's start once by that.
//  - A program that takes no byte for 2 s while units wait is stuck; restarts
//    come at most one per 30 s in the long run (restart_schedule.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "guarded.h"
#include "helper_feed.h"
#include "mic_devices.h"
#include "shared_feed.h"
#include "sink.h"

namespace kavri::sink {

inline constexpr std::chrono::milliseconds kAudioPushWait{10};
inline constexpr std::chrono::milliseconds kHelperRunLimit{1500};

// The microphone's two devices in the sound server: the null sink that the
// player plays into and the source remapped from its monitor.
inline constexpr const char* kNullSinkName = "kavri_mic_sink";
inline constexpr const char* kMicSourceName = "kavri_mic";

// The argument lists given to the external programs.
std::vector<std::string> null_sink_load_args();
std::vector<std::string> remap_source_load_args();
// `raw_option` is whether the installed pw-cat knows "-a" (raw mode); older
// ones (0.3.65, Debian 12) read raw samples from standard input by default
// and reject the option, so it is left out for them.
//
// The player is told never to play into anything but its target
// (node.dont-reconnect): without it, WirePlumber links a player whose target
// is missing, or has vanished, to the default sink (the speakers), and with
// it WirePlumber unlinks such a player and destroys its node, which then
// plays into nothing and stops reading.
inline constexpr const char* kMicPlayerProperties = "{ node.dont-reconnect = true }";
std::vector<std::string> mic_player_args(std::uint32_t sample_rate, std::uint8_t channels, bool raw_option = true);

// Whether pw-cat's help lists its raw mode ("-a, --raw"). Asked once per
// process; false when pw-cat cannot be run.
bool pw_cat_has_raw_option();

class PipeWireAudioSink final : public AudioSink {
 public:
  // Logs the name; starts nothing; never fails.
  // `times` are the devices keeper's (mic_devices.h).
  static Result<PipeWireAudioSink> create(std::string name, MicTimes times = {});

  const std::string& name() const override { return name_; }
  // Has the devices keeper (mic_devices.h) make "kavri_mic_sink" and
  // "kavri_mic" where they are missing and waits for that first check (each
  // pactl run at most times.run_limit; a server that does not answer is
  // logged at warn, and the keeper tries again on its own), then starts
  // pw-cat. From then on the keeper makes the devices again whenever the
  // server loses them, and says the microphone is registered whenever it
  // has found or made them anew. Never fails.
  Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) override;
  // Fails with "PipeWire audio sink '<name>' is closed" when closed. Otherwise
  // writes the samples' bytes (native float layout) into the child, waiting
  // at most kAudioPushWait; what is not taken is dropped as for video. While
  // the sink is not known to exist nothing is written; once it has been made
  // again, a player started before is replaced first. Never runs pactl.
  Result<void> push(std::span<const float> samples, std::int64_t pts_us) override;
  void close() override;
  bool is_open() const override { return running_->load(); }
  std::uint8_t channels() const override { return channels_; }

  std::optional<pid_t> child_pid() const;

 private:
  PipeWireAudioSink(std::string name, MicTimes times)
      : name_(std::move(name)), devices_(std::make_unique<MicDevices>(times)) {}
  HelperCommand player_command() const;

  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  SharedFeed feed_ = std::make_shared<Guarded<HelperFeed>>("Microphone");
  std::unique_ptr<MicDevices> devices_;
  // The sink generation (MicDevices) the running player was started for;
  // guarded by feed_'s mutex.
  std::uint64_t player_generation_ = 0;
  std::uint32_t sample_rate_ = 48000;
  std::uint8_t channels_ = 1;
};

}  // namespace kavri::sink
