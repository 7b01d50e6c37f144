// Auto-start: with no daemon on the default endpoint and `kavri-daemon`
// beside the controller, the controller starts it and goes on. The started
// daemon takes the default ports, so this case runs alone.
#include <gtest/gtest.h>
#include <signal.h>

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

// The pids of running processes whose first argument is `argv0`.
std::vector<pid_t> processes_started_as(const std::string& argv0) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first == argv0) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(KavrictlConnection, StartsTheDaemonBesideItAndLeavesItRunning) {
  ASSERT_FALSE(testing::wait_for_tcp_port(50051, std::chrono::milliseconds(0))) << "something already listens on 50051";
  // A copy of the controller in a directory of its own, beside a link to
  // the daemon (the search resolves the controller's own path, so a link to
  // the controller would point back into the build tree).
  testing::TempDir dir;
  const fs::path program = dir.path() / "kavrictl";
  const fs::path daemon = dir.path() / "kavri-daemon";
  fs::copy_file(kCtl, program);
  fs::create_symlink(kDaemon, daemon);
  auto f = testing::run({program.string(), "status"},
                        testing::environment_with({{"HOME", dir.path().string()}, {"PATH", ""}, {"NO_COLOR", "1"}}));

  auto started = processes_started_as(daemon.string());
  const bool still_listening = testing::wait_for_tcp_port(50051, std::chrono::milliseconds(0));
  for (pid_t pid : started) kill(pid, SIGTERM);
  testing::wait_until([&] { return processes_started_as(daemon.string()).empty(); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(25));

  EXPECT_EQ(f.err, std::string("=> Kavri daemon is not running. Starting in background...\n") + "=> Connected to Kavri daemon.\n");
  EXPECT_EQ(f.out.rfind("Connection State: StateDisconnected\nTelemetry: Latency: ", 0), 0u) << f.out;
  EXPECT_NE(f.out.find("Audio: 1 channels | Quality: balanced (64000 bps)\n"), std::string::npos) << f.out;
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(still_listening);
}

}  // namespace
}  // namespace kavri::ctl
