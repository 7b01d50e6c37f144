/*
 * Tests the daemon search, the background start and the connect-and-start sequence. The search and
 * start tests use real files in a temporary directory. The connect tests run connect_to_daemon on
 * a private io_context with a Script that answers each callback from scripted outcomes and counts
 * attempts and starts. That way the printed text, the returned report and the counts can be
 * checked without a daemon.
 */
#include "connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"
#include "wait_until.h"

namespace kavri::ctl {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  // The temporary ofstream is closed before the permissions are changed.
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

constexpr auto kExec = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST(FindDaemonBinary, BesideFirstThenExecutableOnPath) {
  TempDir t;
  fs::create_directories(t.path() / "ctl");
  fs::create_directories(t.path() / "a");
  fs::create_directories(t.path() / "b");
  fs::create_directories(t.path() / "c" / "kavri-daemon");  // a directory of that name is skipped
  const fs::path self = t.path() / "ctl" / "kavrictl";
  write_file(t.path() / "a" / "kavri-daemon", "", kPlain);  // not executable: skipped on PATH
  write_file(t.path() / "b" / "kavri-daemon", "", kExec);
  // PATH is searched in the order c, a, b: the directory and the non-executable file are passed
  // over, leaving b.
  const std::string path = (t.path() / "c").string() + ":" + (t.path() / "a").string() + ":" +
                           (t.path() / "b").string();

  EXPECT_EQ(find_daemon_binary(self, path.c_str()), t.path() / "b" / "kavri-daemon");
  // With PATH unset and nothing beside self, nothing is found.
  EXPECT_EQ(find_daemon_binary(self, nullptr), std::nullopt);
  // Without self, only PATH is searched, and the file in a is not executable.
  EXPECT_EQ(find_daemon_binary(std::nullopt, (t.path() / "a").c_str()), std::nullopt);

  // Beside the controller wins, executable or not.
  write_file(t.path() / "ctl" / "kavri-daemon", "", kPlain);
  EXPECT_EQ(find_daemon_binary(self, path.c_str()), t.path() / "ctl" / "kavri-daemon");
  // A symbolic link to a regular file counts as one.
  fs::remove(t.path() / "ctl" / "kavri-daemon");
  fs::create_symlink(t.path() / "b" / "kavri-daemon", t.path() / "ctl" / "kavri-daemon");
  // The file beside self is found even with an empty PATH.
  EXPECT_EQ(find_daemon_binary(self, ""), t.path() / "ctl" / "kavri-daemon");

  // An empty entry is the current directory.
  fs::remove(t.path() / "ctl" / "kavri-daemon");
  auto cwd = fs::current_path();
  fs::current_path(t.path() / "b");
  // "a:" ends in an empty entry, which is searched as the current directory (b here), and the
  // result is the relative ./kavri-daemon.
  EXPECT_EQ(find_daemon_binary(self, (t.path() / "a").string().append(":").c_str()), fs::path(".") / "kavri-daemon");
  // The working directory is restored so later tests see the original one.
  fs::current_path(cwd);
}

TEST(StartInBackground, NoArgumentsAndNullStreams) {
  TempDir t;
  const fs::path script = t.path() / "kavri-daemon";
  const fs::path report = t.path() / "report";
  // The script records its argument count and what descriptors 0 to 2 point to under /proc. It
  // writes to a .tmp file and renames it, so the report only appears once it is complete.
  write_file(script,
             "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
             "printf '%s\\n%s\\n' \"$#\" \"$fds\" > " + report.string() +
                 ".tmp\nmv " + report.string() + ".tmp " + report.string() + "\n",
             kExec);
  ASSERT_TRUE(start_in_background(script));
  // Polls every 10 ms for up to 5 s, since start_in_background does not wait for the child.
  EXPECT_TRUE(
      testing::wait_until([&] { return fs::exists(report); }, std::chrono::seconds(5), std::chrono::milliseconds(10)));
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "0\n/dev/null\n/dev/null\n/dev/null\n");

  write_file(t.path() / "plain", "#!/bin/sh\n", kPlain);
  // A file without execute permission makes the spawn itself fail, and the report includes the
  // system's Permission denied.
  auto refused = start_in_background(t.path() / "plain");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().report().find("Permission denied"), std::string::npos) << refused.error().report();
}

constexpr const char* kHints =
    "\nError: Could not connect to Kavri daemon at {}\n\nThe background daemon is not running.\n"
    "Start it by running:\n  kavri-daemon &\n\nOr launch the Kavri Desktop application.\n\n";

std::string hints(const std::string& server) {
  std::string text = kHints;
  // Replaces the single {} placeholder with the endpoint, as print_hints writes it.
  return text.replace(text.find("{}"), 2, server);
}

// A scripted outside world: `connects` lists the outcome of each connection
// attempt in order (true: connected).
struct Script {
  std::vector<bool> connects;
  bool found = true;
  bool starts = true;
  // Counts every connect call, the first attempt and each retry.
  int attempts = 0;
  int started = 0;
  std::ostringstream err;

  ConnectEnv env() {
    ConnectEnv e;
    e.connect = [this](const std::string&) -> Result<std::unique_ptr<Client>> {
      // Attempts beyond the list fail, so an empty list makes every attempt fail.
      bool ok = attempts < static_cast<int>(connects.size()) && connects[static_cast<std::size_t>(attempts)];
      ++attempts;
      // Success with an empty pointer; the tests only check whether the result succeeded.
      if (ok) return std::unique_ptr<Client>();
      // The causes include tcp connect error, so each failure looks like nothing listening on the
      // port, which lets a local endpoint go on to the start.
      return Error("transport error", {"tcp connect error", "Connection refused (os error 111)"});
    };
    e.find_daemon = [this]() -> std::optional<fs::path> {
      if (!found) return std::nullopt;
      return fs::path("/opt/kavri-daemon");
    };
    e.start_daemon = [this](const fs::path&) -> Result<void> {
      ++started;
      if (!starts) return Error("no");
      return {};
    };
    e.err = &err;
    return e;
  }

  Result<std::unique_ptr<Client>> run(const std::string& server) {
    boost::asio::io_context io;
    std::optional<Result<std::unique_ptr<Client>>> result;
    // connect_to_daemon has to be awaited, so the result is taken inside a coroutine. io.run
    // returns once that coroutine and its timers have finished.
    auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await connect_to_daemon(server, env())); };
    boost::asio::co_spawn(io, body(), boost::asio::detached);
    io.run();
    return std::move(*result);
  }
};

// The context line followed by the first attempt's message and causes, numbered from 0.
const char* kReport =
    "Failed to connect to Kavri daemon\n\nCaused by:\n    0: transport error\n    1: tcp connect error\n"
    "    2: Connection refused (os error 111)";

TEST(ConnectToDaemon, AnsweringEndpointPrintsNothing) {
  Script s;
  s.connects = {true};
  EXPECT_TRUE(s.run("http://127.0.0.1:50051"));
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(s.started, 0);
}

TEST(ConnectToDaemon, NonLocalEndpointFailsAtOnceWithoutHints) {
  for (const char* server : {"http://10.0.0.2:50051", "http://127.0.0.2:1", "http://LOCALHOST:1", "garbage"}) {
    Script s;
    auto r = s.run(server);
    ASSERT_FALSE(r) << server;
    EXPECT_EQ(r.error().report(), kReport);
    EXPECT_EQ(s.err.str(), "") << server;
    EXPECT_EQ(s.attempts, 1);
    EXPECT_EQ(s.started, 0);
  }
}

TEST(ConnectToDaemon, LocalMarkersAnywhereStartTheDaemon) {
  for (const char* server : {"http://127.0.0.10:9", "http://localhost:6000", "http://h/localhost", "127.0.0.1"}) {
    Script s;
    // The first attempt and the first retry fail and the second retry connects: three attempts in
    // total.
    s.connects = {false, false, true};
    auto r = s.run(server);
    EXPECT_TRUE(r) << server;
    EXPECT_EQ(s.err.str(), "=> Kavri daemon is not running. Starting in background...\n=> Connected to Kavri daemon.\n");
    EXPECT_EQ(s.attempts, 3);  // failed retries are neither printed nor kept
    EXPECT_EQ(s.started, 1);
  }
}

TEST(ConnectToDaemon, HintsBeforeTheReportWhenNothingHelps) {
  {
    Script s;
    s.found = false;
    auto r = s.run("http://127.0.0.1:50051");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), kReport);
    EXPECT_EQ(s.err.str(), hints("http://127.0.0.1:50051"));
    EXPECT_EQ(s.started, 0);
  }
  {
    Script s;
    // The program is found but does not start, so no retries follow and only the first attempt is
    // counted.
    s.starts = false;
    auto r = s.run("http://localhost:7");
    ASSERT_FALSE(r);
    EXPECT_EQ(s.err.str(), "=> Kavri daemon is not running. Starting in background...\n" + hints("http://localhost:7"));
    EXPECT_EQ(s.attempts, 1);
  }
  {
    // Ten retries 250 ms apart, then the hints; the first failure is reported.
    Script s;
    auto begin = std::chrono::steady_clock::now();
    auto r = s.run("http://127.0.0.1:50051");
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), kReport);
    // The first attempt plus ten retries.
    EXPECT_EQ(s.attempts, 11);
    // The ten pauses of 250 ms alone add up to 2500 ms.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(s.err.str(),
              "=> Kavri daemon is not running. Starting in background...\n" + hints("http://127.0.0.1:50051"));
  }
}

}  // namespace
}  // namespace kavri::ctl
