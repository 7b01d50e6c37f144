#include "pipewire_video_sink.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "frame_slots.h"
#include "logging.h"
#include "program_lookup.h"

namespace kavri::sink {
namespace {

std::shared_ptr<spdlog::logger> video_log() { return logging::logger("kavri_sink::pipewire"); }

constexpr const char* kCameraProgram = "kavri-camera";

// How the camera program's lines are logged: its connected line is when the
// camera is registered (its node exists), anything else it says is trouble.
spdlog::level::level_enum camera_line_level(std::string_view line) {
  if (line != PipeWireVideoSink::kConnectedLine) return spdlog::level::warn;
  video_log()->info("Successfully registered PipeWire system Video/Source camera node 'Phone_Camera'");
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

Result<PipeWireVideoSink> PipeWireVideoSink::create(std::string name) {
  video_log()->info("Initializing PipeWire video source node: {}", name);
  return PipeWireVideoSink(std::move(name));
}

Result<void> PipeWireVideoSink::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  width_ = width;
  height_ = height;
  fps_ = fps;
  std::string error;
  const std::size_t luma = std::size_t{width} * height;
  auto writer = camera::SlotWriter::create(luma + luma / 2, &error);
  if (!writer) video_log()->warn("Camera not published: {}", error);
  if (writer && !errors_) {
    auto relay = LineRelay::start("kavri_sink::pipewire", camera_line_level);
    if (relay) {
      errors_ = std::move(relay).value();
    } else {
      video_log()->warn("Camera program's messages not logged: {}", relay.error().in_one_line());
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
  video_log()->info("PipeWire video sink '{}' published as media.class='Video/Source' ({}x{} @ {} fps)", name_, width,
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
    video_log()->trace("Dispatched NV12 video buffer to PipeWire, pts={}", pts_us);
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
  video_log()->info("PipeWire video sink '{}' closed", name_);
}

std::optional<pid_t> PipeWireVideoSink::child_pid() const { return pid_of(feed_); }

}  // namespace kavri::sink
