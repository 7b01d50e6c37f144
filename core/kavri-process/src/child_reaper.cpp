#include "child_reaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kavri::sink {
namespace {

constexpr int kUnwatchedCheckMs = 1000;

// By its system call: this C library's <sys/pidfd.h> declares pidfd_open
// without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether `pid` is gone: reaped now, or not (any longer) a child to reap.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

class Reaper {
 public:
  // Never destroyed: its thread runs until the process ends, past the
  // destruction of statics.
  static Reaper& instance() {
    static Reaper* const reaper = new Reaper();
    return *reaper;
  }

  void hand_over(pid_t pid) noexcept {
    std::lock_guard lock(mutex_);
    try {
      handed_.push_back(pid);
    } catch (...) {
      // Out of memory: the child stays a zombie until the process ends.
      return;
    }
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);  // a full counter wakes the thread as well
    } else {
      std::erase_if(handed_, reaped);
    }
  }

 private:
  Reaper() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(&Reaper::run, this, wake).detach();
      wake_fd_ = wake;
    } catch (...) {
      ::close(wake);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  struct Watched {
    pid_t pid;
    int pidfd;  // -1: checked every kUnwatchedCheckMs instead
  };

  void run(int wake) {
    std::vector<Watched> watched;
    std::vector<pollfd> polls;
    for (;;) {
      polls.assign(1, pollfd{wake, POLLIN, 0});
      bool unwatched = false;
      for (const Watched& w : watched) {
        if (w.pidfd >= 0) {
          polls.push_back(pollfd{w.pidfd, POLLIN, 0});
        } else {
          unwatched = true;
        }
      }
      (void)::poll(polls.data(), polls.size(), unwatched ? kUnwatchedCheckMs : -1);
      std::uint64_t count = 0;
      if (::read(wake, &count, sizeof count) > 0) {
        std::lock_guard lock(mutex_);
        for (pid_t pid : handed_) watched.push_back(Watched{pid, open_pidfd(pid)});
        handed_.clear();
      }
      // Few children are ever waiting at once: each is asked on every wake.
      std::erase_if(watched, [](const Watched& w) {
        if (!reaped(w.pid)) return false;
        if (w.pidfd >= 0) ::close(w.pidfd);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> handed_;  // guarded by mutex_; not yet taken up by the thread
  int wake_fd_ = -1;           // set before the first hand-over; -1 without a thread
};

}  // namespace

void reap_when_ended(pid_t pid) noexcept {
  if (pid > 0) Reaper::instance().hand_over(pid);
}

}  // namespace kavri::sink
