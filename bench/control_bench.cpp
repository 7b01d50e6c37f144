// Control-service benchmark: GetStatus calls per second and p50/p99 latency
// against the real kavri-daemon with 1 and 8 concurrent clients, the same for
// an empty unary method of a minimal gRPC server built by this program and
// run in a child process (the framework's floor), their ratio, and the idle daemon's CPU use over 10 s
// and resident memory. Each case alternates daemon and floor in three slices
// and gives the median slice of each, so that load from elsewhere on a shared
// machine falls on both alike.
//
// Usage: kavri_control_bench [seconds per case, default 3] [path to kavri-daemon]
// Traffic goes to 127.0.0.1 only.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process_runner.h"
#include "client.h"
#include "free_port.h"
#include "kavri.grpc.pb.h"
#include "private_network.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavri::testing::free_tcp_port;
using kavri::testing::kill_and_wait;

// The floor: a server whose only method answers an empty message at once.
class FloorService final : public kavri::KavriDaemonService::CallbackService {
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* context, const kavri::GetStatusRequest*,
                                      kavri::DaemonStatus*) override {
    auto* r = context->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

struct Figures {
  double calls_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// `clients` threads, each with its own connection, call GetStatus back to back.
Figures load(const std::string& target, int clients, double seconds) {
  std::vector<std::vector<double>> samples(clients);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      auto stub = kavri::KavriDaemonService::NewStub(
          grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      auto once = [&] {
        grpc::ClientContext ctx;
        kavri::DaemonStatus reply;
        return stub->GetStatus(&ctx, kavri::GetStatusRequest(), &reply).ok();
      };
      for (int i = 0; i < 200; ++i) once();  // warm-up: connection, pools
      while (!go) std::this_thread::yield();
      auto& out = samples[c];
      out.reserve(200000);
      while (!stop) {
        auto t0 = Clock::now();
        bool ok = once();
        auto t1 = Clock::now();
        if (!ok) ++failures;
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  if (failures > 0) std::fprintf(stderr, "warning: %d failed calls\n", failures.load());
  Figures f;
  if (all.empty()) return f;
  f.calls_per_sec = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// Each figure's median over the slices, taken separately.
Figures median(std::vector<Figures> slices) {
  auto mid = [&](double Figures::*field) {
    std::vector<double> v;
    for (const auto& s : slices) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Figures::calls_per_sec), mid(&Figures::p50_us), mid(&Figures::p99_us)};
}

long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string rss(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6 + line.substr(6).find_first_not_of(" \t"));
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string daemon = argc > 2 ? argv[2] : KAVRI_DAEMON_PATH;

  // The daemon announces itself on the LAN: it runs in a network namespace of
  // this process's own, with only a loopback device.
  if (const std::string failed = kavri::testing::enter_private_network(); !failed.empty()) {
    std::fprintf(stderr, "kavri_control_bench: cannot enter a private network: %s\n", failed.c_str());
    return 1;
  }

  // The floor server runs in a process of its own, like the daemon, so that it
  // does not share its threads with the load clients. Forked before this
  // process touches gRPC.
  const std::uint16_t floor_port = free_tcp_port();
  const pid_t floor_pid = ::fork();
  if (floor_pid == 0) {
    FloorService floor;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(floor_port), grpc::InsecureServerCredentials());
    builder.RegisterService(&floor);
    auto server = builder.BuildAndStart();
    if (!server) _exit(1);
    server->Wait();
    _exit(0);
  }

  // The daemon, on free ports, with a throw-away HOME and its log discarded.
  const kavri::testing::TempDir home;
  const std::uint16_t grpc_port = free_tcp_port();
  const std::string grpc_text = std::to_string(grpc_port), whip_text = std::to_string(free_tcp_port());
  pid_t pid = -1;
  try {
    pid = kavri::testing::start({daemon, "-g", grpc_text, "-w", whip_text},
                                kavri::testing::environment_with({{"HOME", home.path().string()}}), -1, STDERR_FILENO);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string target = "127.0.0.1:" + grpc_text;
  for (auto deadline = Clock::now() + std::chrono::seconds(10);;) {
    if (kavri::proto::connect("http://" + target)) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "daemon did not come up\n");
      ::kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Idle figures first, before any load has grown the daemon's pools.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long t0 = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long t1 = cpu_ticks(pid);
  std::printf("idle kavri-daemon: CPU %.2f%% of one core over 10 s, resident memory %s\n",
              100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / 10.0, rss(pid).c_str());

  const std::string floor_target = "127.0.0.1:" + std::to_string(floor_port);
  if (!kavri::proto::connect("http://" + floor_target)) {
    std::fprintf(stderr, "floor server did not come up\n");
    ::kill(pid, SIGKILL);
    ::kill(floor_pid, SIGKILL);
    return 1;
  }

  std::printf("\n%-28s %8s %12s %10s %10s\n", "case", "clients", "calls/s", "p50 us", "p99 us");
  constexpr int kSlices = 3;
  for (int clients : {1, 8}) {
    std::vector<Figures> ds, fs;
    for (int slice = 0; slice < kSlices; ++slice) {
      ds.push_back(load(target, clients, seconds / kSlices));
      fs.push_back(load(floor_target, clients, seconds / kSlices));
    }
    const Figures d = median(ds), f = median(fs);
    std::printf("%-28s %8d %12.0f %10.1f %10.1f\n", "kavri-daemon GetStatus", clients, d.calls_per_sec, d.p50_us,
                d.p99_us);
    std::printf("%-28s %8d %12.0f %10.1f %10.1f\n", "floor: empty unary method", clients, f.calls_per_sec, f.p50_us,
                f.p99_us);
    std::printf("%-28s %8d %12.2f %10.2f %10.2f\n", "ratio daemon / floor", clients, d.calls_per_sec / f.calls_per_sec,
                d.p50_us / f.p50_us, d.p99_us / f.p99_us);
  }
  std::printf("after load: kavri-daemon resident memory %s\n", rss(pid).c_str());

  kill_and_wait(floor_pid, SIGKILL);
  kill_and_wait(pid, SIGKILL);
  return 0;
}
