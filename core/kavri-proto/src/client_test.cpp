/*
 * Tests `connect` and `endpoint_target` against four kinds of peer: a real gRPC server built
 * in-process on an ephemeral loopback port, a port left closed, a socket that accepts TCP but
 * never speaks HTTP/2, and malformed endpoint texts. Each failure case checks that the top-level
 * message is "transport error" and, where it can, the cause text.
 */
#include "client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavri::proto {
namespace {

// Overrides only GetStatus, so a passing call shows the reply came through this service.
class StatusOnly final : public kavri::KavriDaemonService::Service {
  grpc::Status GetStatus(grpc::ServerContext*, const kavri::GetStatusRequest*, kavri::DaemonStatus* reply) override {
    reply->set_message("hello");
    return grpc::Status::OK;
  }
};

TEST(Connect, ReadyClientCallsServer) {
  StatusOnly service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port "0" lets the operating system choose a free port; the builder stores the chosen one in
  // `port` once BuildAndStart has run.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  // Without a time limit, `connect` returns only once the channel is ready, so the call below
  // needs no wait of its own.
  auto client = connect("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client.ok()) << client.error().report();
  grpc::ClientContext ctx;
  kavri::DaemonStatus status;
  ASSERT_TRUE((*client)->GetStatus(&ctx, kavri::GetStatusRequest(), &status).ok());
  EXPECT_EQ(status.message(), "hello");
  server->Shutdown();
}

TEST(Connect, FailuresAreTransportErrors) {
  // A port nobody listens on: bind one, then close it.
  int port = 0;
  {
    // The socket is bound but never listens, then closed, which frees the port; a connect to it is
    // then refused by the kernel.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  auto refused = connect("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "transport error");
  ASSERT_FALSE(refused.error().causes().empty());
  EXPECT_NE(refused.error().report().find("Connection refused (os error 111)"), std::string::npos)
      << refused.error().report();

  // Covers a missing scheme, a missing host, a port above 65535, and a path other than a lone "/".
  for (const char* bad : {"127.0.0.1:50051", "http://", "http://host:99999", "http://h:1/path"}) {
    auto malformed = connect(bad);
    ASSERT_FALSE(malformed.ok()) << bad;
    EXPECT_EQ(malformed.error().message(), "transport error") << bad;
  }
}

TEST(Connect, TimeLimitEndsWaitForASilentServer) {
  // Accepts TCP connections (the kernel completes them from the backlog) and
  // never speaks HTTP/2.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening lets the kernel complete the handshake from the backlog, so the TCP probe succeeds.
  // The failure must then come from the 200 ms HTTP/2 wait, which makes "Deadline Exceeded" the
  // only cause.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto silent = connect("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), std::chrono::milliseconds(200));
  close(fd);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "transport error");
  EXPECT_EQ(silent.error().causes(), std::vector<std::string>{"Deadline Exceeded"}) << silent.error().report();
}

TEST(Connect, EndpointTargets) {
  EXPECT_EQ(*endpoint_target("http://127.0.0.1:50051"), "127.0.0.1:50051");
  // An omitted port becomes 80, and an IPv6 host keeps its brackets while the trailing slash is
  // dropped.
  EXPECT_EQ(*endpoint_target("http://localhost"), "localhost:80");
  EXPECT_EQ(*endpoint_target("http://[::1]:7/"), "[::1]:7");
}

}  // namespace
}  // namespace kavri::proto
