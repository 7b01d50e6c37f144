// The real kavri-daemon against hostile or careless peers: worst-case request
// bodies, damaged and unwritable paired-device files, clients that hoard
// connections or guess pairing codes, oversized control requests and outside
// text carrying control characters. Every daemon here runs in the test
// process's private network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>

#include "child_process_runner.h"
#include "daemon_launcher.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_http.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using kavri::net::HttpResponse;
using kavri::net::testing::make_request;
using kavri::net::testing::TestClient;
using testing::DaemonLaunch;
using testing::RunningDaemon;
using testing::start_daemon;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr const char* kDevicesFile = ".config/kavri/paired_devices.json";
// The largest request body the signaling routes take.
constexpr std::size_t kBodyLimit = 64 * 1024;
// Every one of the signaling server's 512 slots, taken from as many client
// addresses as its share for one address (an eighth) asks for.
constexpr int kAddresses = 8;
constexpr int kSlotsPerAddress = 64;
std::string client_address(int index) { return "127.0.0." + std::to_string(2 + index); }

// The sanitizer tree is an unoptimised build that runs many times slower: its
// guards are wider and its worst cases smaller (still many times what the
// quadratic readers managed in the release build's bounds).
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kGuard = 60s;
constexpr auto kPromptly = 10s;
constexpr int kConcurrentBodies = 2;
constexpr int kFileRecords = 5000;
#else
constexpr auto kGuard = 10s;
// What "answers at once" allows a page request behind hostile connections.
constexpr auto kPromptly = 2s;
constexpr int kConcurrentBodies = 4;
constexpr int kFileRecords = 20000;
#endif

std::string record(const std::string& id, const std::string& name) {
  return "\"" + id + "\": {\"device_id\": \"" + id + "\", \"device_name\": \"" + name +
         "\", \"platform\": \"android\", \"public_key_fingerprint\": \"SHA256:X\", \"paired_at\": "
         "\"2026-03-01T12:00:05Z\", \"last_seen\": \"2026-03-01T12:00:05Z\", \"auto_connect\": true, "
         "\"is_browser_mode\": false}";
}

std::string pair_body(const std::string& code, const std::string& id, const std::string& name = "Phone") {
  nlohmann::json body{{"code_or_token", code}, {"device_id", id}, {"device_name", name},
                      {"platform", "android"}, {"fingerprint", "SHA256:PHONE"}};
  return body.dump();
}

std::optional<HttpResponse> post_pair(std::uint16_t port, const std::string& body,
                                      std::chrono::milliseconds limit = kGuard) {
  TestClient client(port, limit);
  return client.request(make_request(http::verb::post, "/pair", body, {{"Content-Type", "application/json"}}));
}

kavri::PairingInfo start_pairing(RunningDaemon& d) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  kavri::PairingInfo offer;
  EXPECT_TRUE(d.client->StartPairing(&ctx, kavri::StartPairingRequest(), &offer).ok());
  return offer;
}

// ------------------------------------------------------------------ reading outside JSON

// Many small nested objects are the worst case of a reader that rescans the
// enclosing object whenever a nested one closes. The bounds are guards
// against such a reader, never measurements.
TEST(HostileInput, WorstCasePairBodiesAreAnsweredWhileThePageKeepsAnswering) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  std::string body = "{";
  for (int i = 0; body.size() < kBodyLimit - 32; ++i) {
    body += '"';
    body += std::to_string(i);
    body += "\":{},";
  }
  body.back() = '}';
  ASSERT_LE(body.size(), kBodyLimit);

  std::atomic<int> answered{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kConcurrentBodies; ++i) {
    posters.emplace_back([&] {
      auto reply = post_pair(d.whip_port, body, kGuard);
      if (reply && reply->result_int() == 422) ++answered;
    });
  }
  // The page answers meanwhile, each time well within the guard.
  for (int i = 0; i < 5; ++i) {
    TestClient client(d.whip_port, kGuard);
    auto page = client.request(make_request(http::verb::get, "/browser"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->result_int(), 200);
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(answered.load(), kConcurrentBodies);
}

TEST(HostileInput, ALargePairedDeviceFileIsReadAndKeptWhole) {
  constexpr int kRecords = kFileRecords;
  std::string file = "{\n";
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) file += ",\n";
    file += record("phone-" + std::to_string(i), "Phone " + std::to_string(i));
  }
  file += "\n}";
  DaemonLaunch launch;
  launch.home_files = {{kDevicesFile, file}};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  const auto offer = start_pairing(d);
  auto paired = post_pair(d.whip_port, pair_body(offer.pairing_token(), "new-phone"));
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->result_int(), 200);
  // Every record read came back out with the new one.
  const auto written = kavri::testing::read_file(d.home->path() / kDevicesFile).value_or("");
  std::size_t records = 0;
  for (auto at = written.find("\"device_id\""); at != std::string::npos; at = written.find("\"device_id\"", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, kRecords + 1u);
}

// ------------------------------------------------------------------ the paired-device file

std::vector<fs::path> set_aside_files(const fs::path& home) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(home / ".config/kavri")) {
    if (entry.path().filename().string().starts_with("paired_devices.json.unreadable-")) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(HostileInput, ADamagedPairedDeviceFileIsKeptAsideWithAWarning) {
  // Three good records and one lacking a key: the whole file is unreadable.
  const std::string damaged = "{\n" + record("a", "A") + ",\n" + record("b", "B") + ",\n" + record("c", "C") +
                              ",\n\"d\": {\"device_id\": \"d\"}\n}";
  fs::path home;
  std::vector<fs::path> kept;
  auto home_dir = std::make_unique<kavri::testing::TempDir>();
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    kavri::testing::write_file(home_dir->path() / kDevicesFile, damaged);
    DaemonLaunch launch;
    launch.env = {{"HOME", home_dir->path().string()}};
    auto d = start_daemon(launch);
    ASSERT_TRUE(d.client);
    EXPECT_TRUE(d.process->wait_for_stdout("WARN kavri_net::pairing: Paired-device file " +
                                               (home_dir->path() / kDevicesFile).string() + " could not be read (",
                                           5s))
        << d.process->stdout_text();
    EXPECT_THAT(d.process->stdout_text(), HasSubstr("\"d\" is not a valid paired device"));
    // No phones are listed until the file is mended.
    grpc::ClientContext ctx;
    kavri::PairedDevicesList list;
    ASSERT_TRUE(d.client->ListPairedDevices(&ctx, kavri::ListPairedDevicesRequest(), &list).ok());
    EXPECT_EQ(list.devices_size(), 0);

    const auto offer = start_pairing(d);
    auto paired = post_pair(d.whip_port, pair_body(offer.pairing_token(), "new-phone"));
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->result_int(), 200);
    EXPECT_TRUE(d.process->wait_for_stdout("WARN kavri_net::pairing: Unreadable paired-device file kept as ", 5s));
    kept = set_aside_files(home_dir->path());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kavri::testing::read_file(kept.back()), damaged);
    const auto now = kavri::testing::read_file(home_dir->path() / kDevicesFile).value_or("");
    EXPECT_THAT(now, HasSubstr("\"new-phone\""));
    EXPECT_THAT(now, Not(HasSubstr("\"a\"")));
  }
  // The newest three are kept.
  EXPECT_EQ(kept.size(), 3u);
}

TEST(HostileInput, AFailedSaveIsAWarningAndStaleTemporaryFilesAreRemoved) {
  // A directory where the file belongs cannot be replaced (not even by root);
  // a crashed writer's temporary file is cleared at start-up.
  auto home = std::make_unique<kavri::testing::TempDir>();
  fs::create_directories(home->path() / kDevicesFile / "in-the-way");
  const auto stale = home->path() / ".config/kavri/paired_devices.json.0b6e3c1a-2f4d-4e8a-9c7b-5d1e2f3a4b5c.tmp";
  kavri::testing::write_file(stale, "{");
  const auto other = home->path() / ".config/kavri/notes.tmp";
  kavri::testing::write_file(other, "mine");
  DaemonLaunch launch;
  launch.env = {{"HOME", home->path().string()}};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other)) << "only the writer's own temporary files are removed";

  for (const char* id : {"phone-1", "phone-2"}) {
    const auto offer = start_pairing(d);
    auto paired = post_pair(d.whip_port, pair_body(offer.pairing_token(), id));
    ASSERT_TRUE(paired.has_value());
    // The reply stays as it was: the phone is paired for this run.
    EXPECT_EQ(paired->result_int(), 200);
    EXPECT_EQ(paired->body(), R"({"success":true,"message":"Device paired successfully"})");
  }
  const std::string warning = "WARN kavri_net::pairing: Paired devices not saved, phones paired since the last save "
                              "are lost when the daemon stops: cannot replace " +
                              (home->path() / kDevicesFile).string() + ": Is a directory";
  ASSERT_TRUE(kavri::testing::wait_until([&] {
    const auto out = d.process->stdout_text();
    const auto first = out.find(warning);
    return first != std::string::npos && out.find(warning, first + 1) != std::string::npos;
  }, 5s)) << d.process->stdout_text();
  grpc::ClientContext ctx;
  kavri::PairedDevicesList list;
  ASSERT_TRUE(d.client->ListPairedDevices(&ctx, kavri::ListPairedDevicesRequest(), &list).ok());
  EXPECT_EQ(list.devices_size(), 2);
  // Nothing was left behind by the failed writes.
  for (const auto& entry : fs::directory_iterator(home->path() / ".config/kavri")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp") && entry.path() != other) << entry.path();
  }
}

// ------------------------------------------------------------------ connection slots

// A blocking connection to the daemon's signaling port from a chosen loopback
// source address (all of 127.0.0.0/8 is this host).
class SourcedConnection {
 public:
  // `receive_buffer`, when not 0, is set before connecting.
  SourcedConnection(boost::asio::io_context& context, const std::string& source, std::uint16_t port,
                    int receive_buffer = 0)
      : socket_(context) {
    namespace ip = boost::asio::ip;
    socket_.open(ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.bind({ip::make_address(source), 0});
    socket_.connect({ip::make_address("127.0.0.1"), port});
  }
  // False when the daemon closed or reset the connection.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // True when something (bytes, or the end) can be read within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(limit.count())) == 1;
  }
  // The next reply on a connection that has not read anything yet.
  std::optional<HttpResponse> read_response() {
    HttpResponse response;
    boost::system::error_code ec;
    http::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response;
  }
  std::optional<HttpResponse> request(kavri::net::HttpRequest request) {
    request.set(http::field::host, "127.0.0.1");
    request.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, request, ec);
    if (ec) return std::nullopt;
    HttpResponse response;
    http::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response;
  }
  // One GET /browser answered on this connection, which then stays open.
  bool fetch_page() {
    auto page = request(make_request(http::verb::get, "/browser"));
    return page && page->result_int() == 200;
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// How many descriptors a process holds.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// How many signaling connections the daemon has taken in and holds.
std::size_t signaling_connections(const RunningDaemon& d) {
  return kavri::net::testing::connections_held_on(d.process->pid(), d.whip_port);
}

bool page_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  TestClient client(port, limit);
  auto page = client.request(make_request(http::verb::get, "/browser"));
  return page && page->result_int() == 200;
}

// Every slot held by idle keep-alive connections (from eight addresses, each
// within its own cap): a newcomer is admitted by closing the longest idle.
TEST(HostileInput, IdleKeepAliveConnectionsGiveWayToANewClient) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> held;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kSlotsPerAddress; ++i) {
      held.push_back(std::make_unique<SourcedConnection>(context, client_address(address), d.whip_port));
      ASSERT_TRUE(held.back()->fetch_page());
    }
  }
  // The idle time-out is a minute; the guard is far below it.
  EXPECT_TRUE(page_answers(d.whip_port, 10s));
  EXPECT_TRUE(page_answers(d.whip_port, 10s));
}

// One address opening more silent connections than there are slots holds at
// most its own share; another address is served at once (the silent ones
// would hold their slots for the ten-second header time-out).
TEST(HostileInput, OneAddressCannotStarveAnotherOfConnections) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> silent;
  for (int i = 0; i < 600; ++i) {
    silent.push_back(std::make_unique<SourcedConnection>(context, "127.0.0.2", d.whip_port));
  }
  EXPECT_TRUE(page_answers(d.whip_port, 5s));
  // The greedy address itself is still served once its own share frees up:
  // its next connection waits, unread, behind its silent ones.
  silent.resize(100);
  SourcedConnection late(context, "127.0.0.2", d.whip_port);
  silent.clear();
  EXPECT_TRUE(late.fetch_page());
}

// Silent connections from eight addresses, each within its own cap, hold
// every slot: another address is still answered at once, the connection
// silent the longest giving way each time (they would hold their slots for
// the ten-second header time-out).
TEST(HostileInput, SilentConnectionsGiveWayToANewClient) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> silent;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kSlotsPerAddress; ++i) {
      silent.push_back(std::make_unique<SourcedConnection>(context, client_address(address), d.whip_port));
    }
  }
  // All taken in before the newcomer comes.
  ASSERT_TRUE(kavri::testing::wait_until([&] { return signaling_connections(d) >= 512; }, kGuard));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(page_answers(d.whip_port, kPromptly)) << i;
}

// ------------------------------------------------------------------ open files

// Lets this process hold `wanted` descriptors: its soft open-file limit
// raised to the hard one, and both raised where that is lower (as root).
bool allow_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = std::max(limit.rlim_max, wanted);
  limit.rlim_max = limit.rlim_cur;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// "soft hard" from the "Max open files" line of /proc/<pid>/limits.
std::string open_file_limits(pid_t pid) {
  std::istringstream limits(kavri::testing::read_file("/proc/" + std::to_string(pid) + "/limits").value_or(""));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return {};
}

TEST(HostileInput, TheOpenFileLimitIsRaisedToTheHardLimit) {
  DaemonLaunch launch;
  launch.open_files = {1024, 4096};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  EXPECT_EQ(open_file_limits(d.process->pid()), "4096 4096");
}

// With 1,024 descriptors, which it cannot raise, the daemon keeps enough of
// them free while two addresses open 4,000 connections that never send a
// byte: a third address is answered at once, a new control connection is
// served, and the daemon never runs out.
TEST(HostileInput, HoardedConnectionsLeaveDescriptorsForEveryoneElse) {
  ASSERT_TRUE(allow_open_files(4096 + 512)) << "this test needs more than 4,096 descriptors";
  DaemonLaunch launch;
  launch.open_files = {1024, 1024};
  auto d = start_daemon(launch);
  ASSERT_TRUE(d.client);
  ASSERT_EQ(open_file_limits(d.process->pid()), "1024 1024");
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> silent;
  for (int i = 0; i < 2000; ++i) {
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
      silent.push_back(std::make_unique<SourcedConnection>(context, source, d.whip_port));
    }
  }
  EXPECT_TRUE(page_answers(d.whip_port, kPromptly));
  const auto status = kavri::testing::run({std::string(KAVRI_PROGRAM_DIR) + "/kavrictl", "-s",
                                           d.endpoint(), "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::StartsWith("Connection State: "));
  EXPECT_LT(open_descriptors(d.process->pid()), 1024u * 3 / 4);
  EXPECT_THAT(d.process->stdout_text(), Not(HasSubstr("Too many open files")));
}

// ------------------------------------------------------------------ slow and hoarding clients

// Resident memory of a process, from /proc.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// One address is served an eighth of the slots at once, well below a
// quarter: its further connections wait, unread, until one of its own ends.
TEST(HostileInput, OneAddressIsServedAnEighthOfTheSlotsAtOnce) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> connections;
  for (int i = 0; i < 2 * kSlotsPerAddress; ++i) {
    connections.push_back(std::make_unique<SourcedConnection>(context, client_address(0), d.whip_port));
    ASSERT_TRUE(connections.back()->send("GET /browser HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The served ones answer (and stay open, idle); the others still wait.
  auto answered = [&] {
    return std::count_if(connections.begin(), connections.end(),
                         [](const auto& connection) { return connection && connection->readable_within(0ms); });
  };
  ASSERT_TRUE(kavri::testing::wait_until([&] { return answered() >= kSlotsPerAddress; }, kGuard));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answered(), kSlotsPerAddress);
  // One of its own ends: one waiting is served in its place.
  auto served = std::find_if(connections.begin(), connections.end(),
                             [](const auto& connection) { return connection->readable_within(0ms); });
  served->reset();
  EXPECT_TRUE(kavri::testing::wait_until([&] { return answered() == kSlotsPerAddress; }, kGuard));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answered(), kSlotsPerAddress);
}

// Slow readers: connections from eight addresses that pipeline requests for
// the page and never read hold every slot. Another address is still
// answered at once, the reply that made no progress the longest giving way,
// and the daemon keeps only a little of what the readers did not take.
TEST(HostileInput, ConnectionsThatDoNotReadTheirRepliesGiveWayAndHoldLittle) {
  ASSERT_TRUE(allow_open_files(4096));
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  std::string pipelined;
  for (int i = 0; i < 1000; ++i) pipelined += "GET /browser HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> readers;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kSlotsPerAddress; ++i) {
      readers.push_back(std::make_unique<SourcedConnection>(context, client_address(address), d.whip_port, 4096));
      ASSERT_TRUE(readers.back()->send(pipelined));
    }
  }
  ASSERT_TRUE(kavri::testing::wait_until([&] { return signaling_connections(d) >= 512; }, kGuard));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(page_answers(d.whip_port, kPromptly)) << i;
  // Each connection holds at most its allowance of unsent replies (16 KiB)
  // and the segment being filled; the 1,000 answers would be 2.3 MB each.
  const std::size_t unsent = kavri::net::testing::unsent_bytes_on(d.whip_port);
  EXPECT_LT(unsent, 512u * 128 * 1024) << unsent;
}

// Slow bodies: connections from eight addresses that send a header and then
// a byte of the body now and then hold every slot. Another address is still
// answered at once (the body whose latest byte came the longest ago giving
// way), and bodies that far below the minimum rate are closed within seconds.
TEST(HostileInput, SlowBodiesGiveWayAndAreClosed) {
  ASSERT_TRUE(allow_open_files(4096));
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  boost::asio::io_context context;
  std::vector<std::unique_ptr<SourcedConnection>> slow;
  for (int address = 0; address < kAddresses; ++address) {
    for (int i = 0; i < kSlotsPerAddress; ++i) {
      slow.push_back(std::make_unique<SourcedConnection>(context, client_address(address), d.whip_port));
      ASSERT_TRUE(slow.back()->send("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 60000\r\n\r\n{"));
    }
  }
  ASSERT_TRUE(kavri::testing::wait_until([&] { return signaling_connections(d) >= 512; }, kGuard));
  for (int i = 0; i < 3; ++i) {
    for (auto& connection : slow) connection->send(" ");
    EXPECT_TRUE(page_answers(d.whip_port, kPromptly)) << i;
  }
  // Well before the body time-out (15 s), all are gone.
  EXPECT_TRUE(kavri::testing::wait_until([&] { return signaling_connections(d) == 0; }, 10s))
      << signaling_connections(d) << " left";
}

// Attackers on `addresses` source addresses, 64 connections each (more than
// the 512 slots from nine addresses on), each a POST /whip/session whose body
// trickles 40 bytes every 30 ms (above the minimum rate) and that connects
// again whenever the daemon closes it. Runs on a thread of its own from
// construction to destruction.
class TricklingCrowd {
 public:
  TricklingCrowd(std::uint16_t port, int addresses) : port_(port), addresses_(addresses) {
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingCrowd() {
    stop_ = true;
    thread_.join();
  }

 private:
  struct Attacker {
    int fd = -1;
    std::string source;
    bool header_sent = false;
  };

  void connect(Attacker& attacker) {
    attacker.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    attacker.header_sent = false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, attacker.source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(attacker.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(attacker.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
      ::close(attacker.fd);
      attacker.fd = -1;
    }
  }

  void run() {
    static const std::string header = "POST /whip/session HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
                                      "Content-Length: 60000\r\n\r\n";
    static const std::string trickle(40, 'a');
    std::vector<Attacker> crowd;
    for (int address = 0; address < addresses_; ++address) {
      for (int i = 0; i < kSlotsPerAddress; ++i) crowd.push_back({-1, client_address(address), false});
    }
    std::vector<pollfd> polled(crowd.size());
    auto tick = std::chrono::steady_clock::now();
    while (!stop_) {
      // A few connects a tick: a thousand at once overflow the listener's
      // queue of half-open connections, and the dropped ones try again only
      // after seconds of back-off, so the crowd would take long to fill the
      // slots.
      int connects = 0;
      for (auto& attacker : crowd) {
        if (attacker.fd < 0 && connects++ < kConnectsPerTick) connect(attacker);
      }
      // A connection the daemon closed (or reset) is readable: connect again.
      for (std::size_t i = 0; i < crowd.size(); ++i) polled[i] = {crowd[i].fd, POLLIN, 0};
      ::poll(polled.data(), polled.size(), 0);
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        Attacker& attacker = crowd[i];
        if (attacker.fd < 0) continue;
        bool gone = polled[i].revents & (POLLIN | POLLHUP | POLLERR);
        if (!gone) {
          const std::string& bytes = attacker.header_sent ? trickle : header;
          const auto sent = ::send(attacker.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent == static_cast<ssize_t>(bytes.size())) {
            attacker.header_sent = true;
          } else if (sent >= 0 || (errno != EAGAIN && errno != ENOTCONN)) {
            gone = true;  // refused, reset, or a part sent: start again
          }
        }
        if (gone) {
          ::close(attacker.fd);
          attacker.fd = -1;
        }
      }
      tick += 30ms;
      std::this_thread::sleep_until(tick);
    }
    for (auto& attacker : crowd) {
      if (attacker.fd >= 0) ::close(attacker.fd);
    }
  }

  static constexpr int kConnectsPerTick = 64;
  const std::uint16_t port_;
  const int addresses_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// While the crowd below holds every slot, a newcomer waits in the listen
// backlog behind the crowd's own reconnections (one admitted as each of the
// crowd's gives way): seconds on a loaded machine. A guard, not a measure.
constexpr auto kCrowdGuard = 3 * kGuard;

// A phone's session from its own address: the header, then a 6 KB offer in
// 1 KB pieces 100 ms apart. The reply's status, or 0 when the connection was
// closed without one.
unsigned phone_session(boost::asio::io_context& context, std::uint16_t port) {
  constexpr std::size_t kPiece = 1024;
  constexpr int kPieces = 6;
  SourcedConnection phone(context, "127.0.0.100", port);
  if (!phone.send("POST /whip/session HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\nContent-Length: " +
                  std::to_string(kPiece * kPieces) + "\r\n\r\n")) {
    return 0;
  }
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!phone.send(std::string(kPiece, 'o'))) return 0;
  }
  if (!phone.readable_within(kCrowdGuard)) return 0;
  auto reply = phone.read_response();
  return reply ? reply->result_int() : 0;
}

// The attack above, from 8 and from 16 addresses: meanwhile, from other
// addresses, a phone's paced session and a page request, in turn for 20 s,
// are each answered (the crowd's connections give way, never the phone's).
TEST(HostileInput, APhoneIsAnsweredWhileACrowdTricklesBodiesIntoEverySlot) {
  ASSERT_TRUE(allow_open_files(8192));
  for (int addresses : {kAddresses, 2 * kAddresses}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    auto d = start_daemon();
    ASSERT_TRUE(d.client);
    TricklingCrowd crowd(d.whip_port, addresses);
    // Every slot taken, but for the few the crowd is connecting again at
    // any one moment.
    ASSERT_TRUE(kavri::testing::wait_until([&] { return signaling_connections(d) >= 500; }, kGuard));
    boost::asio::io_context context;
    int sessions = 0;
    int pages = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(phone_session(context, d.whip_port), 201u) << "session " << sessions;
      ++sessions;
      TestClient client(d.whip_port, kCrowdGuard);
      auto page = client.request(make_request(http::verb::get, "/browser"));
      EXPECT_TRUE(page && page->result_int() == 200) << "page " << pages;
      ++pages;
    }
    EXPECT_GT(sessions, 0);
  }
}

// Bodies are held in memory until whole: 512 connections that stall before
// the last byte of a 1 MiB body are refused at once (413), and as many that
// stall before the last byte of the largest body taken cost well under
// 100 MB.
TEST(HostileInput, StalledBodiesHoldLittleMemory) {
  ASSERT_TRUE(allow_open_files(4096));
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  const std::size_t before = resident_kib(d.process->pid());
  ASSERT_GT(before, 0u);
  const std::size_t descriptors = open_descriptors(d.process->pid());
  boost::asio::io_context context;
  for (std::size_t size : {std::size_t{1024 * 1024}, kBodyLimit}) {
    SCOPED_TRACE(size);
    const std::string header = "POST /whip/session HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
                               "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    const std::string body(size - 1, 'v');
    std::vector<std::unique_ptr<SourcedConnection>> stalled;
    for (int address = 0; address < kAddresses; ++address) {
      for (int i = 0; i < kSlotsPerAddress; ++i) {
        stalled.push_back(std::make_unique<SourcedConnection>(context, client_address(address), d.whip_port));
        stalled.back()->send(header + body);  // may be refused before the body is all sent
      }
    }
    if (size > kBodyLimit) {
      auto refused = stalled.back()->read_response();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->result_int(), 413);
    } else {
      ASSERT_TRUE(kavri::testing::wait_until([&] { return open_descriptors(d.process->pid()) >= descriptors + 512; }, kGuard));
    }
    const std::size_t after = resident_kib(d.process->pid());
    EXPECT_LT(after, before + 100 * 1024) << before << " KiB before, " << after << " KiB after";
  }
  // A body of exactly the limit is taken; one byte more is refused, also
  // on the pairing route.
  TestClient client(d.whip_port, kGuard);
  auto taken = client.request(make_request(http::verb::post, "/whip/session", std::string(kBodyLimit, 'v'),
                                           {{"Content-Type", "application/sdp"}}));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->result_int(), 201);
  auto refused = post_pair(d.whip_port, std::string(kBodyLimit + 1, ' '));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 413);
  EXPECT_THAT(refused->body(), ::testing::StartsWith("Failed to buffer the request body: "));
}

// A request hidden in the body of one whose transfer codings are not exactly
// "chunked" is never served: the first gets 400 and ends the connection, and
// no session is opened.
TEST(HostileInput, ARequestHiddenBehindAnUnusualTransferCodingIsNeverServed) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  const std::string hidden = "POST /whip/session HTTP/1.1\r\nHost: x\r\nContent-Type: application/sdp\r\n"
                             "Content-Length: 5\r\n\r\nv=0\r\n";
  TestClient client(d.whip_port, kGuard);
  auto refused = client.send_raw_and_read_response(
      "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result_int(), 400);
  EXPECT_FALSE(refused->keep_alive());
  EXPECT_TRUE(client.closed_by_peer()) << "the hidden request was answered";
  const auto status = testing::get_status(d);
  EXPECT_NE(status.state(), kavri::StateConnected);
  EXPECT_EQ(status.session_id(), "");
}

// ------------------------------------------------------------------ pairing code guesses

TEST(HostileInput, OneAddressRunsOutOfPairingAttemptsWhileAnotherStillPairs) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  auto offer = start_pairing(d);
  std::string code = offer.six_digit_code();
  std::erase(code, ' ');
  const std::string wrong = code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ";
  boost::asio::io_context context;
  auto attempt = [&](const std::string& source, const std::string& typed, const std::string& id = "guesser") {
    SourcedConnection connection(context, source, d.whip_port);
    return connection.request(
        make_request(http::verb::post, "/pair", pair_body(typed, id), {{"Content-Type", "application/json"}}));
  };

  for (int i = 0; i < 5; ++i) {
    auto refused = attempt("127.0.0.2", wrong);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->result_int(), 401);
    EXPECT_EQ(refused->body(), R"({"success":false,"message":"Invalid pairing token or code"})");
  }
  // Used up: not even the right code is compared now, and more tries change nothing.
  for (int i = 0; i < 20; ++i) {
    auto limited = attempt("127.0.0.2", i == 0 ? code : wrong);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->result_int(), 429);
    EXPECT_EQ(limited->body(),
              R"({"success":false,"message":"Too many failed pairing attempts; start a new pairing session"})");
    EXPECT_EQ(limited->at(http::field::content_type), "application/json");
  }
  // The phone on another address still pairs with the open offer.
  auto paired = attempt("127.0.0.3", code, "the-phone");
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->result_int(), 200);

  // A new offer gives the first address its attempts back.
  offer = start_pairing(d);
  code = offer.six_digit_code();
  std::erase(code, ' ');
  auto again = attempt("127.0.0.2", code, "second-phone");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->result_int(), 200);

  // Failures are logged with the address, at most ten lines a minute.
  const auto out = d.process->stdout_text();
  EXPECT_THAT(out, HasSubstr("INFO kavri_net::pairing: Pairing attempt from 127.0.0.2 failed: wrong code or token\n"));
  std::size_t lines = 0;
  for (auto at = out.find("Pairing attempt from"); at != std::string::npos; at = out.find("Pairing attempt from", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u);
}

// ------------------------------------------------------------------ cancelled pairing

TEST(HostileInput, ACancelledOfferNoLongerPairsInEitherState) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  auto cancel = [&] {
    grpc::ClientContext ctx;
    kavri::CommandResponse reply;
    EXPECT_TRUE(d.client->CancelPairing(&ctx, kavri::CancelPairingRequest(), &reply).ok());
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.message(), "Pairing cancelled");
  };
  auto state = [&] { return testing::get_status(d); };
  // Cancelled while the state shows pairing, then while it shows a session.
  for (bool session_first : {false, true}) {
    SCOPED_TRACE(session_first);
    const auto offer = start_pairing(d);
    if (session_first) {
      TestClient client(d.whip_port);
      auto created = client.request(
          make_request(http::verb::post, "/whip/session", "v=0\r\n", {{"Content-Type", "application/sdp"}}));
      ASSERT_TRUE(created.has_value());
      ASSERT_EQ(created->result_int(), 201);
      ASSERT_EQ(state().state(), kavri::StateConnected);
    }
    cancel();
    EXPECT_EQ(state().state(), session_first ? kavri::StateConnected : kavri::StateDisconnected);
    for (const std::string& typed : {offer.six_digit_code(), offer.pairing_token()}) {
      auto refused = post_pair(d.whip_port, pair_body(typed, "late-phone"));
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->result_int(), 401);
      EXPECT_EQ(refused->body(), R"({"success":false,"message":"No active pairing session"})");
    }
  }
}

// ------------------------------------------------------------------ control requests

TEST(HostileInput, OversizedControlRequestsAreRefusedAndMemoryStaysBounded) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  // A subscriber that never reads, through every request below.
  grpc::ClientContext stream_ctx;
  auto reader = d.client->StreamStatus(&stream_ctx, kavri::StreamStatusRequest());
  const std::size_t before = resident_kib(d.process->pid());
  ASSERT_GT(before, 0u);

  const std::string huge(1024 * 1024, 'q');
  auto call = [&](auto method, const auto& request) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    kavri::CommandResponse reply;
    return ((*d.client).*method)(&ctx, request, &reply);
  };
  using Stub = kavri::KavriDaemonService::Stub;
  kavri::SetAudioRequest audio;
  audio.set_channels(1);
  audio.set_quality(huge);
  kavri::SetCameraRequest camera;
  camera.set_facing(huge);
  camera.set_lens(huge);
  kavri::UpdateSettingsRequest settings;
  settings.mutable_settings()->set_device_name_broadcast(huge);
  for (const grpc::Status& status : {call(&Stub::SetAudio, audio), call(&Stub::SetCamera, camera),
                                     call(&Stub::UpdateSettings, settings)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  }

  // The largest accepted texts, many times over: every snapshot stays small,
  // so the ring and the idle subscriber hold little.
  const std::string large(20 * 1024, 'l');
  audio.set_quality(large);
  camera.set_facing(large);
  camera.set_lens(large);
  settings.mutable_settings()->set_device_name_broadcast(large);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(call(&Stub::SetAudio, audio).ok());
    ASSERT_TRUE(call(&Stub::SetCamera, camera).ok());
    ASSERT_TRUE(call(&Stub::UpdateSettings, settings).ok());
  }
  const std::size_t after = resident_kib(d.process->pid());
  EXPECT_LT(after, before + 100 * 1024) << before << " KiB before, " << after << " KiB after";

  // A status reply still fits any client's default limit.
  EXPECT_EQ(testing::get_status(d).audio().quality(), large);
  stream_ctx.TryCancel();
}

// ------------------------------------------------------------------ outside text in logs and terminals

TEST(HostileInput, OutsideTextIsEscapedInLogLinesAndInKavrictlOutput) {
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  const std::string forged = "Evil\n2026-01-01T00:00:00.000000Z  INFO kavri_daemon: forged\x1b[2J\xC2\x9B";
  const auto offer = start_pairing(d);
  auto paired = post_pair(d.whip_port, pair_body(offer.pairing_token(), "id\r\x07", forged));
  ASSERT_TRUE(paired.has_value());
  ASSERT_EQ(paired->result_int(), 200);
  const std::string escaped =
      "Evil\\n2026-01-01T00:00:00.000000Z  INFO kavri_daemon: forged\\x1b[2J\\u{9b}";
  EXPECT_TRUE(d.process->wait_for_stdout(
      "INFO kavri_net::pairing: Device paired successfully: " + escaped + " (id\\r\\x07)\n", 5s))
      << d.process->stdout_text();

  // An echoed header value is cut short.
  TestClient client(d.whip_port);
  auto created = client.request(make_request(http::verb::post, "/whip/session", "v=0\r\n",
                                             {{"Content-Type", "text/" + std::string(60 * 1024, 'x')}}));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->result_int(), 201);
  EXPECT_TRUE(d.process->wait_for_stdout("more bytes)\n", 5s));
  const auto out = d.process->stdout_text();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_THAT(out, Not(HasSubstr("\nforged")));
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1024u);

  // The controller prints the same escapes, never the raw characters.
  const auto ctl = kavri::testing::run({std::string(KAVRI_PROGRAM_DIR) + "/kavrictl", "-s", d.endpoint(),
                                        "list-devices"});
  EXPECT_EQ(ctl.status, 0) << ctl.err;
  EXPECT_THAT(ctl.out, HasSubstr(" - " + escaped + " [id\\r\\x07]: Paired: "));
  EXPECT_EQ(ctl.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(ctl.out.find('\r'), std::string::npos);
}

// ------------------------------------------------------------------ ingest ports taken

TEST(HostileInput, TakenIngestPortsAreNamedInWarnings) {
  // The private network of this test process: nothing else holds the ports.
  boost::asio::io_context context;
  namespace ip = boost::asio::ip;
  ip::udp::socket video(context, ip::udp::endpoint(ip::address_v4::any(), 8445));
  ip::udp::socket audio(context, ip::udp::endpoint(ip::address_v4::any(), 8444));
  auto d = start_daemon();
  ASSERT_TRUE(d.client);
  for (const char* line : {"WARN kavri_daemon: Video ingest stopped: failed to bind UDP 0.0.0.0:8445: Address already in use\n",
                           "WARN kavri_daemon: Audio ingest stopped: failed to bind UDP 0.0.0.0:8444: Address already in use\n"}) {
    EXPECT_TRUE(d.process->wait_for_stdout(line, 5s)) << d.process->stdout_text();
  }
}

}  // namespace
}  // namespace kavri::daemon
