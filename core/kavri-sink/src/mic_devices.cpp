#include "mic_devices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging.h"
#include "output_child.h"
#include "pipewire_audio_sink.h"
#include "program_run.h"

namespace kavri::sink {
namespace {

using Clock = std::chrono::steady_clock;

auto mic_log() { return logging::logger("kavri_sink::pipewire"); }

// A subscription line longer than this is not one of pactl's event lines.
constexpr std::size_t kLineLimit = 512;

using PactlRun = Result<std::optional<CompletedProcess>>;

PactlRun run_pactl(const std::vector<std::string>& args) { return run_within("pactl", args, kHelperRunLimit); }

std::string command_text(const std::vector<std::string>& args) {
  std::string text = "pactl";
  for (const auto& a : args) text += " " + a;
  return text;
}

struct Check {
  enum Outcome {
    Present,      // both devices are there (made now or before)
    Unreachable,  // a run failed or ran out of time: the server does not answer
    Refused,      // the server answered, but a load failed
    NoPactl,      // pactl cannot be started
  } outcome = Present;
  bool sink_missing = false;  // the null sink was not listed
  bool sink_made = false;     // and this check loaded it
  std::string why;            // for the log, unless Present or NoPactl
};

// Lists each device and loads it when it is not listed. Once a run has
// failed or is out of time, nothing more is asked.
Check check_devices() {
  struct Device {
    const char* kind;
    const char* name;
    std::vector<std::string> load_args;
  };
  Check check;
  for (const Device& d : {Device{"sinks", kNullSinkName, null_sink_load_args()},
                          Device{"sources", kMicSourceName, remap_source_load_args()}}) {
    const bool sink = d.kind == std::string_view("sinks");
    const std::vector<std::string> list_args = {"list", "short", d.kind};
    auto listed = run_pactl(list_args);
    if (!listed) {
      check.outcome = Check::NoPactl;
      return check;
    }
    if (!*listed || (*listed)->exit_status != 0) {
      check.outcome = Check::Unreachable;
      check.why = command_text(list_args) + (*listed ? " failed" : " did not finish within " +
                                                                       std::to_string(kHelperRunLimit.count()) + " ms");
      return check;
    }
    // "<index>\t<name>\t<driver>\t..."
    bool found = false;
    std::string_view text = (*listed)->stdout_text;
    while (!text.empty() && !found) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view rest = line.substr(tab + 1);
      found = rest.substr(0, rest.find('\t')) == d.name;
    }
    if (found) {
      mic_log()->debug("Reusing the existing {} '{}'", sink ? "sink" : "source", d.name);
      continue;
    }
    if (sink) check.sink_missing = true;
    auto loaded = run_pactl(d.load_args);
    if (!loaded) {
      check.outcome = Check::NoPactl;
      return check;
    }
    if (!*loaded) {
      check.outcome = Check::Unreachable;
      check.why = command_text(d.load_args) + " did not finish within " + std::to_string(kHelperRunLimit.count()) +
                  " ms";
      return check;
    }
    if ((*loaded)->exit_status != 0) {
      check.outcome = Check::Refused;
      check.why = command_text(d.load_args) + " exited with status " + std::to_string((*loaded)->exit_status);
      return check;
    }
    if (sink) check.sink_made = true;
  }
  return check;
}

// Where the sound server's socket is when nothing says otherwise.
std::optional<std::string> pulse_socket_path() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr && *server != '\0') {
    std::string_view s = server;
    if (s.starts_with("unix:")) s.remove_prefix(5);
    if (s.starts_with("/")) return std::string(s);
    return std::nullopt;
  }
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir) + "/pulse/native";
}

// Which socket file is there (none: 0); a new server makes a new one.
ino_t socket_identity(const std::optional<std::string>& path) {
  struct stat info;
  if (!path || ::stat(path->c_str(), &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace

MicDevices::~MicDevices() { stop(); }

void MicDevices::check_and_wait() {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  const std::uint64_t asked = ++checks_asked_;
  if (!thread_.joinable()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  } else if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  checked_.wait(lock, [&] { return checks_done_ >= asked || stopping_; });
}

void MicDevices::check_soon() {
  std::lock_guard lock(mutex_);
  if (stopping_ || !thread_.joinable()) return;
  ++checks_asked_;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

std::uint64_t MicDevices::sink_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void MicDevices::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
  }
  checked_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void MicDevices::run() {
  std::optional<OutputChild> subscription;
  std::string line;  // a subscription line read in part
  bool discarding = false;
  // Whether the sink is known to be the one of the current generation: no
  // sign since it was last seen that the server lost it.
  bool sink_known = false;
  std::uint64_t next_generation = 1;
  // While the server does not answer (or refuses): when to try again, the
  // pause after that, and the socket that was there at the last try.
  constexpr Clock::time_point kNoRetry = Clock::time_point::max();
  Clock::time_point retry_at = kNoRetry;
  std::chrono::milliseconds pause = kFirstRetry;
  bool answered_last = true;
  const auto socket_path = pulse_socket_path();
  ino_t socket_at_last_try = 0;
  std::uint64_t checks_seen = 0;
  // When the subscription started, and whether the last one ended soon after
  // (then the pauses are not begun afresh: a subscription that ends at once,
  // again and again, costs one check per kLongestRetry).
  Clock::time_point subscribed_at{};
  bool short_lived = false;

  // The sink's generation as last set, and the one the devices were last
  // said to be registered for (0: none yet).
  std::uint64_t generation = 0;
  std::uint64_t registered_generation = 0;

  auto set_generation = [&](std::uint64_t g) {
    generation = g;
    std::lock_guard lock(mutex_);
    generation_ = g;
  };
  auto lost = [&] {
    sink_known = false;
    set_generation(0);
  };

  for (;;) {
    std::uint64_t asked = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      asked = checks_asked_;
    }
    const auto now = Clock::now();
    const bool asked_for = asked > checks_seen;
    if (asked_for || (retry_at != kNoRetry && now >= retry_at)) {
      checks_seen = asked;
      socket_at_last_try = socket_identity(socket_path);
      const Check check = check_devices();
      if (check.sink_made) {
        set_generation(next_generation++);
        sink_known = true;
      } else if (check.sink_missing) {
        lost();
      }
      if (check.outcome == Check::Present) {
        if (!sink_known) set_generation(next_generation++);
        sink_known = true;
        // Both devices are listed: the source node is there. Said once per
        // generation: when first found or made, and again when found or made
        // anew after the server lost them; before the check counts as done,
        // so that check_and_wait returns with it said.
        if (registered_generation != generation) {
          mic_log()->info("Successfully registered PipeWire system Audio/Source mic node '{}'", kMicSourceName);
          registered_generation = generation;
        }
        if (!answered_last) {
          mic_log()->info("Microphone source '{}' published (the sound server answers again)", kMicSourceName);
        }
        retry_at = kNoRetry;
        if (!short_lived) pause = kFirstRetry;
        answered_last = true;
        if (!subscription) {
          auto started = OutputChild::spawn("pactl", {"subscribe"});
          if (started) subscription.emplace(std::move(started).value());
          subscribed_at = Clock::now();
          line.clear();
          discarding = false;
        }
      } else {
        if (check.outcome != Check::NoPactl && answered_last) {
          mic_log()->warn("Microphone source '{}' not published: {}{}", kMicSourceName, check.why,
                          check.outcome == Check::Unreachable ? " (the sound server does not answer)" : "");
        }
        answered_last = check.outcome == Check::NoPactl;
        // Without pactl there is nothing to try again (until a check is
        // asked for).
        if (check.outcome == Check::NoPactl) {
          retry_at = kNoRetry;
        } else {
          retry_at = Clock::now() + pause;
          pause = std::min(pause * 2, kLongestRetry);
        }
      }
      {
        std::lock_guard lock(mutex_);
        checks_done_ = std::max(checks_done_, asked);
      }
      checked_.notify_all();
      continue;
    }

    // Wait for a wake, the subscription, a retry or a new socket.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {subscription ? subscription->output_fd() : -1, POLLIN, 0}};
    int timeout_ms = -1;
    if (retry_at != kNoRetry) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - now).count() + 1;
      timeout_ms = static_cast<int>(std::clamp<long long>(until, 0, kSocketLookEvery.count()));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (subscription && fds[1].revents != 0) {
      char chunk[4096];
      bool ended = false;
      for (;;) {
        auto n = subscription->read_available(chunk);
        if (!n) {
          ended = true;
          break;
        }
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
          if (chunk[i] != '\n') {
            if (line.size() < kLineLimit) {
              line += chunk[i];
            } else {
              discarding = true;
            }
            continue;
          }
          // "Event 'remove' on sink #12": a device or module has gone, ours
          // perhaps; anything else (clients coming and going, changes) is not
          // a loss.
          if (!discarding && line.find("'remove' on ") != std::string::npos &&
              (line.find(" on sink #") != std::string::npos || line.find(" on source #") != std::string::npos ||
               line.find(" on module #") != std::string::npos)) {
            std::lock_guard lock(mutex_);
            ++checks_asked_;
          }
          line.clear();
          discarding = false;
        }
      }
      if (ended) {
        // The sound server went away, and its modules with it. It is asked
        // again after a pause (it is gone now, most likely), and at once when
        // its socket is made anew.
        (void)subscription->kill();
        subscription.reset();
        lost();
        short_lived = Clock::now() - subscribed_at < kLongestRetry;
        retry_at = Clock::now() + pause;
        pause = std::min(pause * 2, kLongestRetry);
      }
    }
    if (retry_at != kNoRetry && socket_path) {
      const ino_t socket = socket_identity(socket_path);
      if (socket != 0 && socket != socket_at_last_try) retry_at = Clock::now();
    }
  }
  if (subscription) (void)subscription->kill();
}

}  // namespace kavri::sink
