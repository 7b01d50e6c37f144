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

constexpr const char* kNullSinkName = "kavri_mic_sink";
constexpr const char* kMicSourceName = "kavri_mic";
constexpr const char* kCameraProgram = "kavri-camera";

std::optional<pid_t> pid_of(const SharedFeed& feed) {
  return feed->with([](HelperFeed& f) { return f.pid(); });
}

std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

using PactlRun = Result<std::optional<CompletedProcess>>;

PactlRun run_pactl(const std::vector<std::string>& args) { return run_within("pactl", args, kHelperRunLimit); }

// A run that did not finish in time: the sound server does not answer.
bool out_of_time(const PactlRun& run) { return run && !*run; }

enum class Listed { Yes, No, NoAnswer };

// Whether the sound server lists a sink or source (`kind` "sinks" or
// "sources") of exactly this name. No also when pactl cannot tell.
Listed pulse_device_listed(const char* kind, std::string_view name) {
  auto listed = run_pactl({"list", "short", kind});
  if (out_of_time(listed)) return Listed::NoAnswer;
  if (!listed || (*listed)->exit_status != 0) return Listed::No;
  std::string_view text = (*listed)->stdout_text;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // "<index>\t<name>\t<driver>\t..."
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab + 1);
    if (rest.substr(0, rest.find('\t')) == name) return Listed::Yes;
  }
  return Listed::No;
}

// False when pactl did not finish in time. A failure to start, a non-zero
// status and all output are of no consequence: the player then plays into
// nothing and pushes still succeed.
bool load_module(const std::vector<std::string>& args) { return !out_of_time(run_pactl(args)); }

std::string command_text(const std::vector<std::string>& args) {
  std::string text = "pactl";
  for (const auto& a : args) text += " " + a;
  return text;
}

// Loads each device the sound server does not list yet. Loading a name that
// already exists would add a second device of the same name, so devices left
// by an earlier run (or an earlier open) are reused. Once pactl is out of
// time, nothing more is asked.
void ensure_mic_devices() {
  struct Device {
    const char* kind;
    const char* name;
    std::vector<std::string> load_args;
  };
  for (const Device& d : {Device{"sinks", kNullSinkName, null_sink_load_args()},
                          Device{"sources", kMicSourceName, remap_source_load_args()}}) {
    std::vector<std::string> asked = {"list", "short", d.kind};
    Listed listed = pulse_device_listed(d.kind, d.name);
    if (listed == Listed::Yes) {
      pipewire_log()->debug("Reusing the existing {} '{}'", d.kind == std::string_view("sinks") ? "sink" : "source",
                            d.name);
      continue;
    }
    if (listed == Listed::No) {
      if (load_module(d.load_args)) continue;
      asked = d.load_args;
    }
    pipewire_log()->warn(
        "Microphone source '{}' not published: {} did not finish within {} ms (the sound server does not answer)",
        kMicSourceName, command_text(asked), kHelperRunLimit.count());
    return;
  }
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

HelperCommand camera_command(std::uint32_t width, std::uint32_t height, std::uint32_t fps, int slots_fd) {
  // The system's pipe: it holds thousands of notes. A program that leaves
  // them unread is stuck.
  HelperCommand command{camera_program(), camera_program_args(width, height, fps)};
  if (slots_fd >= 0) command.inherited_fds = {slots_fd};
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
                        std::string("kavri_mic_sink"), std::string("-")}) {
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
  // The node exists as soon as the program has connected to PipeWire, before
  // any frame: a program may open the camera before the phone streams.
  const bool started = feed_->with([&](HelperFeed& feed) {
    if (!writer) {
      feed.stop();
      slots_.reset();
      return false;
    }
    const bool ok = feed.start(camera_command(width, height, fps, writer->fd()));
    // The earlier slots go only now that their program's handle is released.
    slots_ = std::make_shared<CameraSlots>(std::move(writer));
    return ok;
  });
  if (started) pipewire_log()->info("Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'");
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
  pipewire_log()->info("PipeWire video sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireVideoSink::child_pid() const { return pid_of(feed_); }

Result<PipeWireAudioSink> PipeWireAudioSink::create(std::string name) {
  pipewire_log()->info("Initializing PipeWire audio source node: {}", name);
  return PipeWireAudioSink(std::move(name));
}

Result<void> PipeWireAudioSink::open(std::uint32_t sample_rate, std::uint8_t channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  ensure_mic_devices();
  HelperCommand player{"pw-cat", mic_player_args(sample_rate, channels, pw_cat_has_raw_option())};
  if (feed_->with([&](HelperFeed& feed) { return feed.start(std::move(player)); })) {
    pipewire_log()->info("Successfully registered PipeWire system Audio/Source mic node 'kavri_mic'");
  }
  running_->store(true);
  pipewire_log()->info("PipeWire audio sink '{}' published as media.class='Audio/Source' ({} Hz, {} ch, map={})", name_,
              sample_rate, channels, channels == 2 ? "[FL, FR]" : "[MONO]");
  return {};
}

Result<void> PipeWireAudioSink::push(std::span<const float> samples, std::int64_t pts_us) {
  if (!running_->load()) return Error("PipeWire audio sink '" + name_ + "' is closed");
  feed_->with([&](HelperFeed& feed) {
    // Lent for the call: a rest that must wait is copied (a few kilobytes).
    const UnitPiece block[] = {{bytes_of(samples)}};
    (void)feed.push(block, kAudioPushWait);
    pipewire_log()->trace("Dispatched {} audio samples to PipeWire, pts={}", samples.size(), pts_us);
  });
  return {};
}

void PipeWireAudioSink::close() {
  if (!running_->exchange(false)) return;
  feed_->with([](HelperFeed& feed) { return feed.stop(); });
  pipewire_log()->info("PipeWire audio sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireAudioSink::child_pid() const { return pid_of(feed_); }

}  // namespace kavri::sink
