#include "child_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

#include "child_start.h"
#include "process_stat.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is no longer a child of this process, neither running nor a
// zombie.
bool gone(pid_t pid) {
  const auto stat = testing::process_stat(pid);
  return !stat || stat->parent != ::getpid();
}

class ChildReaper : public ::testing::Test {
 protected:
  pid_t start(const std::vector<std::string>& argv) {
    auto pid = start_child(argv.at(0), {argv.begin() + 1, argv.end()}, streams);
    EXPECT_TRUE(pid.ok()) << pid.error().report();
    return pid ? *pid : -1;
  }

  void TearDown() override { ::close(null_fd); }

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::array<int, 3> streams{null_fd, null_fd, null_fd};
};

// Handed over before or after it ended, each child is reaped once it has
// ended, with no start or hand-over coming after it.
TEST_F(ChildReaper, ReapsEachChildHandedOverOnceItHasEnded) {
  const pid_t ended = start({"true"});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const auto stat = testing::process_stat(ended);
        return stat && stat->state == 'Z';
      },
      5s));
  const pid_t running = start({"sleep", "30"});
  const pid_t other = start({"sleep", "30"});
  reap_when_ended(ended);
  reap_when_ended(running);
  reap_when_ended(other);
  EXPECT_TRUE(testing::wait_until([&] { return gone(ended); }, 5s));
  EXPECT_FALSE(gone(running));
  ASSERT_EQ(::kill(running, SIGKILL), 0);
  EXPECT_TRUE(testing::wait_until([&] { return gone(running); }, 5s));
  ASSERT_EQ(::kill(other, SIGKILL), 0);
  EXPECT_TRUE(testing::wait_until([&] { return gone(other); }, 5s));
}

// The reaper takes only the children handed to it: one that ends while others
// are being reaped is still there for its owner, with its status.
TEST_F(ChildReaper, LeavesOtherChildrenToTheirOwners) {
  const pid_t kept = start({"sh", "-c", "exit 5"});
  const pid_t handed = start({"sleep", "30"});
  reap_when_ended(handed);
  ASSERT_EQ(::kill(handed, SIGKILL), 0);
  ASSERT_TRUE(testing::wait_until([&] { return gone(handed); }, 5s));
  int status = 0;
  ASSERT_EQ(::waitpid(kept, &status, 0), kept);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
}  // namespace kavri::sink
