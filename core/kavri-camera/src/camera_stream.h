// The camera node: a PipeWire output stream named "phone_camera" that any
// program can pick as a camera, publishing the newest frame each time the
// daemon delivers one. The stream's buffers are the daemon's frame slots
// (frame_slots.h): buffer i is slot i of the shared memory, which PipeWire
// shares with the consumers as it is, so the frame goes out without a copy;
// a slot is handed over while its buffer is out and the daemon's again once
// the buffer is back.
//
// The daemon's notes are read on the stream's own loop, which watches their
// descriptor: each time notes arrive, all that wait are read (note_reader.h),
// the newest is kept and a cycle of the camera's graph is started at once,
// so a frame costs one wake-up of the loop's thread. Reading never waits for
// PipeWire or its consumers: a publisher that falls behind skips frames
// instead of building up a backlog.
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
// answering, and the loop goes on reading notes (and dropping them)
// meanwhile. Losing the server is said on standard error, once per loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "buffer_ledger.h"
#include "frame_slots.h"
#include "note_reader.h"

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

// Not thread-safe, and needs no lock: everything runs on the thread that
// calls run(), the loop's (every stream callback runs there: no RT_PROCESS
// flag).
class CameraStream {
 public:
  static constexpr std::chrono::milliseconds kReconnectEvery{200};

  // Sets up the loop and connects to the PipeWire server named by the
  // environment, creating the node; a server that cannot be reached yet is
  // tried again from run() on. Fails (with a message in `*error`) only when
  // libpipewire cannot make its loop. Frames are taken from `slots` as the
  // notes that `notes` reads name them; both must outlive the stream.
  static std::unique_ptr<CameraStream> create(const CameraFormat& format, NoteReader& notes, SlotReader& slots,
                                              std::string* error);
  ~CameraStream();
  CameraStream(const CameraStream&) = delete;
  CameraStream& operator=(const CameraStream&) = delete;

  // Runs the PipeWire loop on the calling thread, publishing frames as
  // their notes come, until reading notes ends (NoteReader::read_waiting);
  // gives why, as a message.
  std::string run();

  // After `delay` on the loop, puts the stream into the error state with
  // `why`, as PipeWire does when it reports an error on the node (which it
  // does without any state change before): the program's answer to that can
  // be tried at will. For tests; call before run().
  void fail_stream_after(std::chrono::milliseconds delay, std::string why);

 private:
  CameraStream(const CameraFormat& format, NoteReader& notes, SlotReader& slots)
      : format_(format), notes_(notes), slots_(slots) {}

  // Makes the stream and connects it; false (with no stream left) when the
  // server cannot be reached.
  bool connect_stream();
  // Tries again after `delay`, dropping the stream first: never from inside
  // one of its own callbacks.
  void reconnect_after(std::chrono::nanoseconds delay);
  // Destroys the stream, if any: every slot is the daemon's again.
  void drop_stream();

  // The stream's state (a pw_stream_state) changed.
  void state_changed(int state, const char* error);
  static void on_reconnect_timer(void* self, std::uint64_t expirations);
  static void on_process(void* self);
  static void on_param_changed(void* self, std::uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_notes_ready(void* self, int fd, std::uint32_t mask);
  static void on_stuck_timer(void* self, std::uint64_t expirations);
  static void on_failure_timer(void* self, std::uint64_t expirations);

  // Reads the notes waiting; sends the newest and starts a cycle for it, or
  // ends the loop when reading ends.
  void take_notes();
  void publish_newest();
  void publish(const FrameNote& note);
  // Takes back every buffer PipeWire has returned, making its slot the
  // daemon's again.
  void take_back_buffers();
  // Drops every buffer (the stream is gone or its buffers are remade): every
  // slot is the daemon's again.
  void forget_buffers();
  // While the program holds too few buffers (BufferLedger::short_of_buffers),
  // the daemon has no slot to write and sends no note, so nothing would come
  // to take them back: the stuck timer then takes back what returned and
  // clears the counts that are left over (buffer_ledger.h) every
  // BufferLedger::kStuckAfter.
  void watch_for_stuck_buffers();

  const CameraFormat format_;
  NoteReader& notes_;
  SlotReader& slots_;
  pw_main_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* notes_watch_ = nullptr;
  spa_source* reconnect_timer_ = nullptr;
  spa_source* failure_timer_ = nullptr;
  std::string failure_why_;
  FrameNote newest_;  // the newest note read; number 0 before any
  std::optional<std::string> ended_;  // why reading notes ended
  // Whether the current stream got as far as connecting: its falling back to
  // unconnected (or to an error) is then a loss, said once.
  bool connected_ = false;
  // Set while the program itself makes, connects or destroys the stream: the
  // states that go with that are its own doing, not a loss.
  bool own_change_ = false;
  // Set once the program ends the stream itself (the end of its input,
  // destruction): the stream's going unconnected is then no loss.
  bool closing_ = false;
  BufferLedger ledger_;  // the stream's buffers, by slot
  spa_source* stuck_timer_ = nullptr;
  std::uint64_t last_published_ = 0;  // number of the last frame sent, or skipped as superseded
  std::uint64_t sequence_ = 0;
};

}  // namespace kavri::camera
