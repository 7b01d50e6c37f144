// The camera node: a PipeWire output stream named "phone_camera" that any
// program can pick as a camera, publishing the newest frame each time the
// daemon delivers one. The stream's buffers are the daemon's frame slots
// (frame_slots.h): buffer i is slot i of the shared memory, which PipeWire
// shares with the consumers as it is, so the frame goes out without a copy;
// a slot is handed over while its buffer is out and the daemon's again once
// the buffer is back.
//
// The stream drives its own graph (PW_STREAM_FLAG_DRIVER), so the camera's
// consumers never join the graph of an audio driver: their coming and going
// changes nothing for the microphone, and a frame goes out when it arrives,
// not when an audio cycle happens to run. It offers exactly one format, NV12
// at the given size and rate, in memfd buffers (the only kind PipeWire's V4L2
// emulation takes: the slots' memfd) with a Header meta.
//
// The server may be missing when the program starts and may go away at any
// time (a desktop restarts it): while there is none, the stream is tried
// again every kReconnectEvery, so the node is back within that of the server
// answering, and frames go on arriving (and are dropped) meanwhile. Losing
// the server is said on standard error, once per loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <array>
#include <vector>

#include "frame_slots.h"
#include "latest_note.h"

struct pw_main_loop;
struct pw_stream;
struct pw_buffer;
struct spa_source;
struct spa_pod;

namespace kavri::camera {

struct CameraFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::size_t frame_bytes() const { return std::size_t{width} * height * 3 / 2; }
};

class CameraStream {
 public:
  static constexpr std::chrono::milliseconds kReconnectEvery{200};

  // Sets up the loop and connects to the PipeWire server named by the
  // environment, creating the node; a server that cannot be reached yet is
  // tried again from run() on. Fails (with a message in `*error`) only when
  // libpipewire cannot make its loop. Frames are taken from `slots` as
  // `latest` names them; both must outlive the stream.
  static std::unique_ptr<CameraStream> create(const CameraFormat& format, const LatestNote& latest, SlotReader& slots,
                                              std::string* error);
  ~CameraStream();
  CameraStream(const CameraStream&) = delete;
  CameraStream& operator=(const CameraStream&) = delete;

  // Runs the PipeWire loop on the calling thread until quit().
  void run();
  // frame_arrived says that `latest` names a newer frame, to be published at
  // once; quit ends run(). Both may be called from any thread.
  void frame_arrived();
  void quit();

 private:
  CameraStream(const CameraFormat& format, const LatestNote& latest, SlotReader& slots)
      : format_(format), latest_(latest), slots_(slots) {}

  // Makes the stream and connects it; false (with no stream left) when the
  // server cannot be reached.
  bool connect_stream();
  // Drops the stream (never from inside one of its own callbacks) and tries
  // again after `delay`.
  void reconnect_after(std::chrono::nanoseconds delay);

  // The stream's state (a pw_stream_state) changed.
  void state_changed(int state, const char* error);
  static void on_reconnect_timer(void* self, std::uint64_t expirations);
  static void on_process(void* self);
  static void on_param_changed(void* self, std::uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_frame_event(void* self, std::uint64_t count);
  static void on_quit_event(void* self, std::uint64_t count);
  static void on_stuck_timer(void* self, std::uint64_t expirations);

  void publish_latest();
  void publish(const FrameNote& note);
  // Takes back every buffer PipeWire has returned, making its slot the
  // daemon's again.
  void take_back_buffers();
  // Drops every buffer (the stream is gone or its buffers are remade): every
  // slot is the daemon's again.
  void forget_buffers();
  bool has_buffers() const;

  const CameraFormat format_;
  const LatestNote& latest_;
  SlotReader& slots_;  // used on the loop's thread only
  pw_main_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* frame_event_ = nullptr;
  spa_source* quit_event_ = nullptr;
  spa_source* reconnect_timer_ = nullptr;
  // Whether the current stream got as far as connecting: its falling back to
  // unconnected (or to an error) is then a loss, said once.
  bool connected_ = false;
  bool inside_connect_ = false;
  // Set once the program ends the stream itself (quit, destruction): the
  // stream's going unconnected is then no loss.
  bool closing_ = false;
  // A consumer raises a buffer's busy count while it holds the buffer, and
  // a raised count keeps the buffer from being written again, so a consumer
  // never sees its frame overwritten while it keeps up. But PipeWire's V4L2
  // emulation leaves counts raised (from before its first frame, also when
  // it joins a running camera, and after it goes): left so, no buffer would
  // ever be free again and the camera would send nothing to anyone. So when
  // no buffer is free, the counts are taken as left over and cleared when
  // nothing was sent since the buffers were made or since the first
  // consumer linked (nobody can be holding a frame of ours), or when nothing
  // could be sent for kStuckAfter, three frame intervals (a reader that holds
  // every buffer that long may then see part of a newer frame; a longer wait
  // made two V4L2 readers started at once fall below 20 frames a second on a
  // loaded machine). Returns whether it cleared them.
  //
  // While the buffers are out, the daemon has no slot to write and sends no
  // note, so nothing would come to take them back: whenever fewer than two
  // slots are left to the daemon, the stuck timer takes back what returned
  // (and, once the counts are left over, clears them) every kStuckAfter.
  static constexpr std::chrono::milliseconds kStuckAfter{100};
  bool clear_left_over_counts(std::uint64_t now_ns);
  void watch_for_stuck_buffers();

  // The buffers PipeWire agreed on with the consumers, by slot (buffer i is
  // slot i), and whether the program holds each (dequeued, not queued: its
  // slot is the daemon's); touched only on the loop's thread (every stream
  // callback runs there: no RT_PROCESS flag).
  std::array<pw_buffer*, kSlotCount> buffers_{};
  std::array<bool, kSlotCount> held_{};
  std::uint32_t buffer_count_ = 0;
  spa_source* stuck_timer_ = nullptr;
  // Whether a frame went out since the buffers were made or since the first
  // consumer linked (the stream went to streaming).
  bool sent_since_linked_ = false;
  std::uint64_t last_sent_ns_ = 0;  // monotonic
  std::uint64_t last_published_ = 0;  // number of the last frame sent, or skipped as superseded
  std::uint64_t sequence_ = 0;
};

}  // namespace kavri::camera
