#include "pipewire_audio_sink.h"

#include <string>
#include <utility>

#include "logging.h"
#include "program_run.h"

namespace kavri::sink {
namespace {

std::shared_ptr<spdlog::logger> audio_log() { return logging::logger("kavri_sink::pipewire"); }

std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

}  // namespace

std::vector<std::string> null_sink_load_args() {
  return {"load-module", "module-null-sink", "sink_name=kavri_mic_sink",
          "sink_properties=device.description=\"Phone_Mic\""};
}

std::vector<std::string> remap_source_load_args() {
  return {"load-module", "module-remap-source", "master=kavri_mic_sink.monitor", "source_name=kavri_mic",
          "source_properties=device.description=\"Phone_Mic\""};
}

std::vector<std::string> mic_player_args(std::uint32_t sample_rate, std::uint8_t channels, bool raw_option) {
  std::vector<std::string> args = {"-p"};
  if (raw_option) args.push_back("-a");
  for (std::string a : {std::string("--format"), std::string("f32"), std::string("--rate"), std::to_string(sample_rate),
                        std::string("--channels"), std::to_string(channels), std::string("--target"),
                        std::string("kavri_mic_sink"), std::string("-P"), std::string(kMicPlayerProperties),
                        std::string("-")}) {
    args.push_back(std::move(a));
  }
  return args;
}

bool pw_cat_has_raw_option() {
  static const bool has_raw = [] {
    auto help = run_to_completion("pw-cat", {"--help"}, kHelperRunLimit);
    if (!help) return false;
    return (help->stdout_text + help->stderr_text).find("--raw") != std::string::npos;
  }();
  return has_raw;
}

Result<PipeWireAudioSink> PipeWireAudioSink::create(std::string name, MicTimes times) {
  audio_log()->info("Initializing PipeWire audio source node: {}", name);
  return PipeWireAudioSink(std::move(name), times);
}

Result<void> PipeWireAudioSink::open(std::uint32_t sample_rate, std::uint8_t channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  devices_->check_and_wait();
  const std::uint64_t generation = devices_->sink_generation();
  // Started also when the sink is missing: it then plays into nothing
  // (node.dont-reconnect), and the first push after the sink is made
  // replaces it.
  feed_->with([&](HelperFeed& feed) {
    if (feed.start(player_command())) player_generation_ = generation;
  });
  running_->store(true);
  audio_log()->info("PipeWire audio sink '{}' published as media.class='Audio/Source' ({} Hz, {} ch, map={})", name_,
              sample_rate, channels, channels == 2 ? "[FL, FR]" : "[MONO]");
  return {};
}

HelperCommand PipeWireAudioSink::player_command() const {
  return {"pw-cat", mic_player_args(sample_rate_, channels_, pw_cat_has_raw_option())};
}

Result<void> PipeWireAudioSink::push(std::span<const float> samples, std::int64_t pts_us) {
  if (!running_->load()) return Error("PipeWire audio sink '" + name_ + "' is closed");
  feed_->with([&](HelperFeed& feed) {
    // While the sink is missing nothing is played: the player, if one runs,
    // is linked to nothing. A player started for an earlier sink plays into
    // nothing for good (node.dont-reconnect) and stops reading: the one
    // started in its place plays into the sink made again.
    const std::uint64_t generation = devices_->sink_generation();
    if (generation != 0 && generation != player_generation_) {
      (void)feed.stop();
      if (feed.start(player_command())) {
        audio_log()->info("Microphone program pw-cat started (pid {}) for the sink '{}' made again", *feed.pid(),
                             "kavri_mic_sink");
      }
      player_generation_ = generation;
    }
    if (generation != 0) {
      // Lent for the call: a rest that must wait is copied (a few kilobytes).
      const UnitPiece block[] = {{bytes_of(samples)}};
      const auto player = feed.pid();
      (void)feed.push(block, kAudioPushWait);
      // The player ended (or was started afresh): the server may have lost
      // the devices with it.
      if (feed.pid() != player) devices_->check_soon();
    }
    audio_log()->trace("Dispatched {} audio samples to PipeWire, pts={}", samples.size(), pts_us);
  });
  return {};
}

void PipeWireAudioSink::close() {
  if (!running_->exchange(false)) return;
  devices_->stop();
  feed_->with([](HelperFeed& feed) { return feed.stop(); });
  audio_log()->info("PipeWire audio sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireAudioSink::child_pid() const { return pid_of(feed_); }

}  // namespace kavri::sink
