#include "awaiting_pipewire.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "logging.h"
#include "mock_sinks.h"
#include "pipewire_audio_sink.h"
#include "pipewire_server.h"
#include "pipewire_video_sink.h"

namespace kavri::sink {
namespace {

auto awaiting_log() { return logging::logger("kavri_sink"); }

// An inotify descriptor watching `dir` for entries made or moved into it,
// and for its own removal; -1 (errno set) when the watch cannot be set.
int watch_directory(const std::string& dir) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Reads every queued event; false once the watch has ended (the directory
// was removed or moved away from under it, or the descriptor failed).
bool drain_events(int inotify_fd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_IGNORED) != 0) return false;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Sleeps until the server's entry is in `runtime_dir` (true) or `stop_fd` is
// readable (false). Every event of the directory is answered by a look at
// the entry: an overflowed queue loses none.
bool wait_for_server_entry(int inotify_fd, int stop_fd, const std::string& runtime_dir) {
  for (;;) {
    if (has_pipewire_entry(runtime_dir)) return true;
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      awaiting_log()->warn("PipeWire server no longer awaited in '{}': {}", runtime_dir, os_error_text(errno));
      return false;
    }
    if (fds[0].revents != 0) return false;
    if (!drain_events(inotify_fd)) {
      awaiting_log()->warn("PipeWire server no longer awaited: '{}' is gone", runtime_dir);
      return false;
    }
  }
}

void wait_readable(int fd) {
  pollfd one{fd, POLLIN, 0};
  while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The state both kinds of sink share, and the watcher. Sink is the sink
// interface, Params the arguments of its open.
template <class Sink, class... Params>
class SinkSwitch {
 public:
  using Maker = std::function<std::unique_ptr<Sink>(const std::string& name)>;

  SinkSwitch(std::unique_ptr<Sink> mock, std::optional<std::string> runtime_dir, Maker make_pipewire)
      : name_(mock->name()),
        runtime_dir_(std::move(runtime_dir)),
        make_pipewire_(std::move(make_pipewire)),
        active_(std::move(mock)) {}

  ~SinkSwitch() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    end_watcher();
  }

  Result<void> open(Params... params) {
    bool watch = false;
    Result<void> opened;
    {
      std::lock_guard lock(mutex_);
      params_ = std::tuple(params...);
      ++opens_;
      open_ = true;
      opened = active_->open(params...);
      watch = !through_pipewire_;
    }
    if (watch) start_watcher();
    return opened;
  }

  template <class... Args>
  Result<void> push(const Args&... args) {
    std::lock_guard lock(mutex_);
    return active_->push(args...);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      active_->close();
    }
    end_watcher();
  }

  // Runs `f(sink served through)` under the lock.
  template <class F>
  decltype(auto) with_active(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const Sink&>(*active_));
  }

  bool through_pipewire() const {
    std::lock_guard lock(mutex_);
    return through_pipewire_;
  }

 private:
  // On the owner's thread. The watch is set here, before the watcher first
  // looks for the entry.
  void start_watcher() {
    if (!runtime_dir_ || thread_.joinable()) return;
    const int inotify_fd = watch_directory(*runtime_dir_);
    if (inotify_fd < 0) {
      awaiting_log()->warn("PipeWire server not awaited: '{}' cannot be watched: {}", *runtime_dir_,
                           os_error_text(errno));
      return;
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
      awaiting_log()->warn("PipeWire server not awaited: {}", os_error_text(errno));
      ::close(inotify_fd);
      return;
    }
    thread_ = std::thread([this, inotify_fd] { watch(inotify_fd); });
  }

  // On the owner's thread: wakes the watcher for good and waits for it.
  void end_watcher() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    stop_fd_ = -1;
  }

  // The watcher's body. It outlives the children of the sink it opened until
  // the owner ends it.
  void watch(int inotify_fd) {
    pthread_setname_np(pthread_self(), "kavri-pw-wait");
    const bool appeared = wait_for_server_entry(inotify_fd, stop_fd_, *runtime_dir_);
    ::close(inotify_fd);
    if (appeared) switch_over();
    wait_readable(stop_fd_);
  }

  // Opens the PipeWire sink with the latest parameters, outside the lock,
  // until no open came meanwhile; then closes the mock and swaps the PipeWire
  // sink in, unless the owner closed the sink meanwhile (the PipeWire sink is
  // then closed and dropped here, and its children with it).
  void switch_over() {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return;
    }
    std::unique_ptr<Sink> pipewire = make_pipewire_(name_);
    for (;;) {
      std::tuple<Params...> params;
      std::uint64_t opens = 0;
      {
        std::lock_guard lock(mutex_);
        if (!open_) break;
        params = params_;
        opens = opens_;
      }
      (void)std::apply([&](const Params&... p) { return pipewire->open(p...); }, params);
      std::lock_guard lock(mutex_);
      if (!open_) break;
      if (opens != opens_) continue;
      // The mock's close only logs: done under the lock, the switch is one
      // step for observers.
      active_->close();
      active_ = std::move(pipewire);
      through_pipewire_ = true;
      awaiting_log()->info("PipeWire server found in '{}': '{}' now serves through PipeWire", *runtime_dir_, name_);
      return;
    }
    pipewire->close();
  }

  const std::string name_;
  const std::optional<std::string> runtime_dir_;
  const Maker make_pipewire_;

  // Held by the owner's calls throughout (they are one at a time, so only
  // the watcher ever waits for it), by the watcher only to read the
  // parameters and to swap.
  mutable std::mutex mutex_;
  // Guarded by mutex_: the sink served through (the mock, then the PipeWire
  // sink), whether that is the PipeWire sink, whether the owner's latest
  // call was an open (the watcher swaps only then), and that open's
  // parameters with the count of opens so far.
  std::unique_ptr<Sink> active_;
  bool through_pipewire_ = false;
  bool open_ = false;
  std::tuple<Params...> params_{};
  std::uint64_t opens_ = 0;

  // Touched only by the owner's calls: the watcher and the descriptor that
  // wakes it for good (readable from then on).
  std::thread thread_;
  int stop_fd_ = -1;
};

struct AwaitingPipeWireVideoSink::Switch : SinkSwitch<VideoSink, std::uint32_t, std::uint32_t, std::uint32_t> {
  using SinkSwitch::SinkSwitch;
};

struct AwaitingPipeWireAudioSink::Switch : SinkSwitch<AudioSink, std::uint32_t, std::uint8_t> {
  using SinkSwitch::SinkSwitch;
};

std::unique_ptr<VideoSink> make_pipewire_video_sink(const std::string& name) {
  return std::make_unique<PipeWireVideoSink>(PipeWireVideoSink::create(name).value());
}

std::unique_ptr<AudioSink> make_pipewire_audio_sink(const std::string& name) {
  return std::make_unique<PipeWireAudioSink>(PipeWireAudioSink::create(name).value());
}

AwaitingPipeWireVideoSink::AwaitingPipeWireVideoSink(std::unique_ptr<VideoSink> mock,
                                                     std::optional<std::string> runtime_dir,
                                                     VideoSinkMaker make_pipewire)
    : name_(mock->name()),
      switch_(std::make_unique<Switch>(std::move(mock), std::move(runtime_dir), std::move(make_pipewire))) {}

AwaitingPipeWireVideoSink::~AwaitingPipeWireVideoSink() = default;

Result<void> AwaitingPipeWireVideoSink::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return switch_->open(width, height, fps);
}

Result<void> AwaitingPipeWireVideoSink::push(const Nv12Frame& frame, std::int64_t pts_us) {
  return switch_->push(frame, pts_us);
}

void AwaitingPipeWireVideoSink::close() { switch_->close(); }

bool AwaitingPipeWireVideoSink::is_open() const {
  return switch_->with_active([](const VideoSink& sink) { return sink.is_open(); });
}

bool AwaitingPipeWireVideoSink::serves_through_pipewire() const { return switch_->through_pipewire(); }

AwaitingPipeWireAudioSink::AwaitingPipeWireAudioSink(std::unique_ptr<AudioSink> mock,
                                                     std::optional<std::string> runtime_dir,
                                                     AudioSinkMaker make_pipewire)
    : name_(mock->name()),
      switch_(std::make_unique<Switch>(std::move(mock), std::move(runtime_dir), std::move(make_pipewire))) {}

AwaitingPipeWireAudioSink::~AwaitingPipeWireAudioSink() = default;

Result<void> AwaitingPipeWireAudioSink::open(std::uint32_t sample_rate, std::uint8_t channels) {
  return switch_->open(sample_rate, channels);
}

Result<void> AwaitingPipeWireAudioSink::push(std::span<const float> samples, std::int64_t pts_us) {
  return switch_->push(samples, pts_us);
}

void AwaitingPipeWireAudioSink::close() { switch_->close(); }

bool AwaitingPipeWireAudioSink::is_open() const {
  return switch_->with_active([](const AudioSink& sink) { return sink.is_open(); });
}

std::uint8_t AwaitingPipeWireAudioSink::channels() const {
  return switch_->with_active([](const AudioSink& sink) { return sink.channels(); });
}

bool AwaitingPipeWireAudioSink::serves_through_pipewire() const { return switch_->through_pipewire(); }

std::unique_ptr<VideoSink> await_pipewire_server(std::unique_ptr<VideoSink> sink) {
  auto runtime_dir = user_runtime_dir();
  if (!runtime_dir || dynamic_cast<MockVideoSink*>(sink.get()) == nullptr) return sink;
  return std::make_unique<AwaitingPipeWireVideoSink>(std::move(sink), std::move(runtime_dir));
}

std::unique_ptr<AudioSink> await_pipewire_server(std::unique_ptr<AudioSink> sink) {
  auto runtime_dir = user_runtime_dir();
  if (!runtime_dir || dynamic_cast<MockAudioSink*>(sink.get()) == nullptr) return sink;
  return std::make_unique<AwaitingPipeWireAudioSink>(std::move(sink), std::move(runtime_dir));
}

}  // namespace kavri::sink
