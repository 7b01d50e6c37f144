// kavri_camera_consumer MODE SECONDS: a camera consumer on libpipewire's own
// stream, as any program reading the camera is, for the tests. It reads
// "phone_camera" (NV12 1920x1080) for SECONDS and prints on standard output:
//  - check: one line per frame, "frame <seconds> <value>", where value is
//    the byte every luma and chroma byte of the frame holds, "torn" when the
//    frame holds more than one value, or "altered" when it holds kAttackByte
//    (a value the tests' writers never write);
//  - attack: for every buffer it is handed, each way there is to write into
//    the memory behind it, and whether it was refused or wrote: a line
//    "<way> refused <why>" or "<way> wrote". What it reaches it fills with
//    kAttackByte;
//  - slow: as check, but as a reader that falls behind: it holds the frames
//    it takes, up to kSlowQueue of them, gives one back (checking it again:
//    "changed" when it no longer holds what it held when taken) every
//    kSlowEvery, and gives back at once the frames that come while its queue
//    is full;
//  - pin: as slow, but frames that come while its queue is full are left
//    with the stream, which keeps them for it: it ends up holding every
//    buffer there is.
// Exit status 0 once the time is up, 1 when it cannot connect, 2 for wrong
// arguments.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint8_t kAttackByte = 0xff;
constexpr std::size_t kSlowQueue = 8;
constexpr long kSlowEveryNs = 100'000'000;
constexpr std::size_t kWidth = 1920, kHeight = 1080, kFrameBytes = kWidth * kHeight * 3 / 2;

struct Held {
  pw_buffer* buffer;
  int value;  // what it held when taken; -1: torn or altered already
};

struct Consumer {
  bool attack = false;
  bool slow = false;
  bool pin = false;
  std::deque<Held> held;
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::set<std::pair<int, std::uint32_t>> attacked;  // (fd, offset) of every buffer tried
};

void say(const char* way, bool wrote) {
  if (wrote) {
    std::printf("%s wrote\n", way);
  } else {
    std::printf("%s refused %s\n", way, std::strerror(errno));
  }
}

// Every way there is to write into the memory behind a buffer.
void attack(spa_data& data) {
  const int fd = int(data.fd);
  const std::size_t offset = data.mapoffset, bytes = data.maxsize;
  std::vector<std::uint8_t> fill(bytes, kAttackByte);

  void* writable = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
  say("map-read-write", writable != MAP_FAILED);
  if (writable != MAP_FAILED) {
    std::memset(writable, kAttackByte, bytes);
    ::munmap(writable, bytes);
  }

  // The map PipeWire made for this program: made writable after the fact.
  if (data.data != nullptr) {
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    auto* begin = reinterpret_cast<void*>(std::uintptr_t(data.data) / page * page);
    const std::size_t length = std::uintptr_t(data.data) + bytes - std::uintptr_t(begin);
    const bool made_writable = ::mprotect(begin, length, PROT_READ | PROT_WRITE) == 0;
    say("mprotect", made_writable);
    if (made_writable) std::memset(data.data, kAttackByte, bytes);
  }

  say("pwrite", ::pwrite(fd, fill.data(), bytes, off_t(offset)) == ssize_t(bytes));

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Opening alone changes nothing: what counts is what the new descriptor
  // lets it write.
  const int reopened = ::open(path.c_str(), O_RDWR);
  if (reopened < 0) say("reopen", false);
  if (reopened >= 0) {
    void* through = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, off_t(offset));
    say("reopen-map-read-write", through != MAP_FAILED);
    if (through != MAP_FAILED) {
      std::memset(through, kAttackByte, bytes);
      ::munmap(through, bytes);
    }
    say("reopen-pwrite", ::pwrite(reopened, fill.data(), bytes, off_t(offset)) == ssize_t(bytes));
    ::close(reopened);
  }
  std::fflush(stdout);
}

const std::uint8_t* frame_of(pw_buffer* b) {
  spa_data& data = b->buffer->datas[0];
  if (data.data == nullptr || data.chunk->size < kFrameBytes) return nullptr;
  return static_cast<const std::uint8_t*>(data.data) + data.chunk->offset;
}

// Checks a frame and says what it is; gives its value, or -1 when torn or
// altered. `expected`, when not -1, is what it held before.
// Whether every byte of the frame is `value`. Row by row with memcmp, so
// that a checker built without optimisation (the sanitizers' trees) still
// keeps up with the camera: one that fell behind would hold its buffers and
// be a slow reader itself.
bool uniform(const std::uint8_t* frame, std::uint8_t value) {
  static std::uint8_t row[kWidth];
  std::memset(row, value, kWidth);
  for (std::size_t at = 0; at < kFrameBytes; at += kWidth) {
    if (std::memcmp(frame + at, row, kWidth) != 0) return false;
  }
  return true;
}

int check(const Consumer& me, const std::uint8_t* frame, int expected = -1) {
  const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - me.start).count();
  const std::uint8_t value = frame[0];
  const bool whole = uniform(frame, value);
  const bool altered = std::memchr(frame, kAttackByte, kFrameBytes) != nullptr;
  int result = -1;
  if (altered) {
    std::printf("frame %.3f altered\n", at);
  } else if (!whole) {
    std::printf("frame %.3f torn\n", at);
  } else if (expected >= 0 && value != expected) {
    std::printf("frame %.3f changed\n", at);
  } else {
    std::printf("frame %.3f %d\n", at, int(value));
    result = value;
  }
  std::fflush(stdout);
  return result;
}

void on_slow_tick(void* self, std::uint64_t) {
  auto* me = static_cast<Consumer*>(self);
  if (me->held.empty()) return;
  const Held oldest = me->held.front();
  me->held.pop_front();
  if (const auto* frame = frame_of(oldest.buffer)) check(*me, frame, oldest.value);
  pw_stream_queue_buffer(me->stream, oldest.buffer);
}

void on_process(void* self) {
  auto* me = static_cast<Consumer*>(self);
  if (me->pin && me->held.size() >= kSlowQueue) return;
  pw_buffer* b = pw_stream_dequeue_buffer(me->stream);
  if (b == nullptr) return;
  if (me->slow && me->held.size() >= kSlowQueue) {
    pw_stream_queue_buffer(me->stream, b);
    return;
  }
  spa_data& data = b->buffer->datas[0];
  if (me->attack) {
    if (me->attacked.insert({int(data.fd), data.mapoffset}).second) attack(data);
  } else if (const auto* frame = frame_of(b); frame != nullptr && me->slow) {
    // Held as taken; said when given back.
    const std::uint8_t value = frame[0];
    me->held.push_back({b, uniform(frame, value) ? int(value) : -1});
    return;
  } else if (frame != nullptr) {
    check(*me, frame);
  }
  pw_stream_queue_buffer(me->stream, b);
}

void on_time_up(void* self, std::uint64_t) { pw_main_loop_quit(static_cast<Consumer*>(self)->loop); }

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "check" && mode != "attack" && mode != "slow" && mode != "pin") {
    std::fprintf(stderr, "usage: kavri_camera_consumer check|attack|slow|pin SECONDS\n");
    return 2;
  }
  const int seconds = std::atoi(argv[2]);
  pw_init(&argc, &argv);
  Consumer me;
  me.attack = mode == "attack";
  me.pin = mode == "pin";
  me.slow = mode == "slow" || me.pin;
  me.loop = pw_main_loop_new(nullptr);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = &on_process;
    return e;
  }();
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, "phone_camera", nullptr);
  me.stream = pw_stream_new_simple(pw_main_loop_get_loop(me.loop), "kavri-camera-consumer", props, &events, &me);
  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_NV12;
  info.size = SPA_RECTANGLE(std::uint32_t(kWidth), std::uint32_t(kHeight));
  const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  if (me.stream == nullptr ||
      pw_stream_connect(me.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
    std::fprintf(stderr, "kavri_camera_consumer: cannot connect to the camera\n");
    return 1;
  }
  spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(me.loop), &on_time_up, &me);
  timespec when{seconds, 0};
  pw_loop_update_timer(pw_main_loop_get_loop(me.loop), timer, &when, nullptr, false);
  spa_source* slow_tick = pw_loop_add_timer(pw_main_loop_get_loop(me.loop), &on_slow_tick, &me);
  if (me.slow) {
    timespec every{0, kSlowEveryNs};
    pw_loop_update_timer(pw_main_loop_get_loop(me.loop), slow_tick, &every, &every, false);
  }
  pw_main_loop_run(me.loop);
  pw_stream_destroy(me.stream);
  pw_main_loop_destroy(me.loop);
  pw_deinit();
  return 0;
}
