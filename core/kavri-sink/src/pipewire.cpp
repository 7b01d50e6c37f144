#include "pipewire.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "logging.h"
#include "program_lookup.h"

namespace kavri::sink {
namespace {

std::shared_ptr<spdlog::logger> pipewire_log() { return logging::logger("kavri_sink::pipewire"); }

constexpr const char* kNullSinkName = "kavri_mic_sink";
constexpr const char* kMicSourceName = "kavri_mic";
constexpr const char* kCameraProgram = "kavri-camera";

// Starts `program` and puts it in `child` in place of an earlier one, whose
// handle is released.
bool replace_child(const SharedChild& child, const std::string& program, const std::vector<std::string>& args) {
  auto started = ChildProcess::spawn_with_piped_stdin(program, args);
  std::optional<ChildProcess> fresh;
  if (started) fresh.emplace(std::move(started).value());
  const bool ok = fresh.has_value();
  child->with([&](std::optional<ChildProcess>& slot) { slot = std::move(fresh); });
  return ok;
}

// Kills and releases the child, if any. True when there was one.
bool stop_child(const SharedChild& child) {
  std::optional<ChildProcess> taken;
  child->with([&](std::optional<ChildProcess>& slot) { taken = std::exchange(slot, std::nullopt); });
  if (!taken) return false;
  // A child that has already ended cannot be signalled; either way it is
  // released here and nothing more can be done about it.
  (void)taken->kill();
  return true;
}

std::optional<pid_t> pid_of(const SharedChild& child) {
  return child->with([](std::optional<ChildProcess>& slot) -> std::optional<pid_t> {
    if (!slot) return std::nullopt;
    return slot->pid();
  });
}

// Luma plane, then chroma plane. A child that has ended or closed its input
// loses this frame only: the sinks succeed whatever the external program does.
void write_frame(ChildProcess& child, const Nv12Frame& frame) {
  (void)child.write_all(frame.y_plane.span());
  (void)child.write_all(frame.uv_plane.span());
}

std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// Whether the sound server lists a sink or source (`kind` "sinks" or
// "sources") of exactly this name. False also when pactl cannot tell.
bool pulse_device_exists(const char* kind, std::string_view name) {
  auto listed = run_to_completion("pactl", {"list", "short", kind});
  if (!listed || listed->exit_status != 0) return false;
  std::string_view text = listed->stdout_text;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // "<index>\t<name>\t<driver>\t..."
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view rest = line.substr(tab + 1);
    if (rest.substr(0, rest.find('\t')) == name) return true;
  }
  return false;
}

void load_module(const std::vector<std::string>& args) {
  // A failure to start, a non-zero status and all output are of no consequence:
  // the player then plays into nothing and pushes still succeed.
  (void)run_to_completion("pactl", args);
}

// The camera's publisher: the one beside the running program (the build and
// install directory of the programs), else the one on PATH.
std::string camera_program() {
  // Not found anywhere: the bare name, whose start then fails like that of
  // any missing program.
  return find_program(kCameraProgram).value_or(kCameraProgram).string();
}

}  // namespace

bool is_pipewire_available() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  std::string path = std::string(dir) + "/pipewire-0";
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> camera_program_args(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return {std::to_string(width), std::to_string(height), std::to_string(fps)};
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
    auto help = run_to_completion("pw-cat", {"--help"}, std::chrono::seconds(5));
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
  // The node exists as soon as the program has connected to PipeWire, before
  // any frame: a program may open the camera before the phone streams.
  if (replace_child(child_, camera_program(), camera_program_args(width, height, fps))) {
    pipewire_log()->info("Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'");
  }
  running_->store(true);
  pipewire_log()->info("PipeWire video sink '{}' published as media.class='Video/Source' ({}x{} @ {} fps)", name_, width,
              height, fps);
  return {};
}

Result<void> PipeWireVideoSink::push(const Nv12Frame& frame, std::int64_t pts_us) {
  if (!running_->load()) return Error("PipeWire video sink '" + name_ + "' is closed");
  // The lock is held across both writes so that a concurrent open cannot put
  // half a frame into one child and half into the next.
  child_->with([&](std::optional<ChildProcess>& child) {
    if (child && child->has_stdin()) write_frame(*child, frame);
    pipewire_log()->trace("Dispatched NV12 video buffer to PipeWire, pts={}", pts_us);
  });
  return {};
}

void PipeWireVideoSink::close() {
  if (!running_->exchange(false)) return;
  stop_child(child_);
  pipewire_log()->info("PipeWire video sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireVideoSink::child_pid() const { return pid_of(child_); }

Result<PipeWireAudioSink> PipeWireAudioSink::create(std::string name) {
  pipewire_log()->info("Initializing PipeWire audio source node: {}", name);
  return PipeWireAudioSink(std::move(name));
}

Result<void> PipeWireAudioSink::open(std::uint32_t sample_rate, std::uint8_t channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  // Loading a sink name that already exists would add a second device of the
  // same name, so devices left by an earlier run (or an earlier open) are
  // reused.
  if (pulse_device_exists("sinks", kNullSinkName)) {
    pipewire_log()->debug("Reusing the existing sink '{}'", kNullSinkName);
  } else {
    load_module(null_sink_load_args());
  }
  if (pulse_device_exists("sources", kMicSourceName)) {
    pipewire_log()->debug("Reusing the existing source '{}'", kMicSourceName);
  } else {
    load_module(remap_source_load_args());
  }
  if (replace_child(child_, "pw-cat", mic_player_args(sample_rate, channels, pw_cat_has_raw_option()))) {
    pipewire_log()->info("Successfully registered PipeWire system Audio/Source mic node 'kavri_mic'");
  }
  running_->store(true);
  pipewire_log()->info("PipeWire audio sink '{}' published as media.class='Audio/Source' ({} Hz, {} ch, map={})", name_,
              sample_rate, channels, channels == 2 ? "[FL, FR]" : "[MONO]");
  return {};
}

Result<void> PipeWireAudioSink::push(std::span<const float> samples, std::int64_t pts_us) {
  if (!running_->load()) return Error("PipeWire audio sink '" + name_ + "' is closed");
  child_->with([&](std::optional<ChildProcess>& child) {
    // As for video: a failed write loses this block only.
    if (child && child->has_stdin()) (void)child->write_all(bytes_of(samples));
    pipewire_log()->trace("Dispatched {} audio samples to PipeWire, pts={}", samples.size(), pts_us);
  });
  return {};
}

void PipeWireAudioSink::close() {
  if (!running_->exchange(false)) return;
  stop_child(child_);
  pipewire_log()->info("PipeWire audio sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireAudioSink::child_pid() const { return pid_of(child_); }

}  // namespace kavri::sink
