#include "pipewire.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "frame_slots.h"
#include "logging.h"
#include "program_lookup.h"

namespace kavri::sink {
namespace {

std::shared_ptr<spdlog::logger> pipewire_log() { return logging::logger("kavri_sink::pipewire"); }

constexpr const char* kCameraProgram = "kavri-camera";

std::optional<pid_t> pid_of(const SharedFeed& feed) {
  return feed->with([](HelperFeed& f) { return f.pid(); });
}

std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// How the camera program's lines are logged: its connected line is when the
// camera is registered (its node exists), anything else it says is trouble.
spdlog::level::level_enum camera_line_level(std::string_view line) {
  if (line != PipeWireVideoSink::kConnectedLine) return spdlog::level::warn;
  pipewire_log()->info("Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'");
  return spdlog::level::info;
}

// The camera's publisher: the one beside the running program (the build and
// install directory of the programs), else the one on PATH.
std::string camera_program() {
  // Not found anywhere: the bare name, whose start then fails like that of
  // any missing program.
  return find_program(kCameraProgram).value_or(kCameraProgram).string();
}

}  // namespace

// The frame slots and what each holds. A frame whose planes are the ones
// copied last (the same shared buffers, which nothing can change) need not be
// copied again into a slot that already holds them: with the placeholder
// decoder, whose frames all share one pair of planes, each slot is written
// once. The last planes copied are kept for that (one frame, which the
// decoder keeps anyway).
struct CameraSlots {
  explicit CameraSlots(std::unique_ptr<camera::SlotWriter> w) : writer(std::move(w)) {}
  std::unique_ptr<camera::SlotWriter> writer;
  SharedBytes copied_y, copied_uv;
  std::uint64_t generation = 0;  // rises with every new pair of planes
  std::array<std::uint64_t, camera::kSlotCount> slot_generation{};

  // Puts the frame into a free slot and gives its note; none when the frame
  // is not of the slots' size or no slot is free.
  std::optional<camera::FrameNote> write(const Nv12Frame& frame) {
    const std::size_t y = frame.y_plane.size(), uv = frame.uv_plane.size();
    if (y + uv != writer->layout().frame_bytes) return std::nullopt;
    auto slot = writer->begin();
    if (!slot) return std::nullopt;
    if (!frame.y_plane.shares_with(copied_y) || !frame.uv_plane.shares_with(copied_uv)) {
      copied_y = frame.y_plane;
      copied_uv = frame.uv_plane;
      ++generation;
    }
    if (slot_generation[slot->index] != generation) {
      std::memcpy(slot->bytes.data(), frame.y_plane.data(), y);
      std::memcpy(slot->bytes.data() + y, frame.uv_plane.data(), uv);
      slot_generation[slot->index] = generation;
    }
    return writer->publish(*slot);
  }
};

bool is_pipewire_available() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  std::string path = std::string(dir) + "/pipewire-0";
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

HelperCommand camera_command(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // The system's pipe: it holds thousands of notes. A program that leaves
  // them unread is stuck.
  HelperCommand command{camera_program(), camera_program_args(width, height, fps)};
  command.stall_by_unread_input = true;
  return command;
}

std::vector<std::string> camera_program_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return {std::to_string(width), std::to_string(height), std::to_string(fps), std::to_string(camera::kSlotsFd)};
}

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

Result<PipeWireVideoSink> PipeWireVideoSink::create(std::string name) {
  pipewire_log()->info("Initializing PipeWire video source node: {}", name);
  return PipeWireVideoSink(std::move(name));
}

Result<void> PipeWireVideoSink::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  width_ = width;
  height_ = height;
  fps_ = fps;
  std::string error;
  const std::size_t luma = std::size_t{width} * height;
  auto writer = camera::SlotWriter::create(luma + luma / 2, &error);
  if (!writer) pipewire_log()->warn("Camera not published: {}", error);
  if (writer && !errors_) {
    auto relay = LineRelay::start("kavri_sink::pipewire", camera_line_level);
    if (relay) {
      errors_ = std::move(relay).value();
    } else {
      std::string why = relay.error().message();
      for (const auto& cause : relay.error().causes()) why += ": " + cause;
      pipewire_log()->warn("Camera program's messages not logged: {}", why);
    }
  }
  // The node exists as soon as the program has connected to PipeWire, before
  // any frame: a program may open the camera before the phone streams.
  feed_->with([&](HelperFeed& feed) {
    if (!writer) {
      feed.stop();
      slots_.reset();
      return;
    }
    auto slots = std::make_shared<CameraSlots>(std::move(writer));
    HelperCommand command = camera_command(width, height, fps);
    // Called by the feed under feed_'s mutex, which guards the slots.
    command.descriptors_for_start = [slots]() -> Result<std::vector<int>> {
      std::string error;
      if (!slots->writer->renew_state(&error)) return Error(error);
      return std::vector<int>{slots->writer->fd(), slots->writer->state_fd()};
    };
    command.error_relay = errors_;
    (void)feed.start(std::move(command));
    // The earlier slots go only now that their program's handle is released.
    slots_ = std::move(slots);
  });
  running_->store(true);
  pipewire_log()->info("PipeWire video sink '{}' published as media.class='Video/Source' ({}x{} @ {} fps)", name_, width,
              height, fps);
  return {};
}

Result<void> PipeWireVideoSink::push(const Nv12Frame& frame, std::int64_t pts_us) {
  if (!running_->load()) return Error("PipeWire video sink '" + name_ + "' is closed");
  // The lock is held across slot and note so that a concurrent open cannot
  // send one program the note of another's slots.
  feed_->with([&](HelperFeed& feed) {
    if (auto note = slots_ ? slots_->write(frame) : std::nullopt) {
      const UnitPiece unit[] = {{{reinterpret_cast<const std::uint8_t*>(&*note), sizeof *note}}};
      (void)feed.push(unit, kVideoPushWait);
    }
    pipewire_log()->trace("Dispatched NV12 video buffer to PipeWire, pts={}", pts_us);
  });
  return {};
}

void PipeWireVideoSink::close() {
  if (!running_->exchange(false)) return;
  feed_->with([&](HelperFeed& feed) {
    feed.stop();
    slots_.reset();
  });
  // The feed let go of its commands: the relay ends here, outside the feed's
  // lock, having logged what the programs wrote before.
  errors_.reset();
  pipewire_log()->info("PipeWire video sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireVideoSink::child_pid() const { return pid_of(feed_); }

Result<PipeWireAudioSink> PipeWireAudioSink::create(std::string name, MicTimes times) {
  pipewire_log()->info("Initializing PipeWire audio source node: {}", name);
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
  pipewire_log()->info("PipeWire audio sink '{}' published as media.class='Audio/Source' ({} Hz, {} ch, map={})", name_,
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
        pipewire_log()->info("Microphone program pw-cat started (pid {}) for the sink '{}' made again", *feed.pid(),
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
    pipewire_log()->trace("Dispatched {} audio samples to PipeWire, pts={}", samples.size(), pts_us);
  });
  return {};
}

void PipeWireAudioSink::close() {
  if (!running_->exchange(false)) return;
  devices_->stop();
  feed_->with([](HelperFeed& feed) { return feed.stop(); });
  pipewire_log()->info("PipeWire audio sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireAudioSink::child_pid() const { return pid_of(feed_); }

}  // namespace kavri::sink
