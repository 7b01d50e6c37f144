#include "http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "test_http.h"

namespace kavri::net {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::make_request;
using testing::TestClient;

Router echo_server_router() {
  Router router;
  router.add(http::verb::get, "/hello", [](const HttpRequest&, const PathParams&) {
    return make_response(http::status::ok, "hello");
  });
  router.add(http::verb::post, "/echo", [](const HttpRequest& request, const PathParams&) {
    return make_response(http::status::ok, std::to_string(request.body().size()));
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

TEST(HttpServerCapTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  HttpLimits limits;
  limits.max_connections = 2;
  testing::TestServer server{[](auto) { return echo_server_router(); }, limits};
  // Both slots are held by requests still arriving, which never give way.
  auto first = std::make_unique<TestClient>(server.port());
  TestClient second(server.port());
  ASSERT_TRUE(first->send_raw("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(second.send_raw("GET /hello HTTP/1.1\r\n"));

  TestClient waiting(server.port(), 300ms);
  ASSERT_TRUE(waiting.send_raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.read_response());  // not accepted yet: two connections are open

  first.reset();  // frees a slot
  waiting.set_receive_timeout(10s);
  auto reply = waiting.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "hello");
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
