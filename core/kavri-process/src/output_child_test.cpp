#include "output_child.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "process_stat.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;

// Reads the child's output until it ends, waiting for it with poll as the
// microphone's keeper does.
std::string read_to_end(OutputChild& child) {
  std::string text;
  char chunk[7];  // small: a line arrives in several reads
  for (;;) {
    pollfd ready{child.output_fd(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return text + "<no end>";
    auto n = child.read_available(chunk);
    if (!n) return text;
    text.append(chunk, *n);
  }
}

TEST(OutputChild, GivesWhatTheProgramWritesAndSaysWhenItEnds) {
  auto child = OutputChild::spawn("sh", {"-c", "echo one; sleep 0.1; echo two; echo lost >&2"});
  ASSERT_TRUE(child.ok()) << child.error().report();
  EXPECT_EQ(read_to_end(*child), "one\ntwo\n");
  char chunk[8];
  EXPECT_FALSE(child->read_available(chunk).has_value());
}

TEST(OutputChild, NothingYetIsNotTheEndAndKillEndsIt) {
  auto started = OutputChild::spawn("sleep", {"60"});
  ASSERT_TRUE(started.ok());
  std::optional<OutputChild> child(std::move(started).value());
  const pid_t pid = child->pid();
  char chunk[8];
  EXPECT_EQ(child->read_available(chunk), std::size_t{0});
  EXPECT_TRUE(child->kill().ok());
  EXPECT_EQ(read_to_end(*child), "");
  child.reset();
  // Handed to the reaper once released: reaped, not left a zombie.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_stat(pid).has_value(); }, 5s, 5ms));
}

TEST(OutputChild, AMissingProgramIsAnError) {
  auto child = OutputChild::spawn("kavri-no-such-program", {});
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().report().find("No such file or directory"), std::string::npos) << child.error().report();
}

}  // namespace
}  // namespace kavri::sink
