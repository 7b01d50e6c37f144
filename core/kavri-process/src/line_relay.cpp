#include "line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "logging.h"
#include "outside_text.h"

namespace kavri::sink {
namespace {

// What one wake-up reads of one pipe at most, so that a pipe that is written
// without pause leaves the others their turn: a full pipe's worth.
constexpr std::size_t kReadChunk = 4096;
constexpr int kChunksPerWake = 16;

}  // namespace

struct LineRelay::Reader {
  int fd = -1;  // the read end, non-blocking
  std::string source;
  // The line read so far: its first kLineLimit + 1 bytes (one more than is
  // logged, to tell where the last whole character ends), and how many
  // bytes came beyond them.
  std::string line;
  std::size_t beyond = 0;
};

LineRelay::Pipe::Pipe(Pipe&& other) noexcept
    : relay_(std::exchange(other.relay_, nullptr)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)) {}

LineRelay::Pipe& LineRelay::Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    release();
    relay_ = std::exchange(other.relay_, nullptr);
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

LineRelay::Pipe::~Pipe() { release(); }

void LineRelay::Pipe::release() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  if (relay_ != nullptr) relay_->give_back_place();
  relay_ = nullptr;
}

Result<std::unique_ptr<LineRelay>> LineRelay::start(std::string target, LevelOf level_of,
                                                    std::unique_ptr<logging::LogRateLimiter> limiter) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Error("cannot make the relay's wake signal", {std::strerror(errno)});
  if (!limiter) limiter = std::make_unique<logging::LogRateLimiter>();
  std::unique_ptr<LineRelay> relay(new LineRelay(std::move(target), std::move(level_of), std::move(limiter), wake_fd));
  try {
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  } catch (const std::system_error& e) {
    return Error("cannot start the relay's thread", {e.what()});
  }
  return relay;
}

LineRelay::LineRelay(std::string target, LevelOf level_of, std::unique_ptr<logging::LogRateLimiter> limiter,
                     int wake_fd)
    : logger_(logging::logger(target)),
      level_of_(std::move(level_of)),
      limiter_(std::move(limiter)),
      wake_fd_(wake_fd) {}

LineRelay::~LineRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Carried after the thread's last look: read by nobody.
  for (auto& reader : carried_) ::close(reader->fd);
  ::close(wake_fd_);
}

Result<LineRelay::Pipe> LineRelay::open_pipe() {
  {
    std::lock_guard lock(mutex_);
    if (pipes_ >= kMaxPipes) {
      return Error("cannot carry more standard error output",
                   {std::to_string(kMaxPipes) + " pipes are read already"});
    }
    ++pipes_;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    give_back_place();
    return Error("cannot create a pipe", {std::strerror(error)});
  }
  return Pipe(this, ends[0], ends[1]);
}

void LineRelay::carry(Pipe pipe, std::string source) {
  auto reader = std::make_unique<Reader>();
  reader->fd = std::exchange(pipe.read_fd_, -1);
  reader->source = std::move(source);
  ::fcntl(reader->fd, F_SETFL, ::fcntl(reader->fd, F_GETFL) | O_NONBLOCK);
  // The child holds its own copy: the pipe ends once the child and what it
  // started have closed theirs.
  ::close(std::exchange(pipe.write_fd_, -1));
  // Its place now counts as the reader's, given back when the pipe ends.
  pipe.relay_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    carried_.push_back(std::move(reader));
  }
  wake();
}

void LineRelay::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void LineRelay::give_back_place() {
  std::lock_guard lock(mutex_);
  --pipes_;
}

void LineRelay::run() {
  pthread_setname_np(pthread_self(), "kavri-stderr");
  std::vector<pollfd> fds;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      for (auto& reader : carried_) readers_.push_back(std::move(reader));
      carried_.clear();
    }
    if (stopping) break;
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& reader : readers_) fds.push_back({reader->fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    // readers_ holds exactly the pipes polled (fds[1...]) until this loop
    // removes the ended ones.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      if (fds[i + 1].revents == 0 || read_from(*readers_[i])) {
        if (kept != i) readers_[kept] = std::move(readers_[i]);
        ++kept;
        continue;
      }
      if (!readers_[i]->line.empty() || readers_[i]->beyond > 0) log_line(*readers_[i]);
      ::close(readers_[i]->fd);
      give_back_place();
    }
    readers_.resize(kept);
  }
  // The end: what the pipes hold now is logged, a line begun included.
  for (auto& reader : readers_) {
    (void)read_from(*reader);
    if (!reader->line.empty() || reader->beyond > 0) log_line(*reader);
    ::close(reader->fd);
    give_back_place();
  }
  readers_.clear();
}

bool LineRelay::read_from(Reader& reader) {
  char chunk[kReadChunk];
  for (int round = 0; round < kChunksPerWake; ++round) {
    const ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        // A line of nothing says nothing.
        if (!reader.line.empty()) log_line(reader);
        continue;
      }
      if (reader.line.size() <= kLineLimit) {
        reader.line += chunk[i];
      } else {
        ++reader.beyond;
      }
    }
  }
  return true;
}

void LineRelay::log_line(Reader& reader) {
  std::string_view line = reader.line;
  std::size_t left_out = reader.beyond;
  if (line.size() > kLineLimit) {
    // Cut before the character that crosses the limit: a UTF-8 character
    // has at most three bytes after its first.
    std::size_t cut = kLineLimit;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) --cut;
    left_out += line.size() - cut;
    line = line.substr(0, cut);
  }
  const auto level = level_of_ ? level_of_(line) : spdlog::level::warn;
  if (left_out == 0) {
    limiter_->log(*logger_, level, "{}: {}", reader.source, escape_control_characters(line));
  } else {
    limiter_->log(*logger_, level, "{}: {}... ({} more bytes)", reader.source, escape_control_characters(line),
                  left_out);
  }
  reader.line.clear();
  reader.beyond = 0;
}

}  // namespace kavri::sink
