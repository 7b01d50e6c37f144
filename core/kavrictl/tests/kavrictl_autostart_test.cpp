// Auto-start: with no daemon on the default endpoint and `kavri-daemon`
// beside the controller, the controller starts it and goes on: a copy of the
// controller beside a link to the daemon, the build tree's programs, and an
// install of the build tree into a temporary prefix. PATH holds neither
// program. The started daemon takes the default ports, so these cases run
// alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "child_process_runner.h"
#include "free_port.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace kavri::ctl {
namespace {

namespace fs = std::filesystem;

const fs::path kCtl = fs::path(KAVRI_PROGRAM_DIR) / "kavrictl";
const fs::path kDaemon = fs::path(KAVRI_PROGRAM_DIR) / "kavri-daemon";

// The pids of running processes whose first argument is `argv0` and that
// share this process's network namespace: what this test started, not the
// daemons that tests running beside it start from the same build tree.
std::vector<pid_t> processes_started_as(const std::string& argv0) {
  std::error_code ignored;
  const fs::path own_network = fs::read_symlink("/proc/self/ns/net", ignored);
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first != argv0) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "ns" / "net", unreadable) != own_network || unreadable) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Runs `ctl status` with no daemon answering, HOME in a directory of its own
// and PATH naming only an empty directory; then stops what it started.
// Expects one daemon started from the controller's own directory (the path
// it runs from, resolved), and the status that daemon answered.
void expect_starts_the_daemon_beside_it(const fs::path& ctl) {
  ASSERT_FALSE(testing::wait_for_tcp_port(50051, std::chrono::milliseconds(0))) << "something already listens on 50051";
  testing::TempDir home;
  testing::TempDir empty;
  const std::string daemon = (fs::canonical(ctl).parent_path() / "kavri-daemon").string();
  auto f = testing::run({ctl.string(), "status"},
                        testing::environment_with({{"HOME", home.path().string()},
                                                   {"PATH", empty.path().string()},
                                                   {"NO_COLOR", "1"}}));

  auto started = processes_started_as(daemon);
  const bool still_listening = testing::wait_for_tcp_port(50051, std::chrono::milliseconds(0));
  for (pid_t pid : started) kill(pid, SIGTERM);
  testing::wait_until([&] { return processes_started_as(daemon).empty(); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(25));

  EXPECT_EQ(f.err, std::string("=> Kavri daemon is not running. Starting in background...\n") + "=> Connected to Kavri daemon.\n");
  EXPECT_EQ(f.out.rfind("Connection State: StateDisconnected\nTelemetry: Latency: ", 0), 0u) << f.out;
  EXPECT_NE(f.out.find("Audio: 1 channels | Quality: balanced (64000 bps)\n"), std::string::npos) << f.out;
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(started.size(), 1u) << "started as " << daemon;
  EXPECT_TRUE(still_listening);
}

TEST(KavrictlConnection, StartsTheDaemonBesideItAndLeavesItRunning) {
  // A copy of the controller in a directory of its own, beside a link to
  // the daemon (the search resolves the controller's own path, so a link to
  // the controller would point back into the build tree).
  testing::TempDir dir;
  const fs::path program = dir.path() / "kavrictl";
  fs::copy_file(kCtl, program);
  fs::create_symlink(kDaemon, dir.path() / "kavri-daemon");
  expect_starts_the_daemon_beside_it(program);
}

TEST(KavrictlConnection, TheBuildTreesControllerStartsTheBuildTreesDaemon) {
  expect_starts_the_daemon_beside_it(kCtl);
}

TEST(KavrictlConnection, TheInstalledControllerStartsTheInstalledDaemon) {
  testing::TempDir prefix;
  const auto installed = testing::run(
      {KAVRI_CMAKE_COMMAND, "--install", KAVRI_BINARY_DIR, "--prefix", prefix.path().string()}, std::nullopt,
      std::chrono::seconds(120));
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const char* name : {"kavri-daemon", "kavrictl", "kavri-desktop", "kavri-camera"}) {
    const fs::path program = prefix.path() / "bin" / name;
    ASSERT_TRUE(fs::is_regular_file(program)) << program;
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
  }
  expect_starts_the_daemon_beside_it(prefix.path() / "bin" / "kavrictl");
}

}  // namespace
}  // namespace kavri::ctl
