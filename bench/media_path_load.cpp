// Load on the whole media path in-process, through real loopback sockets, with
// sinks that only record when they were given what (no PipeWire):
//  1. the sustained video datagram rate the path carries without loss;
//  2. the latency from sending a datagram to its frame or block reaching the
//     sink, p50 and p99, at a phone's pace (30 video units and 50 audio
//     packets per second).
//
// Usage: kavri_media_path_load
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest.h"
#include "pipeline.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavri::daemon::MediaPipeline;

struct Record {
  std::vector<Clock::time_point> pushes;
  Record() { pushes.reserve(1 << 20); }
};

class RecordingVideoSink final : public kavri::sink::VideoSink {
 public:
  explicit RecordingVideoSink(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  const std::string& name() const override { return name_; }
  kavri::Result<void> open(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  kavri::Result<void> push(const kavri::sink::Nv12Frame&, std::int64_t) override {
    record_->pushes.push_back(Clock::now());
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

struct Path {
  Runtime runtime{2};
  std::shared_ptr<Record> video = std::make_shared<Record>();
  std::shared_ptr<Record> audio = std::make_shared<Record>();
  std::optional<MediaPipeline> pipeline;
  unsigned short video_port = free_port();
  unsigned short audio_port = free_port();

  Path() {
    pipeline.emplace(MediaPipeline::start(runtime.io().get_executor(), std::make_unique<RecordingVideoSink>(video),
                                          std::make_unique<RecordingAudioSink>(audio)));
    auto activity = std::make_shared<kavri::MediaActivity>();
    asio::co_spawn(runtime.io(),
                   kavri::daemon::video_ingest_task(pipeline->video_tx(), activity, "127.0.0.1:" + std::to_string(video_port)),
                   asio::detached);
    asio::co_spawn(runtime.io(),
                   kavri::daemon::audio_ingest_task(pipeline->audio_tx(), activity, "127.0.0.1:" + std::to_string(audio_port)),
                   asio::detached);
    std::this_thread::sleep_for(50ms);
  }
  // Stops the media thread, after which the records may be read.
  void finish() {
    std::this_thread::sleep_for(300ms);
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

// Sends `rate` video datagrams per second for one second; returns how many
// frames reached the sink.
std::size_t frames_at_rate(int rate) {
  Path path;
  Sender sender;
  const std::vector<std::uint8_t> unit(1200, 0x41);
  const auto start = Clock::now();
  int sent = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    const int due = rate * ms / 1000;
    for (; sent < due; ++sent) sender.send(path.video_port, unit);
    std::this_thread::sleep_until(start + ms * 1ms);
  }
  path.finish();
  return path.video->pushes.size();
}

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

int main() {
  std::printf("Sustained video datagram rate (1200-byte units, one second each):\n");
  int best = 0;
  for (int rate : {1000, 2000, 5000, 10000, 20000, 30000, 40000, 50000, 60000}) {
    const long long overflow_before = udp_receive_buffer_errors();
    const std::size_t got = frames_at_rate(rate);
    const long long overflowed = udp_receive_buffer_errors() - overflow_before;
    std::printf("  %6d/s: %6zu of %6d delivered (%.2f%% lost; socket buffer overflows on this host meanwhile: %lld)\n",
                rate, got, rate, 100.0 * (rate - static_cast<double>(got)) / rate, overflowed);
    if (got == static_cast<std::size_t>(rate)) best = rate;
  }
  std::printf("highest rate without loss: %d datagrams/s\n\n", best);
  std::printf("Send-to-sink latency at a phone's pace (5 s):\n");
  latency_at_phone_pace(5);
  return 0;
}
