#include "piped_child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_stat.h"
#include "program_run.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;

constexpr auto kNoDeadline = PipedChild::Clock::time_point::max();

TEST(PipedChild, PipesBytesIntoTheChildUnchanged) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  {
    auto child = PipedChild::spawn_with_piped_stdin("dd", {"of=" + out, "status=none"});
    ASSERT_TRUE(child.ok()) << child.error().report();
    std::vector<std::uint8_t> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto written = child->write_until(bytes, kNoDeadline);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, bytes.size());
    // Releasing the handle closes the pipe: the child sees end of input.
  }
  testing::wait_until([&] { return testing::read_file(out).value_or("").size() >= 300000; }, 2500ms, 10ms);
  std::string got = testing::read_file(out).value_or("");
  ASSERT_EQ(got.size(), 300000u);
  EXPECT_EQ(static_cast<std::uint8_t>(got[299999]), static_cast<std::uint8_t>(299999 * 7));
}

// Whether writing into the child's input fails within about 5 s (a pipe whose
// reader has gone).
bool writes_fail_soon(PipedChild& child) {
  std::vector<std::uint8_t> bytes(4096, 1);
  return testing::wait_until([&] { return !child.write_until(bytes, kNoDeadline).ok(); }, 5s, 10ms);
}

TEST(PipedChild, WritingToAChildThatEndedFailsWithoutEndingUs) {
  auto child = PipedChild::spawn_with_piped_stdin("true", {});
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(writes_fail_soon(*child));
}

TEST(PipedChild, KillEndsAChildThatWouldRunOn) {
  auto child = PipedChild::spawn_with_piped_stdin("sleep", {"30"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->kill().ok());
  // sleep never reads its input; once it is dead the pipe reports EPIPE.
  EXPECT_TRUE(writes_fail_soon(*child));
}

TEST(PipedChild, MissingProgramIsAnError) {
  auto child = PipedChild::spawn_with_piped_stdin("kavri-no-such-program", {});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "cannot start kavri-no-such-program");
  auto run = run_to_completion("kavri-no-such-program", {});
  EXPECT_FALSE(run.ok());
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return bytes;
}

// A child that stops reading holds a write up only until its deadline; what
// the pipe did not take can be written later, and the child gets every byte
// in order once it reads again.
TEST(PipedChild, AWriteWaitsForAChildThatStoppedReadingOnlyUntilItsDeadline) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  const auto bytes = pattern(1 << 20);  // far more than a pipe holds
  {
    auto child = PipedChild::spawn_with_piped_stdin("dd", {"of=" + out, "status=none"});
    ASSERT_TRUE(child.ok()) << child.error().report();
    ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    auto first = child->write_until(bytes, std::chrono::steady_clock::now() + 100ms);
    ASSERT_TRUE(first.ok()) << first.error().report();
    EXPECT_LT(*first, bytes.size());
    // A deadline already passed: only what the full pipe takes at once.
    auto none = child->write_until(std::span(bytes).subspan(*first), std::chrono::steady_clock::now());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_EQ(::kill(child->pid(), SIGCONT), 0);
    auto rest = child->write_until(std::span(bytes).subspan(*first), kNoDeadline);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*first + *rest, bytes.size());
  }
  testing::wait_until([&] { return testing::read_file(out).value_or("").size() >= bytes.size(); }, 5s, 10ms);
  const std::string got = testing::read_file(out).value_or("");
  EXPECT_TRUE(got == std::string(bytes.begin(), bytes.end())) << got.size() << " bytes";
}

TEST(PipedChild, EndsWithTheThreadThatStartedIt) {
  std::optional<PipedChild> child;
  std::thread([&] {
    auto started = PipedChild::spawn_with_piped_stdin("sleep", {"30"});
    if (started) child.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(child.has_value());
  std::optional<std::string> how;
  EXPECT_TRUE(testing::wait_until([&] { return (how = child->ended()).has_value(); }, 5s, 10ms));
  EXPECT_EQ(how, "was killed by signal 9");
}

// As execvp: PATH in order, a directory where the file cannot be executed
// passed over (but named when nothing else is found), a name with a slash
// taken as it is.
TEST(PipedChild, FindsProgramsOnPathAsExecvpDoes) {
  testing::TempDir first, second, empty;
  testing::write_file(first / "kavri-prog", "#!/bin/sh\necho first\n");  // not executable
  testing::write_file(second / "kavri-prog", "#!/bin/sh\necho second\n", true);
  testing::write_file(second / "kavri-other", "#!/bin/sh\necho other\n", true);
  struct Case {
    const char* what;
    std::string path;
    std::string program;
    std::string printed;  // empty: the start fails with `cause`
    std::string cause;
  };
  for (const Case& c : {
           Case{"second directory", first.path().string() + ":" + second.path().string(), "kavri-prog", "second\n", ""},
           Case{"only one not executable", first.path().string() + ":" + empty.path().string(), "kavri-prog", "",
                "Permission denied"},
           Case{"nowhere", empty.path().string(), "kavri-prog", "", "No such file or directory"},
           Case{"a path", empty.path().string(), (second / "kavri-other").string(), "other\n", ""},
       }) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv path("PATH", c.path);
    auto run = run_to_completion(c.program, {});
    auto child = PipedChild::spawn_with_piped_stdin(c.program, {});
    if (c.printed.empty()) {
      ASSERT_FALSE(run.ok());
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error().message(), "cannot start " + c.program);
      EXPECT_THAT(child.error().causes(), ::testing::ElementsAre(c.cause));
    } else {
      ASSERT_TRUE(run.ok()) << run.error().report();
      EXPECT_EQ(run->stdout_text, c.printed);
      EXPECT_TRUE(child.ok());
    }
  }
}

// Whatever this process ignores (SIGPIPE) or blocks on the starting thread,
// a child starts with default handling and an empty mask.
TEST(PipedChild, StartsWithDefaultSignalHandlingAndAnEmptyMask) {
  ignore_broken_pipe_signal();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto run = run_to_completion("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run.ok()) << run.error().report();
  EXPECT_EQ(run->stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A process may be started with its standard input closed; the pipe made for
// a child may then be descriptor 0 and must not be lost on the way.
TEST(PipedChild, StartsWhenThisProcessHasNoStandardInput) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  auto child = PipedChild::spawn_with_piped_stdin("dd", {"of=" + out, "status=none"});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(child.ok()) << child.error().report();
  const auto bytes = pattern(1000);
  {
    PipedChild writing = std::move(child).value();
    ASSERT_TRUE(writing.write_until(bytes, kNoDeadline).ok());
    // Released here: dd sees the end of its input.
  }
  testing::wait_until([&] { return testing::read_file(out).value_or("").size() >= bytes.size(); }, 5s, 10ms);
  EXPECT_EQ(testing::read_file(out).value_or(""), std::string(bytes.begin(), bytes.end()));
}

// A child whose handle has gone is reaped once it ends, though nothing is
// started after it.
TEST(PipedChild, AReleasedChildIsReapedWhenItEnds) {
  pid_t pid = -1;
  {
    auto child = PipedChild::spawn_with_piped_stdin("cat", {});
    ASSERT_TRUE(child.ok()) << child.error().report();
    pid = child->pid();
    // Released here: cat sees the end of its input and exits.
  }
  EXPECT_TRUE(testing::wait_until(
      [&] {
        const auto stat = testing::process_stat(pid);
        return !stat || stat->parent != ::getpid();
      },
      5s));
}

TEST(RunToCompletion, CollectsStatusAndBothStreams) {
  // The argument reaches the program as one argv element, quotes and all.
  auto run = run_to_completion("sh", {"-c", "printf '%s' \"$0\"; echo err >&2; exit 3", "a \"b\" ;c"});
  ASSERT_TRUE(run.ok()) << run.error().report();
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->stdout_text, "a \"b\" ;c");
  EXPECT_EQ(run->stderr_text, "err\n");
}

TEST(RunToCompletion, KillsAChildPastItsTimeLimit) {
  auto started = std::chrono::steady_clock::now();
  auto run = run_to_completion("sleep", {"30"}, 200ms);
  EXPECT_FALSE(run.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The descriptors named at the start become the child's 3, 4, ... in the
// order given, whatever their numbers here; every other one stays closed.
TEST(PipedChild, GetsTheNamedDescriptorsAsThreeAndFourAndNoOthers) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  ASSERT_EQ(::write(first[1], "first", 5), 5);
  ASSERT_EQ(::write(second[1], "second", 6), 6);
  ::close(first[1]);
  ::close(second[1]);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  const int leaky = ::dup2(null_fd, 77);  // no close-on-exec
  ASSERT_EQ(leaky, 77);
  ::close(null_fd);
  testing::TempDir dir;
  // The later-made descriptor first: its number is the higher one.
  const int inherited[] = {second[0], first[0]};
  auto child = PipedChild::spawn_with_piped_stdin(
      "sh", {"-c", "cat <&3 > \"$0/3\"; cat <&4 > \"$0/4\"; ls /proc/$$/fd > \"$0/fds\"", dir.path().string()}, 0,
      inherited);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(testing::wait_until([&] { return child->ended().has_value(); }, 5s));
  EXPECT_EQ(testing::read_file(dir / "3"), "second");
  EXPECT_EQ(testing::read_file(dir / "4"), "first");
  const std::string fds = testing::read_file(dir / "fds").value_or("");
  EXPECT_EQ(fds.find("77"), std::string::npos) << fds;
  // Left as they were here.
  EXPECT_GE(::fcntl(first[0], F_GETFD), 0);
  EXPECT_EQ(::fcntl(second[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (int fd : {first[0], second[0], leaky}) ::close(fd);
}

TEST(RunToCompletion, ChildInheritsOnlyTheStandardStreams) {
  // A descriptor without close-on-exec, as a socket opened by a library may be.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  int high = ::dup2(fd, 77);
  ASSERT_EQ(high, 77);
  auto run = run_to_completion("ls", {"/proc/self/fd"});
  ::close(fd);
  ::close(high);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->stdout_text.find("77"), std::string::npos) << run->stdout_text;
}

}  // namespace
}  // namespace kavri::sink
