#include "http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <algorithm>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log_capture.h"
#include "test_http.h"
#include "wait_until.h"

namespace kavri::net {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::make_request;
using testing::TestClient;

constexpr std::size_t kLargeReply = 1024 * 1024;

Router echo_server_router() {
  Router router;
  router.add(http::verb::get, "/hello", [](const HttpRequest&, const PathParams&) {
    return make_response(http::status::ok, "hello");
  });
  router.add(http::verb::post, "/echo", [](const HttpRequest& request, const PathParams&) {
    return make_response(http::status::ok, std::to_string(request.body().size()));
  });
  router.add(http::verb::get, "/large", [](const HttpRequest&, const PathParams&) {
    return make_response(http::status::ok, std::string(kLargeReply, 'L'));
  });
  router.add(http::verb::get, "/throws", [](const HttpRequest&, const PathParams&) -> HttpResponse {
    throw std::runtime_error("the handler broke");
  });
  return router;
}

HttpLimits short_limits() {
  HttpLimits limits;
  // Short enough to keep the stall cases quick, long enough that a loaded
  // machine still sends a 1 MiB body in time.
  limits.header_timeout = 1s;
  limits.body_timeout = 3s;
  limits.idle_timeout = 1s;
  limits.body_limit = 1024 * 1024;
  return limits;
}

// The cross-origin headers every reply carries, also those the server writes
// itself without a route, so that a page on another origin can read why its
// request was refused.
void expect_server_reply_cross_origin_headers(const HttpResponse& reply) {
  EXPECT_EQ(std::string(reply[http::field::access_control_allow_origin]), "*");
  EXPECT_EQ(std::string(reply[http::field::access_control_expose_headers]), "*");
  EXPECT_EQ(std::string(reply[http::field::vary]),
            "origin, access-control-request-method, access-control-request-headers");
}

class HttpServerTest : public ::testing::Test {
 protected:
  testing::TestServer server{[](auto) { return echo_server_router(); }, short_limits()};

  // A request on a fresh connection is answered promptly.
  void expect_serving() {
    TestClient client(server.port(), 5s);
    auto reply = client.request(make_request(http::verb::get, "/hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");
  }
};

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto reply = client.request(make_request(http::verb::post, "/echo", std::string(1000 * i, 'x')));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), std::to_string(1000 * i));
    EXPECT_TRUE(reply->keep_alive());
  }
  // Two pipelined requests in one write.
  ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.read_response()->body(), "hello");
  EXPECT_EQ(client.read_response()->body(), "hello");
}

TEST_F(HttpServerTest, ConnectionCloseAndHttp10AreHonoured) {
  TestClient client(server.port());
  ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.0\r\n\r\n"));
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hello");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, BodyOverTheLimitGets413WithTheFixedPrefix) {
  // Announced by Content-Length: refused before any body byte is read.
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"));
    auto reply = client.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413);
    EXPECT_THAT(reply->body(), StartsWith("Failed to buffer the request body: "));
    EXPECT_GT(reply->body().size(), std::string("Failed to buffer the request body: ").size());
    EXPECT_FALSE(reply->keep_alive());
    expect_server_reply_cross_origin_headers(*reply);
  }
  // Chunked: refused once the chunks pass the limit; the sender sees the reply.
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    for (int i = 0; i < 17 && client.send_raw(chunk); ++i) {
    }
    auto reply = client.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 413);
    EXPECT_THAT(reply->body(), StartsWith("Failed to buffer the request body: "));
    expect_server_reply_cross_origin_headers(*reply);
  }
  // Exactly the limit is accepted.
  {
    TestClient client(server.port());
    auto reply = client.request(make_request(http::verb::post, "/echo", std::string(1024 * 1024, 'b')));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "1048576");
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  TestClient client(server.port());
  ASSERT_TRUE(client.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(client.send_raw("abc"));
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "3");
}

TEST_F(HttpServerTest, MalformedRequestsAndHugeHeadersAreRefusedWhileOthersAreServed) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"garbage request line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 TLS hello\r\n\r\n", 400},
      {"no version", "GET /hello\r\n\r\n", 400},
      {"bad header", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"header of 1 MiB", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(1024 * 1024, 'h') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    auto reply = client.send_raw_and_read_response(c.bytes);  // the server may stop reading early
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    EXPECT_EQ(reply->body(), "");
    expect_server_reply_cross_origin_headers(*reply);
    EXPECT_TRUE(client.closed_by_peer());
    expect_serving();
  }
}

// A handler that throws is a 500 that ends the connection, with the
// cross-origin headers of every other reply; the server serves on.
TEST_F(HttpServerTest, AHandlerThatThrowsIsAnswered500WithTheCrossOriginHeaders) {
  kavri::testing::LogCapture capture("kavri_net::http");
  TestClient client(server.port());
  auto reply = client.request(make_request(http::verb::get, "/throws"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 500);
  EXPECT_FALSE(reply->keep_alive());
  expect_server_reply_cross_origin_headers(*reply);
  EXPECT_TRUE(client.closed_by_peer());
  expect_serving();
}

TEST_F(HttpServerTest, StalledClientsAreClosedAfterTheirTimeoutWithoutHoldingUpOthers) {
  TestClient stalls_after_headers(server.port());
  ASSERT_TRUE(stalls_after_headers.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  TestClient stalls_in_headers(server.port());
  ASSERT_TRUE(stalls_in_headers.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  TestClient silent(server.port());
  TestClient idle(server.port());
  ASSERT_TRUE(idle.request(make_request(http::verb::get, "/hello")));

  expect_serving();  // all four hold their connections now

  for (auto* client : {&stalls_after_headers, &stalls_in_headers, &silent, &idle}) {
    EXPECT_TRUE(client->closed_by_peer());  // within the 10 s receive time-out
  }
  expect_serving();
}

// Two slots, no minimum body rate (the holders below send their bodies
// slowly).
HttpLimits two_slots() {
  HttpLimits limits;
  limits.max_connections = 2;
  limits.body_min_rate = 0;
  return limits;
}

// With two slots, both held by request bodies still arriving, a third
// connection is served once one body reader gives way: the cap holds (that
// one is closed without a reply), and the other keeps its slot and is
// answered. (Which one gives way, the one whose latest bytes came the
// longest ago, is the server's view; the order is checked on one loop
// below.) Each holder sends a whole request and the header and start of the
// body of the next in one write and waits for the first answer: then it
// holds its slot, reading the body, before the third connects.
void expect_a_stalled_body_to_give_way(std::uint16_t port) {
  TestClient first(port, 2s);
  TestClient second(port, 2s);
  for (TestClient* holder : {&first, &second}) {
    ASSERT_TRUE(holder->send_raw(
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    auto answered = holder->read_response();
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->body(), "hello");
  }

  TestClient third(port, 5s);
  auto reply = third.request(make_request(http::verb::get, "/hello"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hello");
  const bool first_closed = first.closed_by_peer();
  TestClient& survivor = first_closed ? second : first;
  if (!first_closed) {
    EXPECT_TRUE(second.closed_by_peer());
  }
  survivor.set_receive_timeout(10s);
  ASSERT_TRUE(survivor.send_raw("defghij"));
  auto rest = survivor.read_response();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->body(), "10");
}

TEST(HttpServerCapTest, AnIdleKeepAliveConnectionGivesWayWhenEverySlotIsTaken) {
  HttpLimits limits;
  limits.max_connections = 2;
  testing::TestServer server{[](auto) { return echo_server_router(); }, limits};
  TestClient first(server.port(), 2s);
  ASSERT_TRUE(first.request(make_request(http::verb::get, "/hello")));
  TestClient second(server.port(), 2s);
  ASSERT_TRUE(second.request(make_request(http::verb::get, "/hello")));

  TestClient third(server.port());
  auto reply = third.request(make_request(http::verb::get, "/hello"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hello");
  // Which of the two had been idle longer is the server's view (it marks a
  // connection idle once its reply is out): one of them gave way, the other
  // keeps its connection.
  const bool first_closed = first.closed_by_peer();
  TestClient& survivor = first_closed ? second : first;
  if (!first_closed) {
    EXPECT_TRUE(second.closed_by_peer());
  }
  survivor.set_receive_timeout(10s);
  auto again = survivor.request(make_request(http::verb::get, "/hello"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "hello");
}

// One address past its own cap: its next connections wait, in turn, up to
// the waiting room's size; the one after them is closed at once.
TEST(HttpServerCapTest, PastTheWaitingRoomANewConnectionIsClosedAtOnce) {
  HttpLimits limits;
  limits.max_connections = 4;
  limits.max_connections_per_address = 1;
  limits.max_waiting_connections = 2;
  // One loop, so that connections are accepted in the order they connect
  // (loops accepting side by side may take them in any order).
  testing::TestServer server{[](auto) { return echo_server_router(); }, limits, 1};
  auto served = std::make_unique<TestClient>(server.port());
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<TestClient>(server.port()));
    ASSERT_TRUE(waiting.back()->send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  TestClient refused(server.port());
  refused.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.closed_by_peer());

  ASSERT_TRUE(served->request(make_request(http::verb::get, "/hello")));
  served.reset();
  for (auto& client : waiting) {
    auto reply = client->read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");
    client.reset();  // lets the next one in
  }
}

// This process's open-file soft limit, lowered so that no descriptor can be
// made (the lowest free number is the limit) and restored at the end.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    exhaust();
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  void exhaust() {
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    set(static_cast<rlim_t>(lowest_free));
  }
  // A few descriptors may be made again.
  void free_some() { set(current_.rlim_cur + 16); }

 private:
  void set(rlim_t soft) {
    current_ = saved_;
    current_.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &current_), 0);
  }
  rlimit saved_{};
  rlimit current_{};
};

// A raw client socket, made while descriptors are to be had, that asks for
// /hello once connected.
class RawClient {
 public:
  explicit RawClient(boost::asio::io_context& context) : socket_(context) { socket_.open(boost::asio::ip::tcp::v4()); }
  void connect(std::uint16_t port) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(socket_.native_handle(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // The start of the reply, waited for up to 10 s.
  std::string reply() {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) return {};
    char bytes[64] = {};
    return ::recv(socket_.native_handle(), bytes, sizeof bytes - 1, 0) > 0 ? bytes : "";
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Connections made while no descriptor is free stay in the backlog, the
// accept retried meanwhile: one warning for the whole episode, also when a
// descriptor frees up in between (one connection is taken, and the next
// attempt fails again). Once descriptors are back, all are served.
TEST(HttpServerAcceptTest, RunningOutOfDescriptorsIsOneWarningAnEpisodeAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's type check, made as a log line is written,
  // needs descriptors of its own: with none free it reports a fault that is
  // not there.
  GTEST_SKIP() << "runs in the release and ThreadSanitizer trees";
#endif
  // Before the server's threads start, which then see the capture's sink.
  kavri::testing::LogCapture capture("kavri_net::http");
  testing::TestServer server{[](auto) { return echo_server_router(); }};
  const std::string warning = "warning|Cannot accept connections: Too many open files; new ones wait until "
                              "descriptors free up";
  auto warnings = [&] { return std::ranges::count(capture.lines(), warning); };
  boost::asio::io_context context;
  RawClient first(context);
  RawClient second(context);
  {
    NoFreeDescriptors exhausted;
    first.connect(server.port());
    ASSERT_TRUE(kavri::testing::wait_until([&] { return warnings() > 0; }, 10s));
    exhausted.free_some();  // lets the first in
    EXPECT_THAT(first.reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
    exhausted.exhaust();
    second.connect(server.port());
    std::this_thread::sleep_for(300ms);  // several retries, 50 ms apart
    EXPECT_EQ(warnings(), 1);
  }
  EXPECT_THAT(second.reply(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(warnings(), 1);
}

// What goes out on the wire is what Beast's own serializer makes of the
// router's reply: start line, fields in their order, body (none for HEAD).
TEST(HttpServerWireTest, RepliesAreTheSerializersBytesOfTheRoutersReply) {
  testing::TestServer server{[](auto) { return echo_server_router(); }};
  const Router router = echo_server_router();
  struct Case {
    std::string name;
    HttpRequest request;
  };
  std::vector<Case> cases = {
      {"GET", make_request(http::verb::get, "/hello")},
      {"HEAD", make_request(http::verb::head, "/hello")},
      {"POST with a body", make_request(http::verb::post, "/echo", "abcdef", {{"Content-Type", "text/plain"}})},
      {"unknown path", make_request(http::verb::get, "/nowhere")},
      {"wrong method", make_request(http::verb::delete_, "/hello")},
      {"preflight", make_request(http::verb::options, "/echo", {}, {{"Origin", "http://example.test"}})},
  };
  HttpRequest http10 = make_request(http::verb::get, "/hello");
  http10.version(10);
  cases.push_back({"HTTP/1.0", std::move(http10)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.version() == 11) c.request.keep_alive(false);  // the reply ends the connection: read to its end
    c.request.set(http::field::host, "127.0.0.1");
    c.request.prepare_payload();
    HttpResponse expected = router.handle(c.request, "127.0.0.1");
    expected.keep_alive(false);
    std::ostringstream expected_bytes;
    expected_bytes << expected;
    std::ostringstream request_bytes;
    request_bytes << c.request;

    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::asio::write(socket, boost::asio::buffer(request_bytes.str()));
    std::string received;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(received, expected_bytes.str());
  }
}

TEST(HttpServerLoopsTest, NoSecondListenerJoinsThePortEvenWithPortSharingAsked) {
  testing::TestServer server{[](auto) { return echo_server_router(); }};
  boost::asio::io_context context;
  const boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"), server.port()};
  auto second = bind_http_listener(context.get_executor(), endpoint);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), ::testing::HasSubstr("Address already in use"));

  boost::asio::ip::tcp::acceptor sharing(context, endpoint.protocol());
  const int on = 1;
  ASSERT_EQ(::setsockopt(sharing.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  boost::system::error_code ec;
  sharing.bind(endpoint, ec);
  EXPECT_EQ(ec, boost::asio::error::address_in_use);

  // Each of several connections (spread over the loops) is served.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
    auto reply = clients.back()->request(make_request(http::verb::get, "/hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");
  }
}

TEST(HttpServerLoopsTest, TheConnectionCapIsATotalOverAllLoops) {
  testing::TestServer server{[](auto) { return echo_server_router(); }, two_slots()};
  expect_a_stalled_body_to_give_way(server.port());
}

// With both slots held by one address, one connection gives way to a third:
// a lingering one first (answered, its connection ending); then an idle one;
// then, of those still without a whole header and those whose reply the
// client does not take, the one that has waited the longest; a body reader
// last, the slowest first. The other keeps its slot and is answered. One
// event loop serves them, and each is connected and set to its state before
// the next connects, so the first has waited the longer.
TEST(HttpServerLoopsTest, WhenEverySlotIsTakenIdleThenSilentOrStalledThenBodyReadersGiveWay) {
  enum class Hold { silent, part_of_a_header, idle, stalled_reply, body, fast_body, lingering };
  struct Case {
    std::string name;
    Hold first;
    Hold second;
    bool first_gives_way;
  };
  const std::vector<Case> cases = {
      {"the longer silent one", Hold::silent, Hold::silent, true},
      {"part of a header counts as none", Hold::part_of_a_header, Hold::silent, true},
      {"an idle one before a silent one", Hold::silent, Hold::idle, false},
      {"a stalled reply counts as silent", Hold::stalled_reply, Hold::silent, true},
      {"a silent one before a newer stalled reply", Hold::silent, Hold::stalled_reply, true},
      {"an idle one before a stalled reply", Hold::stalled_reply, Hold::idle, false},
      {"a silent one before an older body", Hold::body, Hold::silent, false},
      {"a stalled reply before an older body", Hold::body, Hold::stalled_reply, false},
      {"a lingering one before an older idle one", Hold::idle, Hold::lingering, false},
      {"a lingering one before an older silent one", Hold::silent, Hold::lingering, false},
      {"the slower body, not the one whose latest bytes came first", Hold::fast_body, Hold::body, false},
  };
  HttpLimits limits = two_slots();
  limits.write_timeout = 60s;  // the stalled reply waits for the newcomer, not for its time-out
  // The requests a stalled reply's client sends, far more answers than the
  // kernel holds for a client whose small receive buffer is full.
  std::string pipelined;
  for (int i = 0; i < 3000; ++i) pipelined += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer server{[](auto) { return echo_server_router(); }, limits, 1};
    auto connect = [&](Hold how) {
      return std::make_unique<TestClient>(server.port(), 10s, how == Hold::stalled_reply ? 4096 : 0);
    };
    auto hold = [&](TestClient& client, Hold how) {
      if (how == Hold::part_of_a_header) {
        ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
      } else if (how == Hold::idle) {
        ASSERT_TRUE(client.request(make_request(http::verb::get, "/hello")));
      } else if (how == Hold::body) {
        ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Length: 10\r\n\r\nabc"));
        ASSERT_TRUE(client.read_response());
      } else if (how == Hold::fast_body) {
        // Half of a 60 kB body at once: fast, though its latest bytes come
        // before the other's.
        ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Length: 60000\r\n\r\n" + std::string(30000, 'f')));
        ASSERT_TRUE(client.read_response());
      } else if (how == Hold::lingering) {
        // Answered, and the server reads on (for at most 2 s) before it
        // closes: the reply ended the connection.
        ASSERT_TRUE(client.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(client.read_response());
      } else if (how == Hold::stalled_reply) {
        ASSERT_TRUE(client.send_raw(pipelined));
        // Stalled once the server holds answers it cannot send.
        ASSERT_TRUE(kavri::testing::wait_until([&] { return testing::unsent_bytes_on(server.port()) > 0; }, 10s));
      }
    };
    auto first = connect(c.first);
    hold(*first, c.first);
    std::this_thread::sleep_for(20ms);  // the clock's steps are finer, but not every platform's
    auto second = connect(c.second);
    hold(*second, c.second);

    TestClient third(server.port(), 5s);
    auto reply = third.request(make_request(http::verb::get, "/hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "hello");

    TestClient& closed = c.first_gives_way ? *first : *second;
    const Hold closed_how = c.first_gives_way ? c.first : c.second;
    if (closed_how == Hold::stalled_reply) {
      // Reset: what it had not read of its answers is gone.
      std::string bytes;
      for (std::string got = closed.read_some(1 << 20); !got.empty(); got = closed.read_some(1 << 20)) bytes += got;
      EXPECT_LT(bytes.size(), 100'000u);
    } else {
      EXPECT_TRUE(closed.closed_by_peer());
    }
    TestClient& kept = c.first_gives_way ? *second : *first;
    const Hold kept_how = c.first_gives_way ? c.second : c.first;
    if (kept_how == Hold::stalled_reply) {
      // Still served: its answers keep coming as it reads them.
      std::size_t answers = 0;
      std::string bytes;
      while (answers < 3000) {
        const std::string got = kept.read_some(1 << 16);
        ASSERT_FALSE(got.empty()) << answers;
        bytes += got;
        for (auto at = bytes.find("hello"); at != std::string::npos; at = bytes.find("hello")) {
          ++answers;
          bytes.erase(0, at + 5);
        }
      }
      continue;
    }
    const std::string rest = kept_how == Hold::part_of_a_header ? "\r\n\r\n"
                             : kept_how == Hold::body           ? "defghij"
                             : kept_how == Hold::fast_body      ? std::string(30000, 'g')
                                                                : "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(kept.send_raw(rest));
    auto answered = kept.read_response();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body(), kept_how == Hold::body ? "10" : kept_how == Hold::fast_body ? "60000" : "hello");
  }
}

// Transfer codings other than exactly "chunked" leave the body's length in
// doubt: 400, the connection closed, and nothing after the header taken for
// a request (here a request hidden in what would be the body).
TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedAloneAreRefusedAndEndTheConnection) {
  const std::string hidden = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string body;
    bool refused;
  };
  char size[16];
  std::snprintf(size, sizeof size, "%zx", hidden.size());
  const std::string hex_chunked = std::string(size) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", hidden, true},
      {"identity", "Transfer-Encoding: identity\r\n", hidden, true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", hex_chunked, true},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", hex_chunked, true},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hex_chunked, true},
      {"empty", "Transfer-Encoding: \r\n", hidden, true},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", hex_chunked, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", hex_chunked, false},
      {"Chunked with blanks", "Transfer-Encoding:  Chunked \r\n", hex_chunked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port(), 5s);
    auto reply = client.send_raw_and_read_response("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body);
    ASSERT_TRUE(reply);
    if (c.refused) {
      EXPECT_EQ(reply->result_int(), 400);
      EXPECT_FALSE(reply->keep_alive());
      EXPECT_TRUE(client.closed_by_peer()) << "a hidden request was answered";
    } else {
      EXPECT_EQ(reply->result_int(), 200);
      EXPECT_EQ(reply->body(), std::to_string(hidden.size()));
    }
  }
}

// A body that falls behind the minimum rate is closed long before the body
// time-out. (Which paces keep the rate, however long the body takes within
// that time-out, is request_deadlines_test's table, on a manual clock.)
TEST(HttpServerBodyTest, ABodyMustKeepTheMinimumRate) {
  HttpLimits limits;
  limits.body_timeout = 60s;
  limits.body_min_rate = 100;
  limits.body_rate_grace = 500ms;
  testing::TestServer server{[](auto) { return echo_server_router(); }, limits};

  TestClient slow(server.port(), 20s);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx"));
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A body within the rate is read whole and answered.
  TestClient steady(server.port(), 20s);
  ASSERT_TRUE(steady.send_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(steady.send_raw(std::string(200, 's'))) << i;
  auto reply = steady.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "2000");
}

// A client that stops taking a large reply is reset once the write time-out
// passes: the server keeps nothing of the reply. (That a client taking it
// slowly, for several times the time-out, gets all of it, the write
// time-out running from the latest progress, is request_deadlines_test's, on
// a manual clock.)
TEST(HttpServerWriteTest, TheWriteTimeOutCountsFromTheLatestProgress) {
  HttpLimits limits;
  limits.write_timeout = 1s;
  testing::TestServer server{[](auto) { return echo_server_router(); }, limits};

  TestClient reader(server.port(), 10s, 8192);
  ASSERT_TRUE(reader.send_raw("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::size_t received = 0;
  while (received < kLargeReply) {
    const auto got = reader.read_some(64 * 1024);
    ASSERT_FALSE(got.empty()) << received;
    received += got.size();
  }

  TestClient stops(server.port(), 10s, 8192);
  ASSERT_TRUE(stops.send_raw("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(stops.read_some(1024).empty());
  ASSERT_TRUE(kavri::testing::wait_until([&] { return testing::unsent_bytes_on(server.port()) == 0; }, 10s))
      << "the stuck reply is dropped";
  std::size_t rest = 0;
  for (auto got = stops.read_some(1 << 20); !got.empty(); got = stops.read_some(1 << 20)) rest += got.size();
  EXPECT_LT(rest, kLargeReply);
}

TEST(HttpServerBindTest, BindFailureNamesTheEndpoint) {
  boost::asio::io_context context;
  auto first = bind_http_listener(context.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first.ok());
  auto port = first->local_endpoint().port();
  auto second = bind_http_listener(context.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), port});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(), StartsWith("failed to listen on 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace kavri::net
