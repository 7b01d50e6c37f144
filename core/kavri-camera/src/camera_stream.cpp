#include "camera_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kavri::camera {
namespace {

std::uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// The buffer's meta of `type`, when PipeWire gave it one of at least Meta's
// size.
template <typename Meta>
Meta* find_meta(spa_buffer* buffer, std::uint32_t type) {
  return static_cast<Meta*>(spa_buffer_find_meta_data(buffer, type, sizeof(Meta)));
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
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(int(kSlotCount), 2, int(kSlotCount)),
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

std::unique_ptr<CameraStream> CameraStream::create(const CameraFormat& format, NoteReader& notes, SlotReader& slots,
                                                   std::string* error) {
  std::unique_ptr<CameraStream> self(new CameraStream(format, notes, slots));
  self->loop_ = pw_main_loop_new(nullptr);
  if (self->loop_ == nullptr) {
    *error = "cannot create a PipeWire loop";
    return nullptr;
  }
  pw_loop* loop = pw_main_loop_get_loop(self->loop_);
  // Readable, hung up or failed: each is for the read to tell.
  self->notes_watch_ = pw_loop_add_io(loop, notes.fd(), SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                                      &CameraStream::on_notes_ready, self.get());
  self->reconnect_timer_ = pw_loop_add_timer(loop, &CameraStream::on_reconnect_timer, self.get());
  self->stuck_timer_ = pw_loop_add_timer(loop, &CameraStream::on_stuck_timer, self.get());
  self->failure_timer_ = pw_loop_add_timer(loop, &CameraStream::on_failure_timer, self.get());
  if (self->notes_watch_ == nullptr || self->reconnect_timer_ == nullptr || self->stuck_timer_ == nullptr ||
      self->failure_timer_ == nullptr) {
    *error = "cannot watch its input or add a timer on the PipeWire loop";
    return nullptr;
  }
  if (!self->connect_stream()) self->reconnect_after(kReconnectEvery);
  return self;
}

bool CameraStream::connect_stream() {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& p : kNodeProperties) pw_properties_set(props, p.key, p.value);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
      static_cast<CameraStream*>(self)->state_changed(state, error);
    };
    e.param_changed = &CameraStream::on_param_changed;
    e.add_buffer = &CameraStream::on_add_buffer;
    e.remove_buffer = &CameraStream::on_remove_buffer;
    e.process = &CameraStream::on_process;
    return e;
  }();
  connected_ = false;
  own_change_ = true;
  stream_ = pw_stream_new_simple(pw_main_loop_get_loop(loop_), "phone_camera", props, &events, this);
  if (stream_ == nullptr) {
    own_change_ = false;
    return false;
  }
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* offer[] = {format_offer(&b, format_)};
  const int res = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), offer, 1);
  own_change_ = false;
  if (res < 0) {
    drop_stream();
    return false;
  }
  return true;
}

void CameraStream::drop_stream() {
  if (stream_ == nullptr) return;
  // Destroying a stream that is not unconnected yet announces that it is:
  // that is the program's own doing, no loss to answer with a reconnect.
  own_change_ = true;
  pw_stream_destroy(stream_);
  own_change_ = false;
  stream_ = nullptr;
  forget_buffers();
}

void CameraStream::fail_stream_after(std::chrono::milliseconds delay, std::string why) {
  failure_why_ = std::move(why);
  const auto ns = std::chrono::nanoseconds(delay).count();
  timespec when{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pw_loop_update_timer(pw_main_loop_get_loop(loop_), failure_timer_, &when, nullptr, false);
}

void CameraStream::on_failure_timer(void* self, std::uint64_t) {
  auto* me = static_cast<CameraStream*>(self);
  // As PipeWire reports an error on the node: the stream goes to the error
  // state without passing through any other.
  if (me->stream_ != nullptr) pw_stream_set_error(me->stream_, -EIO, "%s", me->failure_why_.c_str());
}

void CameraStream::state_changed(int state, const char* error) {
  // A connection that fails at once is connect_stream's to handle; a stream
  // that the program itself drops or ends is no loss.
  if (own_change_ || closing_) return;
  switch (state) {
    case PW_STREAM_STATE_CONNECTING:
      return;
    case PW_STREAM_STATE_STREAMING:
      // A first consumer has linked: nobody can still hold a frame of ours
      // from before (every earlier consumer has gone), so whatever counts
      // are raised now are left over.
      ledger_.consumer_linked();
      take_back_buffers();
      watch_for_stuck_buffers();
      [[fallthrough]];
    case PW_STREAM_STATE_PAUSED:
      if (!connected_) std::fprintf(stderr, "kavri-camera: connected to the PipeWire server\n");
      connected_ = true;
      return;
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED:
    default:
      break;
  }
  // The server went away (unconnected), or refused or dropped the node
  // (error): either way only a fresh stream can publish again.
  if (connected_) {
    std::fprintf(stderr, "kavri-camera: lost the PipeWire server (%s); connecting again as soon as it answers\n",
                 state == PW_STREAM_STATE_ERROR && error != nullptr ? error : "unconnected");
  }
  // Not from inside the stream's own callback: from the loop, at once after
  // a loss, else (a server that fails a connection as it is made) after the
  // usual pause, so that such a server is not asked again and again.
  reconnect_after(connected_ ? std::chrono::nanoseconds(1) : std::chrono::nanoseconds(kReconnectEvery));
  connected_ = false;
}

void CameraStream::reconnect_after(std::chrono::nanoseconds delay) {
  const auto ns = delay.count();
  timespec when{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pw_loop_update_timer(pw_main_loop_get_loop(loop_), reconnect_timer_, &when, nullptr, false);
}

void CameraStream::on_reconnect_timer(void* self, std::uint64_t) {
  auto* me = static_cast<CameraStream*>(self);
  me->drop_stream();
  if (!me->connect_stream()) me->reconnect_after(kReconnectEvery);
}

CameraStream::~CameraStream() {
  closing_ = true;
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (loop_ != nullptr) {
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    if (notes_watch_ != nullptr) pw_loop_destroy_source(loop, notes_watch_);
    if (reconnect_timer_ != nullptr) pw_loop_destroy_source(loop, reconnect_timer_);
    if (stuck_timer_ != nullptr) pw_loop_destroy_source(loop, stuck_timer_);
    if (failure_timer_ != nullptr) pw_loop_destroy_source(loop, failure_timer_);
    pw_main_loop_destroy(loop_);
  }
}

std::string CameraStream::run() {
  // What waits already is read before the loop first watches. A descriptor
  // that is always ready, which the loop cannot watch (epoll takes no file
  // and no /dev/null), is so read to its end here: the loop never runs for
  // it.
  take_notes();
  if (!ended_) pw_main_loop_run(loop_);
  return ended_.value_or("");
}

void CameraStream::on_notes_ready(void* self, int, std::uint32_t) { static_cast<CameraStream*>(self)->take_notes(); }

void CameraStream::take_notes() {
  if (ended_) return;  // the loop is ending: what follows the end is not read
  NoteReader::Taken taken = notes_.read_waiting();
  if (taken.ended) {
    ended_ = std::move(taken.ended);
    closing_ = true;
    pw_main_loop_quit(loop_);
    return;
  }
  if (!taken.newest) return;
  newest_ = *taken.newest;
  // The newest frame's buffer is queued, then a cycle of the camera's graph
  // sends it. The stream calls on_process only while it has buffers to give,
  // and the program takes them all as they come back, so frames go out from
  // here, not from on_process. While no server answers or no consumer is
  // linked there is no buffer and nothing to do.
  if (stream_ == nullptr || !connected_) return;
  publish_newest();
  pw_stream_trigger_process(stream_);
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

// Each buffer is given the memory of a slot of its own. One that cannot be
// (PipeWire asking for memory other than a memfd, or for more buffers than
// slots) keeps no memory and is never sent.
void CameraStream::on_add_buffer(void* self, pw_buffer* buffer) {
  auto* me = static_cast<CameraStream*>(self);
  spa_buffer* b = buffer->buffer;
  if (b->n_datas < 1 || (b->datas[0].type & (1u << SPA_DATA_MemFd)) == 0) return;
  const bool first = me->ledger_.empty();
  const auto slot = me->ledger_.add(buffer);
  if (!slot) return;
  // While there are buffers, the daemon writes only the slots of those the
  // program holds.
  if (first) me->slots_.withhold_all();
  spa_data& data = b->datas[0];
  data.type = SPA_DATA_MemFd;
  data.flags = SPA_DATA_FLAG_READABLE;
  data.fd = me->slots_.fd();
  data.mapoffset = std::uint32_t(me->slots_.offset_of(*slot));
  data.maxsize = std::uint32_t(me->slots_.frame_bytes());
  // Read-only, as the program maps the slots: nothing here writes a frame.
  data.data = const_cast<std::uint8_t*>(me->slots_.memory_of(*slot));
}

void CameraStream::on_remove_buffer(void* self, pw_buffer* buffer) {
  auto* me = static_cast<CameraStream*>(self);
  if (me->ledger_.remove(buffer) && me->ledger_.empty()) me->forget_buffers();
}

// Without buffers (no consumer) frames go nowhere: every slot is the
// daemon's, and its notes are read and dropped.
void CameraStream::forget_buffers() {
  ledger_.clear();
  for (std::uint32_t slot = 0; slot < kSlotCount; ++slot) slots_.give_back(slot);
}

void CameraStream::take_back_buffers() {
  if (stream_ == nullptr) return;
  // A buffer whose busy count is raised is put back behind the others and
  // refused (EBUSY): the others are still tried, each once.
  for (std::uint32_t tries = 0; tries < 2 * kSlotCount; ++tries) {
    pw_buffer* back = pw_stream_dequeue_buffer(stream_);
    if (back == nullptr) {
      if (errno == EBUSY) continue;
      return;
    }
    const auto slot = ledger_.slot_of(back);
    if (!slot) continue;  // no memory of ours: stays out of use
    ledger_.taken_back(*slot);
    slots_.give_back(*slot);
  }
}

void CameraStream::watch_for_stuck_buffers() {
  if (!ledger_.short_of_buffers() || stream_ == nullptr) return;
  const auto ns = std::chrono::nanoseconds(BufferLedger::kStuckAfter).count();
  timespec when{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pw_loop_update_timer(pw_main_loop_get_loop(loop_), stuck_timer_, &when, nullptr, false);
}

void CameraStream::on_stuck_timer(void* self, std::uint64_t) {
  auto* me = static_cast<CameraStream*>(self);
  me->take_back_buffers();
  const auto left_over = me->ledger_.left_over_at(BufferLedger::Clock::now());
  for (const std::uint32_t slot : left_over) {
    auto* b = static_cast<pw_buffer*>(me->ledger_.buffer_of(slot));
    if (auto* busy = find_meta<spa_meta_busy>(b->buffer, SPA_META_Busy)) busy->count = 0;
  }
  if (!left_over.empty()) me->take_back_buffers();
  me->watch_for_stuck_buffers();
}

// Buffers came back: they are the daemon's to write again.
void CameraStream::on_process(void* self) {
  auto* me = static_cast<CameraStream*>(self);
  me->take_back_buffers();
  me->watch_for_stuck_buffers();
}

void CameraStream::publish_newest() {
  take_back_buffers();
  if (newest_.number != last_published_) publish(newest_);
  watch_for_stuck_buffers();
}

void CameraStream::publish(const FrameNote& note) {
  last_published_ = note.number;
  // The slot stays as it is while claimed; one that holds a newer frame by
  // now is left for that frame's note, which follows.
  if (!slots_.claim(note)) return;
  // The daemon writes only slots whose buffers the program holds; one
  // removed since (the consumers' format changed) cannot go out.
  auto* out = static_cast<pw_buffer*>(ledger_.held_buffer(note.slot));
  if (out == nullptr) {
    slots_.release(note);
    return;
  }
  // A frame that changed while it was claimed is sent as an empty buffer
  // marked corrupted, never as a frame.
  const bool whole = slots_.hand_over(note);
  spa_data& data = out->buffer->datas[0];
  data.chunk->offset = 0;
  data.chunk->size = whole ? std::uint32_t(slots_.frame_bytes()) : 0;
  data.chunk->stride = std::int32_t(format_.width);
  data.chunk->flags = whole ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = find_meta<spa_meta_header>(out->buffer, SPA_META_Header)) {
    header->flags = whole ? 0 : SPA_META_HEADER_FLAG_CORRUPTED;
    header->offset = 0;
    header->pts = std::int64_t(monotonic_ns());
    header->dts_offset = 0;
    header->seq = sequence_++;
  }
  ledger_.sent(note.slot, BufferLedger::Clock::now());
  pw_stream_queue_buffer(stream_, out);
}

}  // namespace kavri::camera
