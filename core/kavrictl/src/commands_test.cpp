/*
 * Runs run_command and fd_sink against a real in-process gRPC server on a loopback port.
 * RecordingService stores the requests it receives and serves canned replies. The Commands fixture
 * connects a client to it and collects the lines each command writes. The tests check what reaches
 * the daemon, what is printed, and how failed calls and closed pipes are reported.
 */
#include "commands.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

namespace kavri::ctl {
namespace {

// Records the requests it gets; StreamStatus sends `stream` then ends with
// `stream_end`; GetStatus answers with `status_reply`.
class RecordingService final : public kavri::KavriDaemonService::Service {
 public:
  // Guards the recorded requests, which are written on the server's handler threads and read by
  // the test after the call has returned.
  std::mutex mu;
  kavri::SetCameraRequest camera;
  kavri::SetAudioRequest audio;
  kavri::DisconnectRequest disconnect;
  std::vector<bool> paused;
  std::vector<kavri::DaemonStatus> stream;
  grpc::Status stream_end = grpc::Status::OK;
  grpc::Status status_reply = grpc::Status::OK;

  grpc::Status GetStatus(grpc::ServerContext* context, const kavri::GetStatusRequest*,
                         kavri::DaemonStatus* reply) override {
    // Added even when status_reply is a failure, so the metadata part of the error report can be
    // checked.
    context->AddTrailingMetadata("x-why", "testing");
    reply->set_state(kavri::StatePairing);
    return status_reply;
  }
  grpc::Status SetCamera(grpc::ServerContext*, const kavri::SetCameraRequest* r, kavri::CommandResponse* reply) override {
    std::lock_guard lock(mu);
    camera = *r;
    reply->set_success(true);
    reply->set_message("Camera configuration updated");
    return grpc::Status::OK;
  }
  grpc::Status SetAudio(grpc::ServerContext*, const kavri::SetAudioRequest* r, kavri::CommandResponse* reply) override {
    std::lock_guard lock(mu);
    audio = *r;
    // An empty message, to show it still yields one empty output line.
    reply->set_message("");
    return grpc::Status::OK;
  }
  grpc::Status SetPaused(grpc::ServerContext*, const kavri::SetPausedRequest* r, kavri::CommandResponse* reply) override {
    std::lock_guard lock(mu);
    paused.push_back(r->paused());
    reply->set_message(r->paused() ? "p" : "r");
    return grpc::Status::OK;
  }
  grpc::Status Disconnect(grpc::ServerContext*, const kavri::DisconnectRequest* r,
                          kavri::CommandResponse* reply) override {
    std::lock_guard lock(mu);
    disconnect = *r;
    reply->set_message("Session disconnected");
    return grpc::Status::OK;
  }
  grpc::Status StreamStatus(grpc::ServerContext*, const kavri::StreamStatusRequest*,
                            grpc::ServerWriter<kavri::DaemonStatus>* writer) override {
    for (const auto& s : stream) {
      // Stops early once the client has gone, for example after it cancelled the call.
      if (!writer->Write(s)) break;
    }
    // Whatever status is set here is what the client's Finish reports after the snapshots.
    return stream_end;
  }
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, and the chosen number is written into port when the
    // server starts.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto connected = kavri::proto::connect("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(connected) << connected.error().report();
    client = std::move(*connected);
  }
  void TearDown() override { server->Shutdown(); }

  Result<void> run(const CliCommand& command) {
    // This sink never fails, so every command's output lands in lines, in order.
    return run_command(command, *client, [this](const std::string& line) -> Result<void> {
      lines.push_back(line);
      return {};
    });
  }

  RecordingService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Client> client;
  std::vector<std::string> lines;
};

TEST_F(Commands, RequestsCarryOnlyWhatWasGiven) {
  ASSERT_TRUE(run(SetCamera{}));
  // run_command never sets width, so it must stay absent as well.
  EXPECT_FALSE(service.camera.has_facing() || service.camera.has_lens() || service.camera.has_torch() ||
               service.camera.has_width());
  ASSERT_TRUE(run(SetCamera{std::nullopt, "tele", false}));
  EXPECT_FALSE(service.camera.has_facing());
  EXPECT_EQ(service.camera.lens(), "tele");
  // A torch given as false still arrives as a present field.
  ASSERT_TRUE(service.camera.has_torch());
  EXPECT_FALSE(service.camera.torch());

  ASSERT_TRUE(run(SetAudio{2, "music"}));
  EXPECT_EQ(service.audio.channels(), 2);
  EXPECT_EQ(service.audio.quality(), "music");
  EXPECT_FALSE(service.audio.has_noise_suppression() || service.audio.has_echo_cancellation());

  ASSERT_TRUE(run(Pause{}));
  ASSERT_TRUE(run(Resume{}));
  EXPECT_EQ(service.paused, (std::vector<bool>{true, false}));
  ASSERT_TRUE(run(Disconnect{}));
  EXPECT_EQ(service.disconnect.reason(), "CLI requested");

  // The reply's message alone, an empty one as an empty line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Camera configuration updated", "Camera configuration updated", "", "p",
                                             "r", "Session disconnected"}));
}

TEST_F(Commands, FailedCallNamesCodeAndQuotedMessage) {
  // The message holds a quote and a newline so the report shows both escapes.
  service.status_reply = grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon said \"no\"\nreally");
  auto r = run(Status{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(),
            "status: UNAVAILABLE, message: \"daemon said \\\"no\\\"\\nreally\", details: [], metadata: "
            "{\"x-why\": \"testing\"}");
  // A failed call writes no lines.
  EXPECT_TRUE(lines.empty());

  // A method the server does not implement.
  auto d = run(Diagnostics{});
  // RecordingService does not override GetDiagnostics, so the base Service answers UNIMPLEMENTED.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("status: UNIMPLEMENTED, message: ", 0), 0u) << d.error().message();
}

TEST_F(Commands, WatchWritesBannerAndTelemetryLinesOnly) {
  kavri::DaemonStatus bare;
  kavri::DaemonStatus measured;
  measured.set_state(kavri::StateConnected);
  measured.mutable_telemetry()->set_latency_ms(42.0);
  // Only the snapshot with telemetry is expected to print; the two bare ones add nothing after the
  // banner.
  service.stream = {bare, measured, bare};
  ASSERT_TRUE(run(Watch{}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Streaming status updates (Ctrl+C to quit)...");
  // rfind(..., 0) == 0 checks a prefix, leaving the rest of the line to the formatter.
  EXPECT_EQ(lines[1].rfind("[StateConnected] Latency: 42.0 ms | Bitrate: 0.0 Mbps", 0), 0u) << lines[1];

  lines.clear();
  service.stream = {bare};
  // A stream that ends in failure: the banner is written, the bare snapshot adds nothing, and
  // Finish's status becomes the error.
  service.stream_end = grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  auto r = run(Watch{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("status: INTERNAL, message: \"broken\"", 0), 0u) << r.error().message();
  EXPECT_EQ(lines, std::vector<std::string>{"Streaming status updates (Ctrl+C to quit)..."});
}

TEST(FdSink, ClosedPipeIsAnError) {
  // Ignoring SIGPIPE makes a write to a pipe with no reader fail with EPIPE instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = fd_sink(fds[1]);
  ASSERT_TRUE(sink("first"));
  char buffer[16];
  // Six bytes: the five letters and the appended line feed.
  ASSERT_EQ(read(fds[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "first\n");
  // With the read end closed, the pipe has no reader left.
  close(fds[0]);
  auto r = sink("second");
  ASSERT_FALSE(r);
  // The report puts the sink's message first and the system's reason as its cause.
  EXPECT_EQ(r.error().report(), "Failed to write to standard output\n\nCaused by:\n    Broken pipe (os error 32)");
  close(fds[1]);
}

}  // namespace
}  // namespace kavri::ctl
