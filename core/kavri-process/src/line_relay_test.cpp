// The relay against real programs: `sh` scripts that write on their standard
// error, a pipe of the relay's, and wait for files the test makes.
#include "line_relay.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "piped_child.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kTarget = "kavri_sink::line_relay_test";

class StderrRelay : public ::testing::Test {
 protected:
  // Runs `script` (sh; $0 is the test's directory) with its standard error
  // carried as `source`.
  PipedChild run(LineRelay& relay, const std::string& script, const std::string& source) {
    auto pipe = relay.open_pipe();
    EXPECT_TRUE(pipe.ok());
    auto child = PipedChild::spawn_with_piped_stdin("sh", {"-c", script, dir.path().string()}, 0, {},
                                                      pipe->write_fd());
    EXPECT_TRUE(child.ok());
    relay.carry(std::move(pipe).value(), source);
    return std::move(child).value();
  }

  bool wait_for_lines(std::size_t count) {
    return testing::wait_until([&] { return logs.lines().size() >= count; }, 5s);
  }

  testing::LogCapture logs{kTarget};
  testing::TempDir dir;
};

// The relay's thread, found by its name; none when there is not exactly one.
std::optional<std::string> relay_thread() {
  std::optional<std::string> found;
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    if (testing::read_file(task + "/comm").value_or("") == "kavri-stderr\n") {
      found = task;
      ++count;
    }
  }
  ::closedir(tasks);
  return count == 1 ? found : std::nullopt;
}

// How many times the thread has gone to sleep and been woken.
long long voluntary_switches(const std::string& task) {
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

// Each program's lines come whole and in order under its own name, however
// the writes of two programs interleave; a line is logged at the level its
// text calls for, made safe to show, and an empty one not at all. A program
// that says nothing wakes the relay not once.
TEST_F(StderrRelay, CarriesEachProgramsLinesUnderItsNameAndSleepsWhileTheySayNothing) {
  std::vector<std::string> seen;  // on the relay's thread until it ends
  {
    auto relay = LineRelay::start(kTarget, [&](std::string_view line) {
      seen.emplace_back(line);
      return line == "connected" ? spdlog::level::info : spdlog::level::warn;
    });
    ASSERT_TRUE(relay.ok()) << relay.error().report();
    auto slow = run(**relay, "printf 'half' >&2; while [ ! -e \"$0/go\" ]; do sleep 0.01; done\n"
                             "printf ' a line\\nctl \\033[2J and\\ttab\\n' >&2; exec sleep 30",
                    "Slow (pid 1)");
    auto quick = run(**relay, "printf 'connected\\n\\nsecond line\\n' >&2", "Quick (pid 2)");
    ASSERT_TRUE(wait_for_lines(2));
    testing::write_file(dir / "go", "");
    ASSERT_TRUE(wait_for_lines(4));
    EXPECT_THAT(logs.lines(), ElementsAre("info|Quick (pid 2): connected", "warning|Quick (pid 2): second line",
                                          "warning|Slow (pid 1): half a line",
                                          "warning|Slow (pid 1): ctl \\x1b[2J and\\ttab"));

    // The slow program now sleeps, holding its pipe open.
    const auto task = relay_thread();
    ASSERT_TRUE(task.has_value());
    const long long before = voluntary_switches(*task);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(voluntary_switches(*task), before);
    (void)slow.kill();
  }
  EXPECT_THAT(seen, ElementsAre("connected", "second line", "half a line", "ctl \033[2J and\ttab"));
}

// A line beyond kLineLimit bytes is cut before the character that crosses
// it and says how much more there was; a last line without its line feed is
// logged as soon as its program ends, or when the relay ends while its
// program still runs.
TEST_F(StderrRelay, BoundsEachLineAndLogsALastLineWithoutItsEnd) {
  const std::string x1024(1024, 'x'), x1023(1023, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  for (const Case& c : {
           Case{"a long line", std::string(5000, 'x') + "\nnext\n", "P: " + x1024 + "... (3976 more bytes)"},
           Case{"a character across the limit", x1023 + "\xc3\xa9\xc3\xa9\n", "P: " + x1023 + "... (4 more bytes)"},
           Case{"a last line without its end", "last words", "P: last words"},
           Case{"a long last line", std::string(2000, 'x'), "P: " + x1024 + "... (976 more bytes)"},
       }) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs(kTarget);
    auto relay = LineRelay::start(kTarget);
    ASSERT_TRUE(relay.ok());
    testing::write_file(dir / "text", c.text);
    auto program = run(**relay, "cat \"$0/text\" >&2", "P");
    ASSERT_TRUE(testing::wait_until([&] { return !logs.lines().empty(); }, 5s));
    relay->reset();
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "warning|" + c.line);
  }
  {
    SCOPED_TRACE("the relay ends first");
    testing::LogCapture logs(kTarget);
    auto relay = LineRelay::start(kTarget);
    ASSERT_TRUE(relay.ok());
    auto program = run(**relay, "printf 'unfinished' >&2; touch \"$0/said\"; exec sleep 30", "P");
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "said"); }, 5s));
    EXPECT_TRUE(logs.lines().empty());
    relay->reset();
    EXPECT_THAT(logs.lines(), ElementsAre("warning|P: unfinished"));
    (void)program.kill();
  }
}

// Past the budget, lines are only counted; the next line that fits says how
// many were left out.
TEST_F(StderrRelay, LinesPastTheBudgetAreCountedAndTheNextOneSaysHowMany) {
  std::atomic<int> looks{0};
  std::atomic<std::int64_t> seconds{0};
  const auto epoch = std::chrono::steady_clock::now();
  auto limiter = std::make_unique<logging::LogRateLimiter>(5, 1s, [&] {
    ++looks;
    return epoch + std::chrono::seconds(seconds.load());
  });
  auto relay = LineRelay::start(kTarget, {}, std::move(limiter));
  ASSERT_TRUE(relay.ok());
  auto program = run(**relay,
                     "printf 'l1\\nl2\\nl3\\nl4\\nl5\\nl6\\nl7\\nl8\\n' >&2\n"
                     "while [ ! -e \"$0/go\" ]; do sleep 0.01; done; echo after >&2",
                     "P");
  // Every line has been weighed once the clock was read for each.
  ASSERT_TRUE(testing::wait_until([&] { return looks.load() >= 8; }, 5s));
  seconds = 1;
  testing::write_file(dir / "go", "");
  ASSERT_TRUE(wait_for_lines(6));
  EXPECT_THAT(logs.lines(), ElementsAreArray({"warning|P: l1", "warning|P: l2", "warning|P: l3", "warning|P: l4",
                                              "warning|P: l5", "warning|P: after (3 similar lines not logged)"}));
}

// At most kMaxPipes pipes at a time: one more is refused until a pipe is
// given back (dropped before it was carried, or ended once carried).
TEST_F(StderrRelay, ReadsAtMostItsNumberOfPipes) {
  auto relay = LineRelay::start(kTarget);
  ASSERT_TRUE(relay.ok());
  std::vector<LineRelay::Pipe> pipes;
  for (std::size_t i = 0; i < LineRelay::kMaxPipes; ++i) {
    auto pipe = (*relay)->open_pipe();
    ASSERT_TRUE(pipe.ok());
    pipes.push_back(std::move(pipe).value());
  }
  EXPECT_FALSE((*relay)->open_pipe().ok());
  pipes.pop_back();
  auto carried = (*relay)->open_pipe();
  ASSERT_TRUE(carried.ok());
  EXPECT_FALSE((*relay)->open_pipe().ok());
  // A carried pipe whose writers have all gone is given back by the thread.
  (*relay)->carry(std::move(carried).value(), "P");
  EXPECT_TRUE(testing::wait_until([&] { return (*relay)->open_pipe().ok(); }, 5s));
}

}  // namespace
}  // namespace kavri::sink
