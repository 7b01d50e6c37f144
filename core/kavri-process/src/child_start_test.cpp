#include "child_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace kavri::sink {
namespace {

// Waits for a child of this test and gives its exit status (-1: a signal).
int exit_status_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// What a descriptor of this process refers to, as /proc names it.
std::string target_of(int fd) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("(closed)");
}

// Children started on several threads at once, and threads started after
// them, as the daemon does (its helpers start on workers and on the media
// thread, the reaper and the runtime start threads later): under the thread
// sanitizer the start must leave the process able to start threads.
TEST(ChildStart, ThreadsStillStartAfterChildrenWereStartedOnSeveralThreads) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const std::array<int, 3> streams{null_fd, null_fd, null_fd};
  std::vector<int> statuses(4 * 3, -2);
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto pid = start_child("sh", {"-c", "exit 7"}, streams);
        statuses[t * 3 + i] = pid ? exit_status_of(*pid) : -3;
      }
    });
  }
  for (auto& starter : starters) starter.join();
  bool ran = false;
  std::thread([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
  for (int status : statuses) EXPECT_EQ(status, 7);
  ::close(null_fd);
}

// Descriptor i of the child is the i-th one given, whatever number it has
// here, even one among the numbers the others go to (given crosswise, as this
// process's 1 and 2 to the child's 2 and 1); an extra one beyond the standard
// streams is inherited as well, and nothing else.
TEST(ChildStart, GivesTheChildExactlyTheDescriptorsNamed) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // Not close-on-exec, as a socket that a library opened may be.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  constexpr int kReport = -1;  // stands for the pipe the child writes its report into
  struct Case {
    const char* what;
    std::vector<int> descriptors;
    bool report_on_stderr = false;  // the pipe is this process's descriptor 2 for the start
  };
  for (const Case& c : {
           Case{"the standard streams", {null_fd, kReport, kReport}},
           Case{"one more, as descriptor 3", {null_fd, kReport, null_fd, null_fd}},
           Case{"crosswise among the target numbers", {null_fd, 2, 1, null_fd}, true},
       }) {
    SCOPED_TRACE(c.what);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    std::vector<int> descriptors = c.descriptors;
    for (int& fd : descriptors) fd = fd == kReport ? report[1] : fd;
    std::string script;
    for (std::size_t fd = 0; fd < descriptors.size(); ++fd) {
      script += "readlink /proc/$$/fd/" + std::to_string(fd) + "; ";
    }
    script += "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo inherited; exit 0";
    const int saved_stderr = ::dup(2);
    ASSERT_GE(saved_stderr, 0);
    if (c.report_on_stderr) ::dup2(report[1], 2);
    std::string expected;
    for (int fd : descriptors) expected += target_of(fd) + "\n";
    auto pid = start_child("sh", {"-c", script}, descriptors);
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(report[1]);
    ASSERT_TRUE(pid.ok()) << pid.error().report();
    EXPECT_EQ(read_all(report[0]), expected);
    EXPECT_EQ(exit_status_of(*pid), 0);
    ::close(report[0]);
  }
  ::close(null_fd);
  ::close(stray);
}

// With this process's low descriptors free, the start's own pipe may take
// numbers that the child's descriptors go to: a failed exec must still be
// reported.
TEST(ChildStart, AFailedExecIsReportedWhicheverDescriptorsAreFree) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  const std::array<int, 3> streams{null_fd, null_fd, null_fd};
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(0);
  ::close(1);
  auto pid = start_child("kavri-no-such-program", {}, streams);
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ::close(null_fd);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "cannot start kavri-no-such-program");
}

}  // namespace
}  // namespace kavri::sink
