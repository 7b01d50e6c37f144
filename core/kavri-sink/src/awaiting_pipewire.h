// Sinks for a daemon that starts before its PipeWire server: they serve
// through a mock sink until the server's socket appears in XDG_RUNTIME_DIR
// (the entry "pipewire-0", as is_pipewire_available looks for it), then
// through the PipeWire sink, which copes with the server's later restarts on
// its own (pipewire_video_sink.h, pipewire_audio_sink.h). The factories
// choose once (sink_factories.h); the daemon hands their mock sinks to
// await_pipewire_server.
//
// The wait costs nothing while idle: from open on, a thread of the sink's own
// (the watcher) sleeps on the inotify events of the runtime directory, with
// no timer. The watch is set before the entry is looked for, so an entry made
// in between is not missed. The switch needs no push: a program may open the
// camera before the phone streams, and no frame comes while no phone does.
//
// Once the entry is there, the watcher makes the PipeWire sink and opens it
// with the parameters of the latest open, outside the lock (the microphone's
// open runs pactl, up to kHelperRunLimit a run), while pushes go on into the
// mock; then it swaps it in under the lock and closes the mock. A PipeWire
// sink's children die with the thread that started them (child_start.h), so
// the watcher then waits, still without waking, until the sink is closed or
// destroyed. Programs that the PipeWire sink restarts later run from the
// pushing thread, as they always do.
//
// Threads: the sink's owner (the starting thread, then the media thread it is
// handed to) calls open, push, close and the observers, one call at a time
// (sink.h); the watcher only opens the PipeWire sink, swaps it in and closes
// the mock. A push never waits for the PipeWire sink's open: the watcher holds
// the lock only to read the parameters and to swap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sink.h"

namespace kavri::sink {

// Makes the sink to serve through once the server has appeared, named as
// given. Runs on the watcher thread; must not fail (the PipeWire sinks'
// create never does).
using VideoSinkMaker = std::function<std::unique_ptr<VideoSink>(const std::string& name)>;
using AudioSinkMaker = std::function<std::unique_ptr<AudioSink>(const std::string& name)>;

// The PipeWire sinks (PipeWireVideoSink / PipeWireAudioSink::create).
std::unique_ptr<VideoSink> make_pipewire_video_sink(const std::string& name);
std::unique_ptr<AudioSink> make_pipewire_audio_sink(const std::string& name);

class AwaitingPipeWireVideoSink final : public VideoSink {
 public:
  // Serves through `mock` (owned from now on) and, once "pipewire-0" is in
  // `runtime_dir`, through what `make_pipewire` makes, named as `mock`. With
  // no runtime directory it serves through `mock` for good.
  AwaitingPipeWireVideoSink(std::unique_ptr<VideoSink> mock, std::optional<std::string> runtime_dir,
                            VideoSinkMaker make_pipewire = make_pipewire_video_sink);
  // Ends the watcher, waiting for a PipeWire sink's open in progress (which
  // is then dropped); the sink served through is destroyed, not closed.
  ~AwaitingPipeWireVideoSink() override;

  const std::string& name() const override { return name_; }
  // Opens the sink served through, as it opens (the mock never fails), and,
  // while that is the mock, starts the watcher unless it runs. A PipeWire sink
  // being opened by the watcher is opened again with these parameters before
  // it is swapped in; one swapped in already is opened on the calling thread,
  // whose children its programs then are. When the directory cannot be
  // watched (it is missing, say) the mock serves for good (logged at warn);
  // open still succeeds.
  Result<void> open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override;
  // Pushes into the sink served through, failing as it fails.
  Result<void> push(const Nv12Frame& frame, std::int64_t pts_us) override;
  // Closes the sink served through, then ends the watcher: waits for a
  // PipeWire sink's open in progress, which is then closed, not swapped in.
  // A later open serves through the same sink again (and, while it is the
  // mock, watches again).
  void close() override;
  bool is_open() const override;

  // Whether the PipeWire sink has been swapped in (for observers).
  bool serves_through_pipewire() const;

 private:
  struct Switch;
  std::string name_;
  std::unique_ptr<Switch> switch_;
};

class AwaitingPipeWireAudioSink final : public AudioSink {
 public:
  // As for video.
  AwaitingPipeWireAudioSink(std::unique_ptr<AudioSink> mock, std::optional<std::string> runtime_dir,
                            AudioSinkMaker make_pipewire = make_pipewire_audio_sink);
  ~AwaitingPipeWireAudioSink() override;

  const std::string& name() const override { return name_; }
  // As for video.
  Result<void> open(std::uint32_t sample_rate, std::uint8_t channels) override;
  Result<void> push(std::span<const float> samples, std::int64_t pts_us) override;
  void close() override;
  bool is_open() const override;
  // The channel count of the sink served through.
  std::uint8_t channels() const override;

  bool serves_through_pipewire() const;

 private:
  struct Switch;
  std::string name_;
  std::unique_ptr<Switch> switch_;
};

// The factories' sinks as the daemon serves them: a MockVideoSink /
// MockAudioSink (no server ran when the factory chose) becomes an Awaiting
// sink over it when XDG_RUNTIME_DIR is set; any other sink, or any sink
// without that variable, is given back as it is.
std::unique_ptr<VideoSink> await_pipewire_server(std::unique_ptr<VideoSink> sink);
std::unique_ptr<AudioSink> await_pipewire_server(std::unique_ptr<AudioSink> sink);

}  // namespace kavri::sink
