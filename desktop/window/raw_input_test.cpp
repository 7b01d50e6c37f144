#include "raw_input.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process_runner.h"
#include "scoped_env.h"
#include "wait_until.h"

// Last: Xlib's macros (Bool, None, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kavri::window {
namespace {

using namespace std::chrono_literals;

// An Xvfb of this test's own, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    // Concurrent servers can race for the same free number; the loser ends
    // without printing one, and a fresh start picks another.
    for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      pid_ = testing::start({KAVRI_XVFB, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                            std::nullopt, fds[1]);
      ::close(fds[1]);
      std::string number;
      pollfd p{fds[0], POLLIN, 0};
      char c = 0;
      while (::poll(&p, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      ::close(fds[0]);
      if (!number.empty()) {
        name_ = ":" + number;
      } else {
        testing::kill_and_wait(pid_);
        pid_ = -1;
      }
    }
  }
  ~Xvfb() { testing::kill_and_wait(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Empty when no server could be started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class Recorder {
 public:
  RawInputCallback callback() {
    return [this](const RawInputEvent& event) {
      std::lock_guard lock(mutex_);
      if (events_.size() < 100000) events_.push_back(event);
    };
  }
  bool saw(RawInputKind kind, std::optional<std::uint32_t> detail = std::nullopt) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.kind == kind && (!detail || e.detail == *detail)) return true;
    }
    return false;
  }
  std::vector<RawInputEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RawInputEvent> events_;
};

TEST(RawInputReader, SeesThePointerAndKeysOfTheDisplay) {
  Xvfb server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb gave no display number";
  testing::ScopedEnv display_variable("DISPLAY", server.name());
  Recorder recorder;
  auto reader = RawInputReader::start(recorder.callback());

  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  // Events made before the reader has selected them are not delivered to
  // it, so the pointer keeps moving until the first one arrives.
  int x = 10;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        x = x == 10 ? 20 : 10;
        XTestFakeMotionEvent(display, -1, x, 10, 0);
        XSync(display, False);
        return recorder.saw(RawInputKind::motion);
      },
      20s))
      << "no raw motion; reader: " << reader->end_reason().value_or("running");

  const auto key = static_cast<std::uint32_t>(XKeysymToKeycode(display, XK_a));
  ASSERT_NE(key, 0u);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XTestFakeKeyEvent(display, key, True, 0);
  XTestFakeKeyEvent(display, key, False, 0);
  XSync(display, False);
  const struct {
    RawInputKind kind;
    std::uint32_t detail;
  } expected[] = {
      {RawInputKind::button_press, 1},
      {RawInputKind::button_release, 1},
      {RawInputKind::key_press, key},
      {RawInputKind::key_release, key},
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(testing::wait_until([&] { return recorder.saw(e.kind, e.detail); }, 20s))
        << "kind " << static_cast<int>(e.kind) << " detail " << e.detail;
  }
  for (const auto& e : recorder.events()) EXPECT_GT(e.device_id, 1);  // 0 and 1 are the "all devices" ids
  XCloseDisplay(display);

  EXPECT_EQ(reader->end_reason(), std::nullopt);
  reader.reset();  // wakes and joins the thread
  // Stopped with the server still there: nothing after this can reach the
  // (gone) recorder's callback.
}

TEST(RawInputReader, EndsQuietlyWithoutADisplay) {
  // A display number with neither a socket nor a lock file: nothing listens
  // there (abstract sockets are private to this test's network namespace).
  std::string nothing;
  for (int n = 900; n < 1000 && nothing.empty(); ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
        !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
      nothing = ":" + number;
    }
  }
  ASSERT_FALSE(nothing.empty());
  const struct {
    std::optional<std::string> display;
    std::string reason;
  } cases[] = {
      {std::nullopt, "no X display (DISPLAY is not set)"},
      {std::string(), "no X display (DISPLAY is not set)"},
      {nothing, "cannot open the X display " + nothing},
  };
  testing::ScopedEnv display_variable("DISPLAY", std::nullopt);
  for (const auto& [display, expected_reason] : cases) {
    SCOPED_TRACE(display.value_or("(unset)"));
    display_variable.set(display);
    Recorder recorder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto reader = RawInputReader::start(recorder.callback());
    const bool ended = testing::wait_until([&] { return reader->end_reason().has_value(); }, 20s);
    const auto reason = reader->end_reason();
    reader.reset();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(reason, expected_reason);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace kavri::window
