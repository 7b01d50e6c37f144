// The PipeWire camera and microphone. Neither talks to PipeWire through a
// library: the camera runs kavri-camera (this system's own publisher, found
// beside the running program, then on PATH), to which it hands NV12 frames in
// shared memory, a frame slot per frame and a 16-byte note on its standard
// input saying which (frame_slots.h), and which publishes the video source
// node "phone_camera"; the
// microphone has pactl load a null sink "kavri_mic_sink" and a source
// "kavri_mic" remapped from its monitor, then runs pw-cat, which plays raw
// 32-bit float samples from its standard input into the null sink.
//
// The sound server may lose the microphone's devices at any time (a desktop
// restarts it, alone or with PipeWire): a keeper thread makes them again
// (mic_devices.h), and the player never plays into anything but its null sink
// (kMicPlayerProperties). The camera's program waits for a server that is
// gone and connects again on its own.
//
// Each says it is registered ("Successfully registered PipeWire system ...")
// only once it is: the microphone when its devices are listed (mic_devices.h),
// the camera when its program says its node is connected. What the camera's
// program writes on its standard error (why it lost the server, why it
// ended) is carried into the log (line_relay.h), under this file's target.
//
// A missing or failing external program never makes an operation fail: open
// succeeds without a child and push then writes nothing. A program that stops
// reading, ends or closes its input holds up no one: pushes wait for it a
// bounded time, drop what it does not take (never a part of a frame or block)
// and start it afresh (helper_feed.h). Only the media thread may push, and it
// is where restarted programs run from (child_process.h).
//
// Time bounds, each far from what a working program needs, so that only one
// that has stopped, hung or gone ever meets them:
//  - A 1920 x 1080 NV12 frame is 3,110,400 bytes; a push copies it into a
//    free slot at most once (not at all when the slot already holds these
//    very planes: the placeholder decoder's frames all share one pair) and
//    writes its note, which the pipe takes at once (64 KiB hold some 4,000
//    notes). kavri-camera reads its notes as they come, keeping only the
//    newest, also while the PipeWire server does not answer. A frame push
//    waits at most kVideoPushWait, one and a half frame intervals, for the
//    pipe, which is full only when the program has stopped reading.
//  - A block of 480 samples is 1,920 bytes; the pipe holds about 0.7 s of the
//    phone's blocks, and pw-cat takes each as it comes; a block push waits at
//    most kAudioPushWait, the length of such a block.
//  - pactl and pw-cat --help answer within tens of milliseconds, somewhat
//    more on a loaded machine: every run to completion gets kHelperRunLimit,
//    many times that. When one
//    pactl run is out of time the server does not answer and the later ones
//    are not tried, so a hung server delays the daemon's start once by that.
//  - A program that takes no byte for 2 s while units wait is stuck (for the
//    camera: while notes stay unread in its pipe); restarts come at most one
//    per 30 s in the long run (restart_schedule.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "helper_feed.h"
#include "line_relay.h"
#include "mic_devices.h"
#include "sink.h"

namespace kavri::sink {

inline constexpr std::chrono::milliseconds kVideoPushWait{50};
inline constexpr std::chrono::milliseconds kAudioPushWait{10};
inline constexpr std::chrono::milliseconds kHelperRunLimit{1500};

// True exactly when XDG_RUNTIME_DIR is set (non-empty) and an entry named
// "pipewire-0" (of any kind) exists in that directory.
bool is_pipewire_available();

// The camera's program with its arguments for frames of this size and rate
// (the sink adds the frame slots that each start gets as descriptors 3 and
// 4), and the argument lists given to the external programs.
HelperCommand camera_command(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
std::vector<std::string> camera_program_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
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

// The camera's frame slots (pipewire.cpp).
struct CameraSlots;

// The sink's helper program, behind a mutex: pushes hold it for at most their
// wait, observers (child_pid) briefly.
using SharedFeed = std::shared_ptr<Guarded<HelperFeed>>;

class PipeWireVideoSink final : public VideoSink {
 public:
  // Logs the name; starts nothing; never fails.
  static Result<PipeWireVideoSink> create(std::string name);

  const std::string& name() const override { return name_; }
  // Makes fresh frame slots for frames of this size and starts the camera's
  // program (camera_command) on them, without waiting for it: the node
  // exists once the program has connected to PipeWire, before any frame.
  // Every start of the program, restarts too, gets a fresh state of the
  // slots (frame_slots.h), so nothing one program left there reaches the
  // next. An earlier child's handle is released (its input closed, which
  // ends that program; it keeps its own mapping of the earlier slots). Never
  // fails, also when the slots cannot be made (logged at warn; no program
  // then) or the program cannot be started.
  // Every start of the program from then on has its standard error carried
  // into the log until close: kConnectedLine at info, every other line at
  // warn (the program says nothing else unless something is wrong). Each
  // time it says kConnectedLine, the camera is logged as registered, just
  // before that line (on the relay's thread, whatever the media thread
  // does). Without a relay (its thread cannot be made; logged at warn) the
  // program runs all the same, its standard error the null device.
  Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  // Fails with "PipeWire video sink '<name>' is closed" when closed. Otherwise
  // copies the luma plane, then the chroma plane, into a free slot (skipped
  // when the slot already holds these planes) and writes the slot's note into
  // the child, waiting at most kVideoPushWait; a note not taken, or not
  // written because the child has gone, is dropped (helper_feed.h). A frame
  // whose size is not the opened size is dropped.
  Result<void> push(const Nv12Frame& frame, std::int64_t pts_us) override;
  // Kills the child, then logs what its programs wrote before and ends the
  // relay (an earlier program that still runs gets EPIPE for what it writes
  // later). A second close does nothing.
  void close() override;
  bool is_open() const override { return running_->load(); }

  // The child's process id, if one runs (for observers).
  std::optional<pid_t> child_pid() const;

  // The line by which the camera's program says its node is connected.
  static constexpr std::string_view kConnectedLine = "kavri-camera: connected to the PipeWire server";

 private:
  explicit PipeWireVideoSink(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  SharedFeed feed_ = std::make_shared<Guarded<HelperFeed>>("Camera");
  // The frame slots of the running program and what they hold; guarded by
  // feed_'s mutex (pipewire.cpp).
  std::shared_ptr<CameraSlots> slots_;
  // What carries the program's standard error into the log, shared with the
  // commands given to feed_; made by open, ended by close, and touched only
  // by them (the sink's owner, one call at a time).
  std::shared_ptr<LineRelay> errors_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
};

class PipeWireAudioSink final : public AudioSink {
 public:
  // Logs the name; starts nothing; never fails. `times` are the devices
  // keeper's (mic_devices.h).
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
