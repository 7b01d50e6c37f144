// The page commands against stand-ins on the control port 127.0.0.1:50051: a
// gRPC server that records requests and answers as each test needs (refusals,
// odd pairing payloads, records left out, calls that never end), a gRPC
// server that accepts every call and never answers, and a plain TCP listener
// that never speaks.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "command_test_support.h"
#include "commands.h"
#include "json_forms.h"
#include "qr_readback.h"
#include "wait_until.h"

namespace kavri::desktop {
namespace {

using kavri::desktop::testing::CommandHarness;
using kavri::desktop::testing::response;
using nlohmann::json;

// Answers status, pairing, settings and diagnostics with fixed records, and refuses every other
// command through refuse, which records its request. The flags are atomic because gRPC handler
// threads read them while the test thread sets them.
class StandInService final : public kavri::KavriDaemonService::Service {
 public:
  // What each test may change before the calls it makes.
  std::atomic<bool> hang_get_status{false};
  // When set, StartPairing returns a non-OK status, so the command sees no reply at all.
  std::atomic<bool> fail_start_pairing{false};
  // Set on entry, so a test can wait until the hanging call has really reached the server before
  // it queues more commands.
  std::atomic<bool> get_status_entered{false};
  // Counts GetSettings calls, so a test can prove that a cached-only command never reached the
  // server.
  std::atomic<int> get_settings_calls{0};

  // Changed from the test thread while handlers read it on server threads, hence the lock.
  void set_qr_payload(std::string payload) {
    std::lock_guard lock(mutex_);
    qr_payload_ = std::move(payload);
  }
  // "Method request-as-text" of the latest command call.
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

  grpc::Status GetStatus(grpc::ServerContext* context, const kavri::GetStatusRequest*,
                         kavri::DaemonStatus* reply) override {
    get_status_entered = true;
    // Polls for cancellation every 5 ms; the client's deadline is what ends the call.
    if (hang_get_status) {
      // Never answers; ends only when the caller gives up.
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status::CANCELLED;
    }
    // Appears as state 4 in the page's JSON, and its message lets tests tell a live answer from
    // the offline one.
    reply->set_state(kavri::StateReconnecting);
    reply->set_message("stand-in status");
    return grpc::Status::OK;
  }
  grpc::Status StartPairing(grpc::ServerContext*, const kavri::StartPairingRequest*,
                            kavri::PairingInfo* reply) override {
    if (fail_start_pairing) return grpc::Status(grpc::StatusCode::INTERNAL, "no offers today");
    std::lock_guard lock(mutex_);
    reply->set_pairing_token("stand-in-token");
    reply->set_qr_payload(qr_payload_);
    reply->set_six_digit_code("123456");
    // Fixed values such as expiry 42 show that the command passes the daemon's offer on rather
    // than making its own.
    reply->set_expires_at_unix_sec(42);
    auto* nearby = reply->add_nearby_devices();
    nearby->set_device_id("n-1");
    return grpc::Status::OK;
  }
  grpc::Status GetSettings(grpc::ServerContext*, const kavri::GetSettingsRequest*,
                           kavri::DaemonSettings* reply) override {
    ++get_settings_calls;
    reply->set_device_name_broadcast("stand-in settings");
    return grpc::Status::OK;
  }
  grpc::Status GetDiagnostics(grpc::ServerContext*, const kavri::GetDiagnosticsRequest*,
                              kavri::DiagnosticsReport* reply) override {
    reply->set_health_status("Degraded");
    return grpc::Status::OK;
  }
  grpc::Status SetPaused(grpc::ServerContext*, const kavri::SetPausedRequest* r, kavri::CommandResponse* a) override {
    // The command handlers all funnel into refuse, differing only in the method name recorded.
    return refuse("SetPaused", *r, a);
  }
  grpc::Status SetAudio(grpc::ServerContext*, const kavri::SetAudioRequest* r, kavri::CommandResponse* a) override {
    return refuse("SetAudio", *r, a);
  }
  grpc::Status SetCamera(grpc::ServerContext*, const kavri::SetCameraRequest* r, kavri::CommandResponse* a) override {
    return refuse("SetCamera", *r, a);
  }
  grpc::Status Disconnect(grpc::ServerContext*, const kavri::DisconnectRequest* r,
                          kavri::CommandResponse* a) override {
    return refuse("Disconnect", *r, a);
  }
  grpc::Status CancelPairing(grpc::ServerContext*, const kavri::CancelPairingRequest* r,
                             kavri::CommandResponse* a) override {
    return refuse("CancelPairing", *r, a);
  }
  grpc::Status ForgetDevice(grpc::ServerContext*, const kavri::ForgetDeviceRequest* r,
                            kavri::CommandResponse* a) override {
    return refuse("ForgetDevice", *r, a);
  }
  grpc::Status UpdateDevice(grpc::ServerContext*, const kavri::UpdateDeviceRequest* r,
                            kavri::CommandResponse* a) override {
    return refuse("UpdateDevice", *r, a);
  }
  grpc::Status UpdateSettings(grpc::ServerContext*, const kavri::UpdateSettingsRequest* r,
                              kavri::CommandResponse* a) override {
    return refuse("UpdateSettings", *r, a);
  }

 private:
  // Every command is refused: a reply like any other, which the page must
  // receive unchanged.
  grpc::Status refuse(const char* method, const google::protobuf::Message& request, kavri::CommandResponse* answer) {
    {
      std::lock_guard lock(mutex_);
      // ShortDebugString lists only set fields, so an empty request is recorded as "CancelPairing
      // " with a trailing space; the cases compare against exactly this.
      last_request_ = std::string(method) + " " + request.ShortDebugString();
    }
    answer->set_success(false);
    answer->set_message(std::string(method) + " refused by the stand-in");
    // An OK status with success false is a reply, so the command returns it as it is instead of
    // answering offline.
    return grpc::Status::OK;
  }

  std::mutex mutex_;
  std::string qr_payload_;    // guarded by mutex_
  std::string last_request_;  // guarded by mutex_
};

// A server on the control port, serving what `add` registers with its
// builder; shut down when it goes.
class ControlPortServer {
 public:
  explicit ControlPortServer(const std::function<void(grpc::ServerBuilder&)>& add) {
    grpc::ServerBuilder builder;
    // Listens at the address the commands connect to, taken from the endpoint without its first
    // seven characters.
    builder.AddListeningPort(std::string(kDaemonEndpoint.substr(7)), grpc::InsecureServerCredentials());
    add(builder);
    server_ = builder.BuildAndStart();
    // EXPECT rather than ASSERT, since a constructor cannot return from the test; a failed start
    // leaves server_ empty.
    EXPECT_TRUE(server_) << "cannot serve on the control port";
  }
  ~ControlPortServer() {
    // Calls still running one second after Shutdown begins are cancelled, so a hung call cannot
    // stop the test from ending.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

 private:
  std::unique_ptr<grpc::Server> server_;
};

// Member order matters: the service exists before the server registers it, and the server is
// destroyed, and so shut down, before the service goes.
struct StandIn {
  StandInService service;
  ControlPortServer server{[this](grpc::ServerBuilder& builder) { builder.RegisterService(&service); }};
};

// Serves HTTP/2 on the control port and accepts every call of any method,
// but never answers one: a call ends only when its caller gives up.
class SilentStandIn {
 public:
  int calls() const { return service_.calls.load(); }

 private:
  // Never reads or writes; a call finishes only when the client cancels it, and the reactor
  // deletes itself once the call is done.
  struct Silent final : grpc::ServerGenericBidiReactor {
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
  };
  struct Service final : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      // Counted as each call arrives, which lets a test see that a poll's call is in progress.
      ++calls;
      return new Silent;
    }
    std::atomic<int> calls{0};
  };

  Service service_;
  ControlPortServer server_{
      [this](grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&service_); }};
};

// What get_status answers when it falls back to a fallback status holding demonstration_status().
json offline_status() { return json::parse(to_json(UiStatus::from_status(demonstration_status()))); }

TEST(StandInCommands, RequestsCarryExactlyTheGivenArgumentsAndRefusalsPassUnchanged) {
  // Held through a pointer so that the server can be destroyed in the middle of the test.
  auto running = std::make_unique<StandIn>();
  StandIn& stand_in = *running;
  CommandHarness harness;
  ASSERT_EQ(harness.result("get_status")["message"], "stand-in status");

  struct Case {
    const char* command;
    json args;
    std::string request;  // as the stand-in received it
  };
  // The commands read only camelCase keys: in the second set_camera case, auto_exposure,
  // low_light_boost and width are dropped and only torch reaches the request. A null flag counts
  // as not given.
  const Case cases[] = {
      {"set_paused", {{"paused", true}}, "SetPaused paused: true"},
      {"set_audio", {{"channels", 1}, {"quality", "balanced"}}, R"(SetAudio channels: 1 quality: "balanced")"},
      {"set_audio",
       {{"channels", 2}, {"quality", "q"}, {"noiseSuppression", false}, {"echoCancellation", nullptr}},
       R"(SetAudio channels: 2 quality: "q" noise_suppression: false)"},
      {"set_camera", json::object(), "SetCamera "},
      {"set_camera",
       {{"auto_exposure", false}, {"low_light_boost", true}, {"width", 640}, {"torch", true}},
       "SetCamera torch: true"},
      {"set_camera",
       {{"facing", "front"}, {"lens", "2x"}, {"torch", false}, {"autoExposure", false}, {"noiseReduction", true},
        {"lowLightBoost", true}, {"portraitCrop", false}, {"targetFps", 5}, {"height", 1}},
       R"(SetCamera facing: "front" lens: "2x" torch: false auto_exposure: false noise_reduction: true )"
       R"(low_light_boost: true portrait_crop: false)"},
      {"disconnect_session", json::object(), R"(Disconnect reason: "User tapped disconnect")"},
      {"cancel_pairing", json::object(), "CancelPairing "},
      {"forget_device", {{"deviceId", "pix 8"}}, R"(ForgetDevice device_id: "pix 8")"},
      {"update_device", {{"deviceId", "d"}}, R"(UpdateDevice device_id: "d")"},
      {"update_device", {{"deviceId", "d"}, {"autoConnect", nullptr}}, R"(UpdateDevice device_id: "d")"},
      {"update_device",
       {{"deviceId", "d"}, {"autoConnect", true}},
       R"(UpdateDevice device_id: "d" auto_connect: true)"},
      {"update_settings",
       {{"settings", json::parse(kavri::proto::to_json(demonstration_settings()))}},
       "UpdateSettings settings { " + demonstration_settings().ShortDebugString() + " }"},
  };
  for (const auto& c : cases) {
    const auto answer = harness.call(c.command, c.args);
    EXPECT_TRUE(answer.resolved) << c.command;
    EXPECT_EQ(stand_in.service.last_request(), c.request) << c.command << " " << c.args;
    // The method name is the text before the first space, e.g. "SetPaused".
    const std::string method = c.request.substr(0, c.request.find(' '));
    EXPECT_EQ(answer.text, R"({"success":false,"message":")" + method + R"( refused by the stand-in"})");
  }

  EXPECT_EQ(harness.result("get_settings")["device_name_broadcast"], "stand-in settings");

  // Refusals are replies: nothing took the offline path, nothing was copied.
  running.reset();
  EXPECT_EQ(harness.result("get_status"), offline_status());
  EXPECT_EQ(harness.result("get_settings"), json::parse(kavri::proto::to_json(demonstration_settings())));
}

TEST(StandInCommands, RepliesPassUnchangedButForTheQrRule) {
  StandIn stand_in;
  CommandHarness harness;
  // Records the daemon left out are null.
  EXPECT_EQ(harness.call("get_status").text,
            R"({"state":4,"connected_device":null,"telemetry":null,"camera":null,"audio":null,"is_paused":false,)"
            R"("session_id":"","message":"stand-in status"})");
  // A reply missing its sub-records gives null stages and system, and its unset lists stay empty
  // arrays.
  EXPECT_EQ(harness.call("get_diagnostics").text,
            R"({"health_status":"Degraded","mode":"","latency_history":[],"bitrate_history":[],"loss_history":[],)"
            R"("stages":null,"system":null})");

  // Too long to be drawn as a QR code, so the rule must keep it byte for byte.
  const std::string too_long(3000, 'x');
  struct Case {
    std::string payload;
    std::optional<std::string> kept;       // passed on byte for byte
    std::optional<std::string> read_back;  // else drawn: the text the QR code holds
  };
  // "<SVG upper case" and "<sv" are drawn, because the markup check is case-sensitive and needs
  // all four characters.
  const Case cases[] = {
      {"kavri://pair?ip=10.0.0.2&port=8443&code=ABC123", std::nullopt,
       "kavri://pair?ip=10.0.0.2&port=8443&code=ABC123"},
      {"<svg already drawn", "<svg already drawn", std::nullopt},
      {"<SVG upper case", std::nullopt, "<SVG upper case"},
      {"<sv", std::nullopt, "<sv"},
      {too_long, too_long, std::nullopt},
  };
  for (const auto& c : cases) {
    stand_in.service.set_qr_payload(c.payload);
    const json offer = harness.result("start_pairing");
    EXPECT_EQ(offer["pairing_token"], "stand-in-token");
    EXPECT_EQ(offer["six_digit_code"], "123456");
    EXPECT_EQ(offer["expires_at_unix_sec"], 42);
    EXPECT_EQ(offer["nearby_devices"].size(), 1u);
    const std::string qr = offer["qr_payload"];
    if (c.kept) {
      EXPECT_EQ(qr, *c.kept);
    } else {
      // A drawn payload starts with "<svg" and decodes back to the original text.
      EXPECT_EQ(qr.rfind("<svg", 0), 0u) << c.payload;
      EXPECT_EQ(kavri::testing::read_back_qr_svg(qr), c.read_back);
    }
  }
  // An empty payload becomes the drawing of an empty text: a version 1 symbol.
  stand_in.service.set_qr_payload("");
  const std::string empty_drawn = harness.result("start_pairing")["qr_payload"];
  EXPECT_NE(empty_drawn.find("viewBox=\"0 0 25 25\""), std::string::npos);
}

TEST(StandInCommands, AStartPairingWhoseCallFailsKeepsTheNewClientOutOfTheSlot) {
  StandIn stand_in;
  stand_in.service.fail_start_pairing = true;
  CommandHarness harness;

  // The slot starts empty; the connection succeeds but the call fails, so the offline offer is
  // answered.
  const json offer = harness.result("start_pairing");
  EXPECT_EQ(offer["six_digit_code"], "9QD W3M") << "the offline offer";
  // The slot is still empty: a cached-only command does not reach the stand-in.
  EXPECT_EQ(harness.result("get_settings"), json::parse(kavri::proto::to_json(demonstration_settings())));
  EXPECT_EQ(stand_in.service.get_settings_calls, 0);

  ASSERT_EQ(harness.result("get_status")["message"], "stand-in status");
  EXPECT_EQ(harness.result("get_settings")["device_name_broadcast"], "stand-in settings");
}

TEST(StandInCommands, ACallThatNeverEndsGivesTheOfflineAnswerAtItsTimeLimit) {
  StandIn stand_in;
  stand_in.service.hang_get_status = true;
  CommandHarness harness;

  // The hanging get_status holds the slot, so set_paused waits behind it.
  auto status = harness.send("get_status");
  auto queued = harness.send("set_paused", {{"paused", true}});
  ASSERT_TRUE(status && queued);
  ASSERT_TRUE(kavri::testing::wait_until([&] { return stand_in.service.get_status_entered.load(); }));
  // A refused call is answered at once, the queue held or not.
  auto refused = harness.send("set_paused", {{"paused", "true"}});
  // A string instead of a bool is refused by the harness at once, without waiting for the slot.
  ASSERT_TRUE(refused && refused->now());
  EXPECT_FALSE(refused->now()->resolved);
  EXPECT_FALSE(status->now()) << "the stand-in never answers before the call's time limit";

  // Arrives once the shared deadline ends the hanging call, about kCommandTimeLimit after the body
  // started.
  const auto answer = status->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->text), offline_status());
  // The client connected, so it stays cached: the next command uses it.
  const auto paused = queued->wait();
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::parse(paused->text), response(false, "SetPaused refused by the stand-in"));
}

TEST(StandInCommands, BehindAPollOfAServiceThatNeverAnswersAUsersCommandIsAnsweredOfflineInTime) {
  SilentStandIn stand_in;
  CommandHarness harness;
  // The first poll connects and caches the client, so every later poll
  // makes a call through it, then connects again and calls once more.
  EXPECT_EQ(harness.result("get_status"), offline_status());

  const struct {
    const char* command;
    const char* key;  // a member of the offline answer and its value
    json offline;
  } cases[] = {
      {"get_settings", "device_name_broadcast", "Kavri Desktop"},
      {"start_pairing", "six_digit_code", "9QD W3M"},
  };
  for (const auto& c : cases) {
    const int calls = stand_in.calls();
    auto poll = harness.send("get_status");
    ASSERT_TRUE(poll);
    // The user's command is sent only once the poll's call has reached the silent server, so it
    // really waits behind that call; 30 s is a bound for the wait, not an expected time.
    ASSERT_TRUE(kavri::testing::wait_until([&] { return stand_in.calls() > calls; }, std::chrono::seconds(30)));
    const auto issued = std::chrono::steady_clock::now();
    auto user = harness.send(c.command);
    ASSERT_TRUE(user);
    const auto answer = user->wait();
    const auto took = std::chrono::steady_clock::now() - issued;
    ASSERT_TRUE(answer && answer->resolved) << c.command;
    EXPECT_EQ(json::parse(answer->text)[c.key], c.offline) << c.command;
    // The poll holds the slot for at most kCommandTimeLimit and the user's own command for at most
    // kCommandTimeLimit, with a second to spare.
    EXPECT_LT(took, std::chrono::seconds(11)) << c.command << " behind the poll";
    const auto polled = poll->wait();
    ASSERT_TRUE(polled);
    EXPECT_EQ(json::parse(polled->text), offline_status());
  }
}

// The kernel completes the TCP handshake, but no HTTP/2 ever follows, so the channel never becomes
// ready and each connection fails at kConnectTimeLimit.
TEST(StandInCommands, AListenerThatNeverSpeaksGivesTheOfflineAnswerAtTheConnectLimit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(50051);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // the kernel accepts; nobody ever answers

  CommandHarness harness;
  // The connection fails, so nothing is cached and the fallback status answers.
  EXPECT_EQ(harness.result("get_status"), offline_status());
  EXPECT_EQ(harness.result("start_pairing")["six_digit_code"], "9QD W3M");
  // set_paused never connects; with the slot still empty, its offline edit succeeds.
  EXPECT_EQ(harness.result("set_paused", {{"paused", true}}), response(true, "Video paused: true"));
  ::close(fd);
}

}  // namespace
}  // namespace kavri::desktop
