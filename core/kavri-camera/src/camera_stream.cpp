#include "camera_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kavri::camera {
namespace {

std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

const spa_pod* format_offer(spa_pod_builder* b, const CameraFormat& format) {
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_NV12;
  info.size = SPA_RECTANGLE(format.width, format.height);
  info.framerate = SPA_FRACTION(format.fps, 1);
  return spa_format_video_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

const spa_pod* buffer_params(spa_pod_builder* b, const CameraFormat& format) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(format.frame_bytes())),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(format.width)),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
}

const spa_pod* header_meta(spa_pod_builder* b) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
}

void on_state_changed(void*, pw_stream_state, pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_ERROR) std::fprintf(stderr, "kavri-camera: stream error: %s\n", error ? error : "");
}

// What the camera portal (and so every browser and sandboxed program) needs
// to list the node as a camera is the role; the name, description and class
// are how every other program finds it.
struct NodeProperty {
  const char* key;
  const char* value;
};
constexpr NodeProperty kNodeProperties[] = {
    {PW_KEY_NODE_NAME, "phone_camera"}, {PW_KEY_NODE_DESCRIPTION, "Phone_Camera"}, {PW_KEY_MEDIA_CLASS, "Video/Source"},
    {PW_KEY_MEDIA_ROLE, "Camera"},      {PW_KEY_MEDIA_TYPE, "Video"},               {PW_KEY_MEDIA_CATEGORY, "Capture"},
};

}  // namespace

std::unique_ptr<CameraStream> CameraStream::create(const CameraFormat& format, const LatestNote& latest,
                                                   SlotReader& slots, std::string* error) {
  std::unique_ptr<CameraStream> self(new CameraStream(format, latest, slots));
  self->loop_ = pw_main_loop_new(nullptr);
  if (self->loop_ == nullptr) {
    *error = "cannot create a PipeWire loop";
    return nullptr;
  }
  pw_loop* loop = pw_main_loop_get_loop(self->loop_);
  self->frame_event_ = pw_loop_add_event(loop, &CameraStream::on_frame_event, self.get());
  self->quit_event_ = pw_loop_add_event(loop, &CameraStream::on_quit_event, self.get());

  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& p : kNodeProperties) pw_properties_set(props, p.key, p.value);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = &CameraStream::on_param_changed;
    e.add_buffer = &CameraStream::on_add_buffer;
    e.remove_buffer = &CameraStream::on_remove_buffer;
    e.process = &CameraStream::on_process;
    return e;
  }();
  self->stream_ = pw_stream_new_simple(loop, "phone_camera", props, &events, self.get());
  if (self->stream_ == nullptr) {
    *error = "cannot create the PipeWire stream";
    return nullptr;
  }
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* offer[] = {format_offer(&b, format)};
  const int res = pw_stream_connect(self->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), offer, 1);
  if (res < 0) {
    *error = std::string("cannot connect to PipeWire: ") + std::strerror(-res);
    return nullptr;
  }
  return self;
}

CameraStream::~CameraStream() {
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (loop_ != nullptr) {
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    if (frame_event_ != nullptr) pw_loop_destroy_source(loop, frame_event_);
    if (quit_event_ != nullptr) pw_loop_destroy_source(loop, quit_event_);
    pw_main_loop_destroy(loop_);
  }
}

void CameraStream::run() { pw_main_loop_run(loop_); }

void CameraStream::frame_arrived() { pw_loop_signal_event(pw_main_loop_get_loop(loop_), frame_event_); }

void CameraStream::quit() { pw_loop_signal_event(pw_main_loop_get_loop(loop_), quit_event_); }

void CameraStream::on_frame_event(void* self, std::uint64_t) {
  // Starts a cycle of the camera's graph, which calls on_process. When no
  // consumer is linked, or a cycle is still running, there is nothing to do:
  // the next frame tries again.
  pw_stream_trigger_process(static_cast<CameraStream*>(self)->stream_);
}

void CameraStream::on_quit_event(void* self, std::uint64_t) {
  pw_main_loop_quit(static_cast<CameraStream*>(self)->loop_);
}

void CameraStream::on_param_changed(void* self, std::uint32_t id, const spa_pod* param) {
  // Once a consumer's format is fixed, say how the buffers are to be made.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  auto* me = static_cast<CameraStream*>(self);
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[] = {buffer_params(&b, me->format_), header_meta(&b)};
  pw_stream_update_params(me->stream_, params, 2);
}

void CameraStream::on_add_buffer(void* self, pw_buffer* buffer) {
  static_cast<CameraStream*>(self)->buffers_.push_back(buffer);
}

void CameraStream::on_remove_buffer(void* self, pw_buffer* buffer) {
  std::erase(static_cast<CameraStream*>(self)->buffers_, buffer);
}

void CameraStream::on_process(void* self) { static_cast<CameraStream*>(self)->publish_latest(); }

void CameraStream::publish_latest() {
  const FrameNote note = latest_.newest();
  if (note.number == last_published_) return;
  // The slot stays as it is while claimed; one that holds a newer frame by
  // now is left for that frame's note, which follows.
  const auto frame = slots_.claim(note);
  if (!frame) {
    last_published_ = note.number;
    return;
  }
  // A consumer raises a buffer's busy count while it holds the buffer, but
  // PipeWire's V4L2 emulation leaves the counts raised for good (from before
  // its first frame, and after it goes), and a raised count makes every
  // buffer unavailable: the camera would send nothing to any consumer again.
  // Frames are only ever overwritten by newer ones, so a consumer that still
  // holds a buffer at worst sees part of the next frame.
  for (pw_buffer* b : buffers_) {
    if (auto* busy = static_cast<spa_meta_busy*>(spa_buffer_find_meta_data(b->buffer, SPA_META_Busy, sizeof(spa_meta_busy)))) {
      busy->count = 0;
    }
  }
  pw_buffer* out = pw_stream_dequeue_buffer(stream_);
  if (out == nullptr) {
    // Taken again with the next cycle: the note stays the newest until then.
    slots_.release(note);
    return;
  }
  spa_data& data = out->buffer->datas[0];
  const bool fits = data.data != nullptr && data.maxsize >= frame->size();
  if (fits) std::memcpy(data.data, frame->data(), frame->size());
  // A frame that changed while it was copied is sent as an empty buffer
  // marked corrupted, never as a frame.
  const bool whole = slots_.release(note) && fits;
  last_published_ = note.number;
  data.chunk->offset = 0;
  data.chunk->size = whole ? std::uint32_t(frame->size()) : 0;
  data.chunk->stride = std::int32_t(format_.width);
  data.chunk->flags = whole ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(out->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = whole ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
    header->offset = 0;
    header->pts = std::int64_t(monotonic_ns());
    header->dts_offset = 0;
    header->seq = sequence_++;
  }
  pw_stream_queue_buffer(stream_, out);
}

}  // namespace kavri::camera
