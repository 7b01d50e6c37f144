/*
 * Keeps a null sink and a remapped microphone source loaded in the sound server from one
 * background thread, which runs pactl and does whatever step MicKeeperMachine returns next.
 * Callers ask for checks through counters under mutex_: check_and_wait starts the thread on first
 * use and blocks until a check begun after its request has finished, while check_soon only wakes
 * the thread. Between steps the thread polls an eventfd, the output of a `pactl subscribe` child
 * and the machine's next time. Each check publishes the machine's generation under the same mutex
 * for sink_generation.
 */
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
#include "pactl_events.h"
#include "pipewire_audio_sink.h"
#include "pipewire_server.h"
#include "program_run.h"

namespace kavri::sink {
namespace {

using Clock = std::chrono::steady_clock;

auto mic_log() { return logging::logger("kavri_sink::pipewire"); }

static_assert(MicTimes{}.run_limit == kHelperRunLimit, "a pactl run gets what every run to completion gets");

// Log text only: arguments are joined with single spaces and no quoting.
std::string command_text(const std::vector<std::string>& args) {
  std::string text = "pactl";
  for (const auto& a : args) text += " " + a;
  return text;
}

// The device check result plus the reason text for the log.
struct Check : DevicesCheck {
  std::string why;  // for the log, unless Present or NoPactl
};

// Lists each device and loads it when it is not listed, each run given
// `run_limit`. Once a run has failed or is out of time, nothing more is
// asked.
Check check_devices(std::chrono::milliseconds run_limit) {
  // A Result error means pactl could not be started at all (NoPactl); an empty optional means it
  // ran out of time.
  const auto run_pactl = [&](const std::vector<std::string>& args) { return run_within("pactl", args, run_limit); };
  const std::string out_of_time = " did not finish within " + std::to_string(run_limit.count()) + " ms";
  struct Device {
    const char* kind;
    const char* name;
    std::vector<std::string> load_args;
  };
  Check check;
  for (const Device& d : {Device{"sinks", kNullSinkName, null_sink_load_args()},
                          Device{"sources", kMicSourceName, remap_source_load_args()}}) {
    // Compares contents, not pointers: `kind` is a C string.
    const bool sink = d.kind == std::string_view("sinks");
    const std::vector<std::string> list_args = {"list", "short", d.kind};
    auto listed = run_pactl(list_args);
    if (!listed) {
      check.outcome = DevicesCheck::NoPactl;
      return check;
    }
    // `!*listed` is a run that timed out; a nonzero status is a failed listing.
    if (!*listed || (*listed)->exit_status != 0) {
      check.outcome = DevicesCheck::Unreachable;
      check.why = command_text(list_args) + (*listed ? " failed" : out_of_time);
      return check;
    }
    // "<index>\t<name>\t<driver>\t..."
    bool found = false;
    // Only the second tab-separated field is compared: "12\tNAME\tdriver\t..." gives rest
    // "NAME\tdriver\t...", then "NAME". Lines with no tab are skipped.
    std::string_view text = (*listed)->stdout_text;
    while (!text.empty() && !found) {
      auto end = text.find('\n');
      std::string_view line = text.substr(0, end);
      // A last line without a newline still gets parsed, and the loop then ends.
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
    // Set before the load, so a failed load still reports the sink as missing.
    if (sink) check.sink_missing = true;
    auto loaded = run_pactl(d.load_args);
    if (!loaded) {
      check.outcome = DevicesCheck::NoPactl;
      return check;
    }
    if (!*loaded) {
      check.outcome = DevicesCheck::Unreachable;
      check.why = command_text(d.load_args) + out_of_time;
      return check;
    }
    if ((*loaded)->exit_status != 0) {
      check.outcome = DevicesCheck::Refused;
      check.why = command_text(d.load_args) + " exited with status " + std::to_string((*loaded)->exit_status);
      return check;
    }
    if (sink) check.sink_made = true;
  }
  return check;
}

// Where the sound server's socket is when nothing says otherwise.
std::optional<std::string> pulse_socket_path() {
  // "unix:/path" and "/path" give the path; any other server address gives no socket to watch.
  const char* server = std::getenv("PULSE_SERVER");
  if (server != nullptr && *server != '\0') {
    std::string_view s = server;
    if (s.starts_with("unix:")) s.remove_prefix(5);
    if (s.starts_with("/")) return std::string(s);
    return std::nullopt;
  }
  const auto dir = user_runtime_dir();
  if (!dir) return std::nullopt;
  return *dir + "/pulse/native";
}

// Which socket file is there (none: 0); a new server makes a new one.
ino_t socket_identity(const std::optional<std::string>& path) {
  // Zero also when stat fails. A restarted server makes a new socket file, so the inode changes.
  struct stat info;
  if (!path || ::stat(path->c_str(), &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace

MicDevices::~MicDevices() { stop(); }

// Adds one to the eventfd counter. The descriptor is nonblocking, so a full counter makes the
// write fail instead of blocking, and the failure is ignored.
void MicDevices::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// The first call needs no wake: run compares checks_asked_ with what it has seen at the top of
// each loop. After stop this returns at once.
void MicDevices::check_and_wait() {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  const std::uint64_t asked = ++checks_asked_;
  if (!thread_.joinable()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  } else {
    wake();
  }
  checked_.wait(lock, [&] { return checks_done_ >= asked || stopping_; });
}

// Before the thread exists there is nothing to wake, so the request is dropped.
void MicDevices::check_soon() {
  std::lock_guard lock(mutex_);
  if (stopping_ || !thread_.joinable()) return;
  ++checks_asked_;
  wake();
}

std::uint64_t MicDevices::sink_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Runs only once. The wake makes the thread's poll return so it sees stopping_. The eventfd is
// closed only after the join, so the thread never polls a closed descriptor.
void MicDevices::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    wake();
  }
  checked_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void MicDevices::run() {
  MicKeeperMachine machine(times_);
  std::optional<OutputChild> subscription;
  PactlEventLines events;
  const auto socket_path = pulse_socket_path();
  // The checks asked for that the machine has been told of.
  std::uint64_t checks_seen = 0;

  auto publish_generation = [&] {
    std::lock_guard lock(mutex_);
    generation_ = machine.generation();
  };
  auto subscribe = [&] {
    auto started = OutputChild::spawn("pactl", {"subscribe"});
    if (started) subscription.emplace(std::move(started).value());
    machine.subscribed(Clock::now(), subscription.has_value());
    events = PactlEventLines{};
  };

  // Many requests since the last loop become a single check_asked.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      if (checks_asked_ > checks_seen) {
        checks_seen = checks_asked_;
        machine.check_asked();
      }
    }
    const auto now = Clock::now();
    const KeeperStep step = machine.next(now);
    if (step.action == KeeperStep::StartSubscription) {
      subscribe();
      continue;
    }
    if (step.action == KeeperStep::RunCheck) {
      // Taken before the check: a request that arrives during it raises checks_asked_ past this
      // value and gets a check of its own.
      const std::uint64_t covered = checks_seen;
      const ino_t socket = socket_identity(socket_path);
      const Check check = check_devices(times_.run_limit);
      const CheckNotices notices = machine.checked(Clock::now(), check, socket);
      publish_generation();
      // Said before the check counts as done, so that check_and_wait returns
      // with it said.
      if (notices.registered) {
        mic_log()->info("Successfully registered PipeWire system Audio/Source mic node '{}'", kMicSourceName);
      }
      if (notices.answers_again) {
        mic_log()->info("Microphone source '{}' published (the sound server answers again)", kMicSourceName);
      }
      if (notices.not_published) {
        mic_log()->warn("Microphone source '{}' not published: {}{}", kMicSourceName, check.why,
                        check.outcome == DevicesCheck::Unreachable ? " (the sound server does not answer)" : "");
      }
      // Done before the check counts as finished, so a waiter returns with the subscription
      // already started.
      if (machine.next(Clock::now()).action == KeeperStep::StartSubscription) subscribe();
      {
        std::lock_guard lock(mutex_);
        // max keeps the done count from going backwards.
        checks_done_ = std::max(checks_done_, covered);
      }
      checked_.notify_all();
      continue;
    }

    // Wait for a wake, the subscription, a retry or a new socket.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {subscription ? subscription->output_fd() : -1, POLLIN, 0}};
    int timeout_ms = -1;
    if (step.until) {
      // The extra millisecond makes up for truncation, so poll does not return just before the
      // time and spin. Example: 3.4 ms left gives 3 + 1 = 4 ms. The value is clamped to [0,
      // socket_look_every] so the socket is looked at regularly; with no time set, poll waits
      // without end.
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*step.until - now).count() + 1;
      timeout_ms = static_cast<int>(std::clamp<long long>(until, 0, times_.socket_look_every.count()));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    // An interrupted poll just runs the loop again.
    if (ready < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (subscription && fds[1].revents != 0) {
      char chunk[4096];
      bool ended = false;
      // Drains the subscription until no bytes are left (0) or it has ended (no value). Each chunk
      // that holds a removal asks for a check.
      for (;;) {
        auto n = subscription->read_available(chunk);
        if (!n) {
          ended = true;
          break;
        }
        if (*n == 0) break;
        if (events.removals_in(std::span<const char>(chunk, *n)) > 0) machine.check_asked();
      }
      // The child is killed before the handle is dropped, and the machine decides when to
      // subscribe again.
      if (ended) {
        (void)subscription->kill();
        subscription.reset();
        machine.subscription_ended(Clock::now());
        publish_generation();
      }
    }
    // Looks only while the machine asks. A changed inode tells it a new server is up.
    if (socket_path && machine.watching_socket()) machine.socket_seen(Clock::now(), socket_identity(socket_path));
  }
  // The subscription child would otherwise be left running after the thread ends.
  if (subscription) (void)subscription->kill();
}

}  // namespace kavri::sink
