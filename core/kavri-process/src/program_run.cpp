/*
 * Runs a program with /dev/null as its input and two close-on-exec pipes as its output and error.
 * It reads both pipes with poll until each reaches end of file or the deadline passes, then polls
 * waitpid until the child ends. A child still running at the deadline is killed and reaped and
 * gives an empty result, which run_to_completion turns into an error.
 */
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "child_start.h"

namespace kavri::sink {
namespace {

// Setting the descriptor to -1 marks the stream as done: the loop's poll skips it, and the closes
// after the loop do nothing for it.
void close_stream(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct OutputPipe {
  int read = -1;
  int write = -1;
  static Result<OutputPipe> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("cannot create a pipe", {std::strerror(errno)});
    return OutputPipe{fds[0], fds[1]};
  }
};

}  // namespace

Result<std::optional<CompletedProcess>> run_within(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds time_limit, std::size_t output_limit) {
  auto out = OutputPipe::make();
  if (!out) return out.error();
  auto err = OutputPipe::make();
  if (!err) {
    ::close(out->read);
    ::close(out->write);
    return err.error();
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) {
    const int open_error = errno;
    for (int fd : {out->read, out->write, err->read, err->write}) ::close(fd);
    return Error("cannot open /dev/null", {std::strerror(open_error)});
  }
  const int streams[3] = {null_in, out->write, err->write};
  auto pid = start_child(program, args, streams);
  // The parent's copies of the child's streams are closed at once; a write end kept open here
  // would keep the reads below from ever seeing end of file.
  for (int fd : streams) ::close(fd);
  if (!pid) {
    ::close(out->read);
    ::close(err->read);
    return pid.error();
  }

  CompletedProcess done;
  int fds[2] = {out->read, err->read};
  std::string* texts[2] = {&done.stdout_text, &done.stderr_text};
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool timed_out = false;
  char chunk[4096];
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = pollfd{fds[i], POLLIN, 0};
      which[count++] = i;
    }
    // The wait is capped at 1000 ms and at the time left, so the deadline is checked at least once
    // a second.
    int ready = ::poll(polls, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A poll failure other than EINTR stops the reading; the streams are then closed and the child
    // is still waited for under the same deadline.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (polls[k].revents == 0) continue;
      int i = which[k];
      ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n > 0) {
        // Output past the limit is still read but dropped, so the child never blocks on a full
        // pipe; e.g. with a limit of 10, 8 bytes held and 4096 read, room is 2 and only 2 are
        // appended.
        std::size_t room = output_limit - std::min(output_limit, texts[i]->size());
        texts[i]->append(chunk, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        close_stream(fds[i]);
      }
    }
  }
  close_stream(fds[0]);
  close_stream(fds[1]);
  // A child may close its output and keep running: the deadline holds here too.
  int status = 0;
  while (!timed_out) {
    // WNOHANG with a 2 ms sleep lets the deadline end the wait; a waitpid error other than EINTR
    // also ends it.
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    ::kill(*pid, SIGKILL);
    // The blocking wait after SIGKILL reaps the child so that no zombie stays behind, and it is
    // retried when interrupted.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::optional<CompletedProcess>();
  }
  done.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::optional<CompletedProcess>(std::move(done));
}

Result<CompletedProcess> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit, std::size_t output_limit) {
  auto run = run_within(program, args, time_limit, output_limit);
  if (!run) return run.error();
  if (!*run) return Error(program + " did not finish within " + std::to_string(time_limit.count()) + " ms");
  return std::move(**run);
}

}  // namespace kavri::sink
