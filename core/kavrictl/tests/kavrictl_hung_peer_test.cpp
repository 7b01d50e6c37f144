// The real kavrictl against peers that stop answering: a server that completes
// the HTTP/2 handshake and then says nothing, and a daemon that has been
// stopped (SIGSTOP) with its port still held. kavrictl must end with an error
// in bounded time and never start a second daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process_runner.h"
#include "daemon_launcher.h"
#include "free_port.h"
#include "temp_dir.h"

namespace kavri::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kCtl = fs::path(KAVRI_PROGRAM_DIR) / "kavrictl";

// Accepts on 127.0.0.1, sends an empty SETTINGS frame and its acknowledgement
// (the whole server side of the HTTP/2 handshake), then reads and ignores
// everything, answering nothing, pings included.
class SilentHttp2Server {
 public:
  SilentHttp2Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentHttp2Server() {
    stop_ = true;
    thread_.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    static constexpr unsigned char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    static constexpr unsigned char kSettingsAck[] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          (void)::send(fd, kSettings, sizeof kSettings, MSG_NOSIGNAL);
          (void)::send(fd, kSettingsAck, sizeof kSettingsAck, MSG_NOSIGNAL);
          connections_.push_back(fd);
        }
      }
      char scratch[4096];
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) (void)::recv(fds[i].fd, scratch, sizeof scratch, 0);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> connections_;  // used by the server thread only, then by the destructor
  std::thread thread_;
};

testing::Finished run_ctl(const std::vector<std::string>& args, const fs::path& home) {
  std::vector<std::string> argv{kCtl.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit is a guard far beyond kavrictl's own bounds, not a measurement.
  return testing::run(argv, testing::environment_with({{"HOME", home.string()}, {"NO_COLOR", "1"}}), 60s);
}

constexpr const char* kStarting = "Starting in background";

TEST(KavrictlHungPeer, StatusEndsAgainstASilentHttp2Server) {
  SilentHttp2Server server;
  testing::TempDir home;
  const auto f = run_ctl({"-s", "http://127.0.0.1:" + std::to_string(server.port()), "status"}, home.path());
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_THAT(f.err, HasSubstr("status: DEADLINE_EXCEEDED, message: \"Deadline Exceeded\"")) << f.err;
  EXPECT_THAT(f.err, Not(HasSubstr(kStarting)));
  EXPECT_EQ(f.out, "");
}

TEST(KavrictlHungPeer, AStoppedDaemonIsReportedAndNoSecondOneStarts) {
  auto daemon = testing::start_daemon();
  ASSERT_TRUE(daemon.client);
  daemon.client.reset();
  ASSERT_EQ(::kill(daemon.process->pid(), SIGSTOP), 0);
  const auto f = run_ctl({"-s", daemon.endpoint(), "status"}, daemon.home->path());
  ::kill(daemon.process->pid(), SIGCONT);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "Error: Failed to connect to Kavri daemon\n\nCaused by:\n    0: transport error\n"
            "    1: Deadline Exceeded\n");
  EXPECT_EQ(f.out, "");
  // Nothing was started: the default control port of this network stays free.
  EXPECT_FALSE(testing::wait_for_tcp_port(50051, 500ms));
}

TEST(KavrictlHungPeer, WatchEndsWithAnErrorWhenTheDaemonStopsAnswering) {
  auto daemon = testing::start_daemon();
  ASSERT_TRUE(daemon.client);
  daemon.client.reset();
  testing::TempDir out_dir;
  testing::BackgroundProgram watch(kCtl, {"-s", daemon.endpoint(), "watch"}, {{"NO_COLOR", "1"}}, out_dir.path());
  ASSERT_TRUE(watch.wait_for_stdout("Streaming status updates (Ctrl+C to quit)...", 10s));
  ASSERT_TRUE(watch.wait_for_stdout("] Latency: ", 10s)) << watch.stdout_text();
  ASSERT_EQ(::kill(daemon.process->pid(), SIGSTOP), 0);
  // Unanswered pings end the stream; the bound is a guard, not a measurement.
  const auto status = watch.wait_exit(60s);
  ::kill(daemon.process->pid(), SIGCONT);
  ASSERT_TRUE(status.has_value()) << "watch still runs against a stopped daemon";
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(watch.stderr_text(), HasSubstr("Error: status: UNAVAILABLE")) << watch.stderr_text();
}

}  // namespace
}  // namespace kavri::ctl
