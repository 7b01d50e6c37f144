// The lines that helper programs write on their standard error, carried into
// the daemon's log: without them a program that goes says only how it ended
// ("exited with status 3"), never why.
//
// Each start of a program is given a pipe of its own as its standard error
// (open_pipe before the start, carry once it runs), so that lines of two
// programs (one ending while its successor starts) are never mixed and a
// program's last line is logged when it ends, line feed or not. A thread of
// the relay's own reads every pipe and logs each line, made safe to show
// (outside_text.h), as "<source>: <line>" under the relay's target, within
// the budget of a LogRateLimiter. It waits in poll on the pipes and a wake
// signal, with no timeout: a program that says nothing costs no wake-up, and
// reading depends on nothing else (no frame need be pushed, no caller need
// come by). Its callers never wait on it beyond a short lock.
//
// Memory is bounded: of a line, kLineLimit bytes are kept and the rest only
// counted; at most kMaxPipes pipes are read at a time. A pipe is read until
// every writer has closed it (its program, and whatever that started, has
// ended), then closed.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "log_rate_limiter.h"

namespace kavri::sink {

class LineRelay {
 public:
  // Bytes of one line that are logged; a longer line is cut at a character
  // boundary at or below this and says how many bytes were left out.
  static constexpr std::size_t kLineLimit = 1024;
  // Pipes read (or opened and not yet carried) at a time.
  static constexpr std::size_t kMaxPipes = 8;

  // The level at which a line is logged, given the line as its program wrote
  // it (without its line feed, cut to kLineLimit bytes, not yet made safe).
  // Called on the relay's thread for every line, also for lines the rate
  // limit then leaves out, and before the line is logged: it may log what
  // the line means (under its own text, not rate limited) ahead of it. It
  // must not call into the relay.
  using LevelOf = std::function<spdlog::level::level_enum(std::string_view line)>;

  // The two ends of a fresh pipe, between open_pipe and carry. Closes both
  // ends (and gives the relay its place back) unless carried. Move-only;
  // must not outlive its relay.
  class Pipe {
   public:
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    // The write end, for a child's standard error (the child gets a copy of
    // it; this one stays the pipe's until carry closes it).
    int write_fd() const { return write_fd_; }

   private:
    friend class LineRelay;
    Pipe(LineRelay* relay, int read_fd, int write_fd) : relay_(relay), read_fd_(read_fd), write_fd_(write_fd) {}
    void release();

    LineRelay* relay_ = nullptr;
    int read_fd_ = -1;
    int write_fd_ = -1;
  };

  // Starts the relay's thread. Lines go to the logger of `target` at the
  // level `level_of` gives (warn for all when it is empty), through
  // `limiter` (the budget of lines caused from outside when none is given).
  // Fails when the wake signal or the thread cannot be made.
  static Result<std::unique_ptr<LineRelay>> start(std::string target, LevelOf level_of = {},
                                                  std::unique_ptr<logging::LogRateLimiter> limiter = nullptr);

  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;
  // Logs what the pipes hold at this moment (a line without its line feed
  // as it stands), then ends the thread and closes every pipe's read end: a
  // program that writes on its standard error after that gets EPIPE (or
  // SIGPIPE). Waits for the thread; not to be called from `level_of`.
  ~LineRelay();

  // A fresh pipe for one start of a program. Fails when kMaxPipes pipes are
  // read already (their writers still hold them) or the pipe cannot be made:
  // the program then gets another standard error (the null device). Any
  // thread.
  Result<Pipe> open_pipe();

  // Closes the pipe's write end here and has the relay read its read end,
  // naming `source` in each of its lines (e.g. "Camera program kavri-camera
  // (pid 12)"). Lines written before the call wait in the pipe: none is
  // lost. Never fails; any thread.
  void carry(Pipe pipe, std::string source);

 private:
  struct Reader;

  LineRelay(std::string target, LevelOf level_of, std::unique_ptr<logging::LogRateLimiter> limiter, int wake_fd);
  void run();
  // Reads what `reader`'s pipe holds, up to a bound; false once it has ended
  // (every writer closed it) or cannot be read.
  bool read_from(Reader& reader);
  void log_line(Reader& reader);
  void wake();
  void give_back_place();

  std::shared_ptr<spdlog::logger> logger_;
  LevelOf level_of_;
  std::unique_ptr<logging::LogRateLimiter> limiter_;
  const int wake_fd_;  // an eventfd: new pipes, or the end

  std::mutex mutex_;
  // Guarded by mutex_: pipes carried and not yet taken up by the thread,
  // pipes opened and not yet closed (those waiting for carry, carried, and
  // read), and whether the thread is to end.
  std::vector<std::unique_ptr<Reader>> carried_;
  std::size_t pipes_ = 0;
  bool stopping_ = false;

  // The relay's thread's own: the pipes it reads.
  std::vector<std::unique_ptr<Reader>> readers_;
  std::thread thread_;
};

}  // namespace kavri::sink
