#include "child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, PipesBytesIntoTheChildUnchanged) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  {
    auto child = ChildProcess::spawn_with_piped_stdin("dd", {"of=" + out, "status=none"});
    ASSERT_TRUE(child.ok()) << child.error().report();
    std::vector<std::uint8_t> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(child->write_all(bytes).ok());
    // Releasing the handle closes the pipe: the child sees end of input.
  }
  testing::wait_until([&] { return testing::read_file(out).value_or("").size() >= 300000; }, 2500ms, 10ms);
  std::string got = testing::read_file(out).value_or("");
  ASSERT_EQ(got.size(), 300000u);
  EXPECT_EQ(static_cast<std::uint8_t>(got[299999]), static_cast<std::uint8_t>(299999 * 7));
}

// Whether writing into the child's input fails within about 5 s (a pipe whose
// reader has gone).
bool writes_fail_soon(ChildProcess& child) {
  std::vector<std::uint8_t> bytes(4096, 1);
  return testing::wait_until([&] { return !child.write_all(bytes).ok(); }, 5s, 10ms);
}

TEST(ChildProcess, WritingToAChildThatEndedFailsWithoutEndingUs) {
  auto child = ChildProcess::spawn_with_piped_stdin("true", {});
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(writes_fail_soon(*child));
}

TEST(ChildProcess, KillEndsAChildThatWouldRunOn) {
  auto child = ChildProcess::spawn_with_piped_stdin("sleep", {"30"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->kill().ok());
  // sleep never reads its input; once it is dead the pipe reports EPIPE.
  EXPECT_TRUE(writes_fail_soon(*child));
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = ChildProcess::spawn_with_piped_stdin("kavri-no-such-program", {});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "cannot start kavri-no-such-program");
  auto run = run_to_completion("kavri-no-such-program", {});
  EXPECT_FALSE(run.ok());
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
