// Load on the whole media path in-process, through real loopback sockets, with
// sinks that only record when they were given what (no PipeWire):
//  1. the sustained video datagram rate the path carries without loss, and the
//     CPU time per delivered datagram of the ingest threads and of the whole
//     path, beside a bare recvmmsg loop with the ingest's socket options (the
//     floor) at the same rate;
//     the ingest tasks run as the daemon runs them, on the media thread
//     (MediaPipeline::run_on_media_thread), so the ingest threads are that
//     one thread and their CPU time includes the pipeline's own work;
//  2. the latency from sending a datagram to its frame or block reaching the
//     sink, p50 and p99, at a phone's pace (30 video units and 50 audio
//     packets per second).
// Run it in a network namespace of its own (scripts/in-private-network) so the
// socket buffer overflows counted are this program's alone.
//
// Usage: kavri_media_path_load [RATE]
//   With RATE: only the path at RATE datagrams per second, five runs of one
//   second (something to profile).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest.h"
#include "pipeline.h"
#include "udp_receive_floor.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavri::daemon::MediaPipeline;

struct Record {
  std::vector<Clock::time_point> pushes;
  // pushes.size(), for other threads while the media thread runs.
  std::atomic<std::size_t> count{0};
  Record() { pushes.reserve(1 << 20); }
};

class RecordingVideoSink final : public kavri::sink::VideoSink {
 public:
  explicit RecordingVideoSink(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  const std::string& name() const override { return name_; }
  kavri::Result<void> open(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  kavri::Result<void> push(const kavri::Nv12Frame&, std::int64_t) override {
    record_->pushes.push_back(Clock::now());
    record_->count.store(record_->pushes.size());
    return {};
  }
  void close() override {}
  bool is_open() const override { return true; }

 private:
  std::string name_ = "bench camera";
  std::shared_ptr<Record> record_;
};

class RecordingAudioSink final : public kavri::sink::AudioSink {
 public:
  explicit RecordingAudioSink(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  const std::string& name() const override { return name_; }
  kavri::Result<void> open(std::uint32_t, std::uint8_t) override { return {}; }
  kavri::Result<void> push(std::span<const float>, std::int64_t) override {
    record_->pushes.push_back(Clock::now());
    record_->count.store(record_->pushes.size());
    return {};
  }
  void close() override {}
  bool is_open() const override { return true; }
  std::uint8_t channels() const override { return 1; }

 private:
  std::string name_ = "bench mic";
  std::shared_ptr<Record> record_;
};

class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

unsigned short free_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

double cpu_seconds(clockid_t clock) {
  timespec spent{};
  clock_gettime(clock, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// Gives the CPU clock of the thread it runs on.
asio::awaitable<void> tell_cpu_clock(std::shared_ptr<std::promise<clockid_t>> clock) {
  clockid_t id{};
  (void)pthread_getcpuclockid(pthread_self(), &id);
  clock->set_value(id);
  co_return;
}

// The daemon's arrangement (run_daemon.cpp): the pipeline's queues on a
// runtime of worker threads, the ingest tasks on the media thread.
struct Path {
  Runtime runtime{2};
  std::shared_ptr<Record> video = std::make_shared<Record>();
  std::shared_ptr<Record> audio = std::make_shared<Record>();
  std::optional<MediaPipeline> pipeline;
  unsigned short video_port = free_port();
  unsigned short audio_port = free_port();
  // The media thread's CPU clock, valid until finish stops the thread.
  clockid_t media_clock{};
  // The media thread's CPU seconds when finish stopped it.
  double media_cpu_at_finish = 0;

  Path() {
    pipeline.emplace(MediaPipeline::start(runtime.io().get_executor(), std::make_unique<RecordingVideoSink>(video),
                                          std::make_unique<RecordingAudioSink>(audio)));
    auto clock = std::make_shared<std::promise<clockid_t>>();
    auto told = clock->get_future();
    pipeline->run_on_media_thread(tell_cpu_clock(clock));
    auto activity = std::make_shared<kavri::MediaActivity>();
    pipeline->run_on_media_thread(
        kavri::daemon::video_ingest_task(pipeline->video_tx(), activity, "127.0.0.1:" + std::to_string(video_port)));
    pipeline->run_on_media_thread(
        kavri::daemon::audio_ingest_task(pipeline->audio_tx(), activity, "127.0.0.1:" + std::to_string(audio_port)));
    media_clock = told.get();
    std::this_thread::sleep_for(50ms);
  }
  double media_cpu() const { return cpu_seconds(media_clock); }
  // Waits until nothing more reaches the sinks for 300 ms (5 s at most: a
  // path starved of the CPU by other programs is late, which is not loss),
  // then stops the media thread, after which the records may be read.
  void finish() {
    const auto limit = Clock::now() + 5s;
    std::size_t seen = video->count.load() + audio->count.load();
    for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 300ms && Clock::now() < limit;) {
      std::this_thread::sleep_for(50ms);
      const std::size_t now_seen = video->count.load() + audio->count.load();
      if (now_seen != seen) quiet_since = Clock::now();
      seen = now_seen;
    }
    media_cpu_at_finish = media_cpu();
    pipeline->stop();
  }
};

class Sender {
 public:
  Sender() : socket_(io_, asio::ip::udp::v4()) {
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20));
  }
  void send(unsigned short port, const std::vector<std::uint8_t>& bytes) {
    socket_.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// Sends `rate` 1200-byte video units per second for one second, in a burst at
// the start of every millisecond; returns how long that took in milliseconds
// (above 1000 when the sender could not keep up).
double send_for_one_second(Sender& sender, unsigned short port, int rate) {
  const std::vector<std::uint8_t> unit(1200, 0x41);
  const auto start = Clock::now();
  int sent = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    const int due = rate * ms / 1000;
    for (; sent < due; ++sent) sender.send(port, unit);
    std::this_thread::sleep_until(start + ms * 1ms);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct RateRun {
  std::size_t delivered = 0;
  double send_ms = 0;
  // CPU seconds of the thread the ingest tasks run on (the media thread,
  // pipeline work included), and of every thread but the sender's.
  double ingest_cpu = 0;
  double path_cpu = 0;
};

RateRun frames_at_rate(int rate) {
  Path path;
  Sender sender;
  RateRun run;
  // Everything but this (the sending) thread.
  auto others = [] { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID); };
  const double ingest_before = path.media_cpu();
  const double path_before = others();
  run.send_ms = send_for_one_second(sender, path.video_port, rate);
  path.finish();
  run.ingest_cpu = path.media_cpu_at_finish - ingest_before;
  run.path_cpu = others() - path_before;
  run.delivered = path.video->pushes.size();
  return run;
}

kavri::bench::UdpReceiveFloor::Totals floor_at_rate(int rate) {
  kavri::bench::UdpReceiveFloor floor(kavri::daemon::kIngestReceiveBufferBytes, kavri::daemon::kIngestBatch);
  Sender sender;
  (void)send_for_one_second(sender, floor.port(), rate);
  std::this_thread::sleep_for(100ms);
  return floor.stop();
}

double micros_per(double seconds, std::size_t count) { return count ? seconds * 1e6 / static_cast<double>(count) : 0; }

// The kernel's count of UDP datagrams dropped for a full receive buffer.
long long udp_receive_buffer_errors() {
  std::FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return -1;
  char line[1024];
  std::vector<std::string> header;
  long long value = -1;
  bool next_is_values = false;
  int column = -1;
  while (std::fgets(line, sizeof line, f)) {
    std::string text(line);
    if (text.rfind("Udp: ", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t start = 5;
    while (start < text.size()) {
      auto end = text.find_first_of(" \n", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    if (!next_is_values) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "RcvbufErrors") column = static_cast<int>(i);
      }
      next_is_values = true;
    } else if (column >= 0 && column < static_cast<int>(fields.size())) {
      value = std::stoll(fields[column]);
      break;
    }
  }
  std::fclose(f);
  return value;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void latency_at_phone_pace(int seconds) {
  Path path;
  Sender sender;
  const std::vector<std::uint8_t> unit(1200, 0x41), packet(160, 0);
  std::vector<Clock::time_point> video_sent, audio_sent;
  const auto start = Clock::now();
  int v = 0, a = 0;
  while (v < 30 * seconds || a < 50 * seconds) {
    const auto next_v = start + v * 1000ms / 30;
    const auto next_a = start + a * 20ms;
    const bool video = v < 30 * seconds && (a >= 50 * seconds || next_v <= next_a);
    std::this_thread::sleep_until(video ? next_v : next_a);
    if (video) {
      video_sent.push_back(Clock::now());
      sender.send(path.video_port, unit);
      ++v;
    } else {
      audio_sent.push_back(Clock::now());
      sender.send(path.audio_port, packet);
      ++a;
    }
  }
  path.finish();
  auto report = [](const char* what, const std::vector<Clock::time_point>& sent, const Record& got) {
    std::vector<double> ms;
    for (std::size_t i = 0; i < std::min(sent.size(), got.pushes.size()); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(got.pushes[i] - sent[i]).count());
    }
    std::printf("%s: sent %zu, reached the sink %zu, latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what,
                sent.size(), got.pushes.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
  };
  report("video", video_sent, *path.video);
  report("audio", audio_sent, *path.audio);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const int rate = std::atoi(argv[1]);
    if (rate <= 0) {
      std::fprintf(stderr, "usage: kavri_media_path_load [RATE]\n");
      return 2;
    }
    for (int i = 0; i < 5; ++i) {
      const RateRun run = frames_at_rate(rate);
      std::printf("%d/s: %zu delivered; us CPU per datagram: ingest %.2f, path %.2f\n", rate, run.delivered,
                  micros_per(run.ingest_cpu, run.delivered), micros_per(run.path_cpu, run.delivered));
    }
    return 0;
  }
  std::printf("Sustained video datagram rate (1200-byte units, one second each); CPU time per delivered datagram\n"
              "of the ingest threads and of the whole path beside the floor (a bare recvmmsg loop, %d-byte receive\n"
              "buffer asked for, batches of %zu):\n",
              kavri::daemon::kIngestReceiveBufferBytes, kavri::daemon::kIngestBatch);
  int best = 0, floor_best = 0;
  // Up to 120,000: the 16-bit sequence numbers of more than 65,536 datagrams
  // in a second repeat within the jitter buffer's reach beyond that.
  for (int rate : {1000, 2000, 5000, 10000, 20000, 30000, 40000, 50000, 60000, 80000, 100000, 120000}) {
    const long long overflow_before = udp_receive_buffer_errors();
    const RateRun run = frames_at_rate(rate);
    const long long overflowed = udp_receive_buffer_errors() - overflow_before;
    const auto floor = floor_at_rate(rate);
    const double path_us = micros_per(run.path_cpu, run.delivered);
    const double ingest_us = micros_per(run.ingest_cpu, run.delivered);
    const double floor_us = micros_per(floor.cpu_seconds, floor.datagrams);
    std::printf("  %6d/s: %6zu delivered (%.2f%% lost; socket buffer overflows: %lld); us CPU per datagram: ingest %.2f,"
                " path %.2f, floor %.2f (%llu delivered); ingest/floor %.2fx%s\n",
                rate, run.delivered, 100.0 * (rate - static_cast<double>(run.delivered)) / rate, overflowed, ingest_us,
                path_us, floor_us, static_cast<unsigned long long>(floor.datagrams),
                floor_us > 0 ? ingest_us / floor_us : 0.0, run.send_ms > 1050 ? " (the sender fell behind)" : "");
    if (run.delivered == static_cast<std::size_t>(rate)) best = rate;
    if (floor.datagrams == static_cast<std::uint64_t>(rate)) floor_best = rate;
  }
  std::printf("highest rate without loss: %d datagrams/s (floor: %d)\n\n", best, floor_best);
  std::printf("Send-to-sink latency at a phone's pace (5 s):\n");
  latency_at_phone_pace(5);
  return 0;
}
