// The PipeWire camera and microphone. Neither talks to PipeWire through a
// library: the camera runs kavri-camera (this system's own publisher, found
// beside the running program, then on PATH), which reads raw NV12 frames from
// its standard input and publishes the video source node "phone_camera"; the
// microphone has pactl load a null sink "kavri_mic_sink" and a source
// "kavri_mic" remapped from its monitor, then runs pw-cat, which plays raw
// 32-bit float samples from its standard input into the null sink.
//
// A missing or failing external program never makes an operation fail: open
// succeeds without a child and push then writes nothing. Writes block the
// calling thread until the child has taken every byte (kavri-camera reads
// frames as fast as they come; pw-cat paces samples to the sample rate), so
// only the media thread may push.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "guarded.h"
#include "sink.h"

namespace kavri::sink {

// True exactly when XDG_RUNTIME_DIR is set (non-empty) and an entry named
// "pipewire-0" (of any kind) exists in that directory.
bool is_pipewire_available();

// The argument lists given to the external programs.
std::vector<std::string> camera_program_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
std::vector<std::string> null_sink_load_args();
std::vector<std::string> remap_source_load_args();
// `raw_option` is whether the installed pw-cat knows "-a" (raw mode); older
// ones (0.3.65, Debian 12) read raw samples from standard input by default
// and reject the option, so it is left out for them.
std::vector<std::string> mic_player_args(std::uint32_t sample_rate, std::uint8_t channels, bool raw_option = true);

// Whether pw-cat's help lists its raw mode ("-a, --raw"). Asked once per
// process; false when pw-cat cannot be run.
bool pw_cat_has_raw_option();

using SharedChild = std::shared_ptr<Guarded<std::optional<ChildProcess>>>;

class PipeWireVideoSink final : public VideoSink {
 public:
  // Logs the name; starts nothing; never fails.
  static Result<PipeWireVideoSink> create(std::string name);

  const std::string& name() const override { return name_; }
  // Starts kavri-camera for frames of this size and rate, without waiting
  // for it; an earlier child's handle is released (its input closed, which
  // ends that program). Never fails, also when the program cannot be started.
  Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  // Fails with "PipeWire video sink '<name>' is closed" when closed. Otherwise
  // writes the luma plane, then the chroma plane, into the child; a failed
  // write is ignored.
  Result<void> push(const Nv12Frame& frame, std::int64_t pts_us) override;
  // Kills the child. A second close does nothing.
  void close() override;
  bool is_open() const override { return running_->load(); }

  // The child's process id, if one runs (for observers).
  std::optional<pid_t> child_pid() const;

 private:
  explicit PipeWireVideoSink(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  SharedChild child_ = std::make_shared<Guarded<std::optional<ChildProcess>>>();
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
};

class PipeWireAudioSink final : public AudioSink {
 public:
  // Logs the name; starts nothing; never fails.
  static Result<PipeWireAudioSink> create(std::string name);

  const std::string& name() const override { return name_; }
  // Makes sure the sound server has "kavri_mic_sink" and "kavri_mic" (loading
  // each only when no device of that name exists yet, so a second open or a
  // restart reuses them), then starts pw-cat. Waits for the pactl runs; their
  // failures are ignored. Never fails.
  Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) override;
  // Fails with "PipeWire audio sink '<name>' is closed" when closed. Otherwise
  // writes the samples' bytes (native float layout) into the child; a failed
  // write is ignored.
  Result<void> push(std::span<const float> samples, std::int64_t pts_us) override;
  void close() override;
  bool is_open() const override { return running_->load(); }
  std::uint8_t channels() const override { return channels_; }

  std::optional<pid_t> child_pid() const;

 private:
  explicit PipeWireAudioSink(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  SharedChild child_ = std::make_shared<Guarded<std::optional<ChildProcess>>>();
  std::uint32_t sample_rate_ = 48000;
  std::uint8_t channels_ = 1;
};

}  // namespace kavri::sink
