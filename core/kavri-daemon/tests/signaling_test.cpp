// The signaling HTTP server of the real kavri-daemon, driven with curl (and a
// raw socket where curl would smooth things over), with the control service
// watched over gRPC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "daemon_launcher.h"
#include "test_http.h"
#include "wait_until.h"

namespace kavri::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::get_status;
using testing::RunningDaemon;
using testing::start_daemon;

// ------------------------------------------------------------------ curl

struct CurlReply {
  // Stays 0 when curl printed no head, or its first head was not a well-formed HTTP/1.x status
  // line. If only 1xx heads could be parsed, it holds the last 1xx code.
  int status = 0;
  // A header sent more than once keeps only its last value, since each line overwrites the map
  // entry.
  std::map<std::string, std::string> headers;  // lower-case names
  // Everything after the final head's blank line, unchanged. It is empty for a HEAD request.
  std::string body;
};

constexpr const char* kCurl = "/usr/bin/curl";

// Runs curl with `args` (a URL among them) and parses its -i output, skipping
// interim 1xx replies.
CurlReply curl(const std::vector<std::string>& args) {
  // -S still reports errors on stderr despite -s. -i puts every response head on stdout for the
  // parser below. --http1.1 keeps the status line in the form the regex expects. --max-time bounds
  // each call at 20 s.
  std::vector<std::string> argv{kCurl, "-s", "-S", "-i", "--http1.1", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::Finished run = testing::run(argv);
  // A non-zero exit is recorded as a test failure, but parsing goes on with whatever curl printed.
  EXPECT_EQ(run.status, 0) << run.err;
  std::string out = run.out;

  CurlReply reply;
  // Each pass peels one head off the front of `out`. A 1xx head, such as a 100 Continue to a large
  // upload, is dropped, and the next pass reads the following head.
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    // No blank line is left, so the reply is returned as parsed so far.
    if (end == std::string::npos) return reply;
    std::string head = out.substr(0, end);
    // Removes the head and its 4-byte separator, so `out` now starts at the next head or at the
    // body.
    out.erase(0, end + 4);
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("^HTTP/1\\.[01] ([0-9]{3})"))) return reply;
    reply.status = std::stoi(m[1]);
    // Only a final reply's headers and body are kept; interim replies loop again.
    if (reply.status >= 200) {
      std::istringstream lines(head);
      std::string line;
      // Skips the status line already matched.
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        // getline splits on '\n' only, so each line still ends with the '\r' of CRLF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts at the first non-space after the colon. Everything from there to the
        // line end is kept.
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      reply.body = out;
      return reply;
    }
  }
}

// ------------------------------------------------------------------ control service

// Polls GetStatus until `accept` holds or `within` has passed.
bool status_becomes(RunningDaemon& d, std::chrono::milliseconds within,
                    const std::function<bool(const kavri::DaemonStatus&)>& accept) {
  // Each poll is a fresh GetStatus call, made every 50 ms.
  return testing::wait_until([&] { return accept(get_status(d)); }, within, 50ms);
}

// The exact UTF-8 bytes of the reconnecting message, compared in full rather than as a substring.
constexpr std::string_view kReconnecting = "Phone disconnected \xC2\xB7 Reconnecting\xE2\x80\xA6";

// Each test gets a fresh daemon with its own home directory and ports, and SetUp waits for the
// signaling listener before any request is made.
class SignalingTest : public ::testing::Test {
 protected:
  RunningDaemon daemon = start_daemon();
  // This must come after `daemon` in declaration order, because it reads the port of the daemon
  // constructed just above.
  std::string base = "http://127.0.0.1:" + std::to_string(daemon.whip_port);

  void SetUp() override {
    // A null client means the daemon did not start. ASSERT in SetUp stops the test before its body
    // runs.
    ASSERT_TRUE(daemon.client);
    // The signaling line comes before the control port's; the listener is
    // bound right after it.
    ASSERT_TRUE(daemon.process->wait_for_stdout("WHIP signaling HTTP server listening on http://0.0.0.0:" +
                                                    std::to_string(daemon.whip_port),
                                                5s));
  }

  // The defaults give a minimal SDP offer. Tests vary the content type to probe how it is checked.
  CurlReply post_session(const std::string& content_type = "application/sdp", const std::string& body = "v=0\r\n") {
    return curl({"-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", body, base + "/whip/session"});
  }
  std::string create_session() {
    auto reply = post_session();
    EXPECT_EQ(reply.status, 201);
    // operator[] yields an empty string when no Location came back, so callers get "" rather than
    // an exception.
    return reply.headers["location"];
  }
  // Writes bodies that are awkward on a command line, such as invalid UTF-8 or 64 KiB + 1 bytes,
  // into the daemon's home directory for curl to send with "@path". The temporary stream is
  // flushed and closed before the path is returned.
  std::filesystem::path body_file(const std::string& name, const std::string& content) {
    auto path = daemon.home->path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// ------------------------------------------------------------------ session endpoints

TEST_F(SignalingTest, SdpAnswerByteForByteWithLocationAndCorsHeaders) {
  auto reply = post_session();
  ASSERT_EQ(reply.status, 201);
  EXPECT_EQ(reply.headers["content-type"], "application/sdp");
  // Requires a version-4 UUID: the third group starts with 4, and the fourth group starts with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(reply.headers["location"],
                               std::regex("/whip/session/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << reply.headers["location"];
  EXPECT_EQ(reply.headers["access-control-allow-origin"], "*");
  // Everything but the number in the o= line is fixed.
  const std::string masked = std::regex_replace(reply.body, std::regex("\r\no=- [1-9][0-9]* 2 "), "\r\no=- N 2 ");
  // Compared byte for byte, CRLF line endings included.
  EXPECT_EQ(masked,
            "v=0\r\no=- N 2 IN IP4 127.0.0.1\r\ns=Kavri WebRTC Stream\r\nt=0 0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n"
            "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\na=recvonly\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\na=recvonly\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n");
}

TEST_F(SignalingTest, TwoSessionsArePatchedAndDeletedByTheirLocations) {
  const auto first = create_session();
  const auto second = create_session();
  ASSERT_NE(first, second);
  for (const auto& location : {first, second}) {
    // A trickle-ICE fragment sent to each session's own location. The reply is 204 with no body.
    auto patched = curl({"-X", "PATCH", "-H", "Content-Type: application/trickle-ice-sdpfrag", "--data-binary",
                         "a=candidate:1 1 udp 2130706431 192.168.1.5 50000 typ host", base + location});
    EXPECT_EQ(patched.status, 204);
    EXPECT_EQ(patched.body, "");
  }
  for (const auto& location : {first, second}) {
    auto deleted = curl({"-X", "DELETE", base + location});
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "");
    // With no -H, curl labels the body as a form, so this PATCH also shows that the content type
    // is not checked there. The 404 proves the DELETE removed the session.
    auto gone = curl({"-X", "PATCH", "--data-binary", "x", base + location});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "Session not found");
  }
}

TEST_F(SignalingTest, EveryFailureRowOfTheSessionEndpoints) {
  const auto location = create_session();
  // The body is not valid UTF-8, and it sits in a file because such bytes cannot pass through an
  // argv string reliably.
  const auto bad_utf8 = body_file("bad.sdp", "v=0\r\n\xC3\x28\r\n");
  // One byte over the routes' limit of 64 KiB.
  const auto too_big = body_file("big.sdp", std::string(64 * 1024 + 1, 'a'));
  // `exact` chooses between full equality and a prefix that must be followed by some detail text.
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body_prefix;
    bool exact;
  };
  const std::vector<Row> rows = {
      {"POST not UTF-8",
       {"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", "@" + bad_utf8.string(),
        base + "/whip/session"},
       400, "Request body didn't contain valid UTF-8: ", false},
      {"PATCH not UTF-8", {"-X", "PATCH", "--data-binary", "@" + bad_utf8.string(), base + location}, 400,
       "Request body didn't contain valid UTF-8: ", false},
      {"POST over the body limit",
       {"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", "@" + too_big.string(),
        base + "/whip/session"},
       413, "Failed to buffer the request body: ", false},
      {"PATCH over the body limit", {"-X", "PATCH", "--data-binary", "@" + too_big.string(), base + location}, 413,
       "Failed to buffer the request body: ", false},
      {"PATCH unknown id", {"-X", "PATCH", "--data-binary", "x", base + "/whip/session/no-such-id"}, 404,
       "Session not found", true},
      {"DELETE unknown id", {"-X", "DELETE", base + "/whip/session/no-such-id"}, 200, "", true},
      {"path parameter not decodable", {"--path-as-is", "-X", "PATCH", "--data-binary", "x", base + "/whip/session/%zz"},
       400, "Invalid URL: ", false},
      {"GET on the session path", {base + "/whip/session"}, 405, "", true},
      {"unknown path", {base + "/whip"}, 404, "", true},
      {"POST on the page", {"-X", "POST", base + "/browser"}, 405, "", true},
  };
  // SCOPED_TRACE labels any failure with the row's name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = curl(row.args);
    EXPECT_EQ(reply.status, row.status);
    if (row.exact) {
      EXPECT_EQ(reply.body, row.body_prefix);
    } else {
      // For prefix rows the body must also be longer than the prefix, so a detail was appended
      // after it.
      EXPECT_THAT(reply.body, StartsWith(row.body_prefix));
      EXPECT_GT(reply.body.size(), row.body_prefix.size());
    }
    // Rows with an empty body skip the content-type check.
    if (!reply.body.empty()) {
      EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // None of those disturbed the session.
  EXPECT_EQ(curl({"-X", "PATCH", "--data-binary", "x", base + location}).status, 204);
}

TEST_F(SignalingTest, OtherContentTypesAreLoggedAndStillServed) {
  // "Application/SDP" is warned about, so the comparison is case-sensitive. Each type is still
  // answered with a full SDP.
  for (std::string type : {"text/plain", "Application/SDP"}) {
    auto reply = post_session(type);
    EXPECT_EQ(reply.status, 201);
    EXPECT_THAT(reply.body, HasSubstr("a=sctp-port:5000\r\n"));
    EXPECT_TRUE(daemon.process->wait_for_stdout("WARN kavri_net::whip: WHIP POST content-type was " + type, 5s));
  }
  // Neither of these may be warned about, so a parameter suffix and a type that merely contains
  // lowercase "application/sdp" are both accepted silently.
  EXPECT_EQ(post_session("application/sdp; charset=utf-8").status, 201);
  EXPECT_EQ(post_session("x-application/sdp-foo").status, 201);
  // These search the daemon's whole output so far. The earlier "Application/SDP" warning does not
  // match, because case differs.
  EXPECT_THAT(daemon.process->stdout_text(), ::testing::Not(HasSubstr("content-type was application/sdp")));
  EXPECT_THAT(daemon.process->stdout_text(), ::testing::Not(HasSubstr("content-type was x-application")));
}

TEST_F(SignalingTest, PreflightFromAnyOriginIsAnswered) {
  // Includes the literal "null" origin and an arbitrary host, and the paths include ones that
  // exist only for other methods or not at all.
  for (std::string origin : {"http://192.168.1.7:5173", "https://evil.example", "null"}) {
    for (std::string path : {"/whip/session", "/whip/session/x", "/pair", "/browser", "/unknown"}) {
      SCOPED_TRACE(origin + " " + path);
      auto reply = curl({"-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: POST", "-H",
                         "Access-Control-Request-Headers: content-type", base + path});
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.headers["access-control-allow-origin"], "*");
      EXPECT_EQ(reply.headers["access-control-allow-methods"], "*");
      EXPECT_EQ(reply.headers["access-control-allow-headers"], "*");
      // count() rather than operator[], which would insert an empty entry and hide a missing
      // header.
      EXPECT_EQ(reply.headers.count("access-control-allow-credentials"), 0u);
    }
  }
}

// ------------------------------------------------------------------ state over the control service

TEST_F(SignalingTest, PostMakesTheStateConnectedBeforeTheNextTick) {
  grpc::ClientContext ctx;
  // The deadline bounds the read loop below. If the session never shows, Read returns false after
  // 15 s and the ASSERT fails.
  ctx.set_deadline(std::chrono::system_clock::now() + 15s);
  auto stream = daemon.client->StreamStatus(&ctx, kavri::StreamStatusRequest());
  kavri::DaemonStatus previous;
  // A stream opened before the session exists, so its first item cannot show it.
  ASSERT_TRUE(stream->Read(&previous));  // a ticker snapshot
  const auto location = create_session();
  const std::string id = location.substr(std::string("/whip/session/").size());
  kavri::DaemonStatus item;
  for (;;) {
    ASSERT_TRUE(stream->Read(&item));
    // `previous` ends up as the last snapshot published before the one showing the session.
    if (item.state() == kavri::StateConnected && item.session_id() == id) break;
    previous = item;
  }
  EXPECT_EQ(item.message(), "Streaming live");
  // The first snapshot that shows the session is the one published on
  // creation: a tick would have moved the telemetry figures on.
  EXPECT_EQ(item.telemetry().latency_ms(), previous.telemetry().latency_ms());
  EXPECT_EQ(item.telemetry().audio_db_left(), previous.telemetry().audio_db_left());
  // Ends the server stream before the context and reader are destroyed.
  ctx.TryCancel();
}

TEST_F(SignalingTest, PatchingKeepsTheStateConnectedAndSilenceTurnsItReconnectingUntilHeardAgain) {
  const auto location = create_session();
  const std::string id = location.substr(std::string("/whip/session/").size());
  // 4 s of PATCHes every 400 ms: never reconnecting.
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    // 10 PATCHes over 4 s. Each is followed by a single GetStatus, with no polling, so any
    // momentary reconnecting state is caught.
    ASSERT_EQ(curl({"-X", "PATCH", "--data-binary", "a=candidate:x", base + location}).status, 204);
    auto status = get_status(daemon);
    EXPECT_EQ(status.state(), kavri::StateConnected);
    EXPECT_EQ(status.message(), "Streaming live");
    std::this_thread::sleep_for(400ms);
  }
  // Quiet: reconnecting within 2.5 s (plus a tick of slack).
  EXPECT_TRUE(status_becomes(daemon, 3s, [](const kavri::DaemonStatus& s) {
    return s.state() == kavri::StateReconnecting && s.message() == kReconnecting;
  }));
  // Heard from again: connected and streaming.
  ASSERT_EQ(curl({"-X", "PATCH", "--data-binary", "a=candidate:y", base + location}).status, 204);
  // The session id must be unchanged, so the same session revives rather than a new one being
  // made.
  EXPECT_TRUE(status_becomes(daemon, 2s, [&](const kavri::DaemonStatus& s) {
    return s.state() == kavri::StateConnected && s.message() == "Streaming live" && s.session_id() == id;
  }));
}

TEST_F(SignalingTest, DeletingTheCurrentSessionDisconnectsAndOtherIdsChangeNothing) {
  const auto older = create_session();
  const auto current = create_session();
  const std::string id = current.substr(std::string("/whip/session/").size());

  // Deleting a session that is not the current one, or an unknown id, still answers 200 and leaves
  // the current session connected. The status checks right after show this.
  EXPECT_EQ(curl({"-X", "DELETE", base + older}).status, 200);
  EXPECT_EQ(curl({"-X", "DELETE", base + "/whip/session/unknown"}).status, 200);
  auto status = get_status(daemon);
  EXPECT_EQ(status.state(), kavri::StateConnected);
  EXPECT_EQ(status.session_id(), id);
  EXPECT_EQ(status.message(), "Streaming live");

  EXPECT_EQ(curl({"-X", "DELETE", base + current}).status, 200);
  // Read once, not polled: deleting the current session must disconnect at once.
  status = get_status(daemon);
  EXPECT_EQ(status.state(), kavri::StateDisconnected);
  EXPECT_EQ(status.session_id(), "");
  EXPECT_EQ(status.message(), "Disconnected");
  EXPECT_FALSE(status.has_connected_device());
  // And it stays so: no session is active, so the ticker has nothing to revive.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(get_status(daemon).state(), kavri::StateDisconnected);
}

// ------------------------------------------------------------------ pairing endpoint and page

TEST_F(SignalingTest, PairingRoadEndToEnd) {
  grpc::ClientContext start_ctx;
  kavri::PairingInfo offer;
  ASSERT_TRUE(daemon.client->StartPairing(&start_ctx, kavri::StartPairingRequest(), &offer).ok());
  std::string typed;
  // The code is shown with a space (as "ZZZ ZZZ" in a later test). Stripping it and lowering the
  // case checks that a code typed that way still pairs.
  for (char c : offer.six_digit_code()) {
    if (c != ' ') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ASSERT_EQ(typed.size(), 6u);
  // The unknown "extra" key is accepted, so unknown keys are ignored on this route.
  const std::string body = R"({"code_or_token":")" + typed +
                           R"(","device_id":"pixel-9-abc","device_name":"Pixel 9","platform":"android",)"
                           R"("fingerprint":"SHA256:PHONE","extra":1})";
  auto paired = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base + "/pair"});
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.body, R"({"success":true,"message":"Device paired successfully"})");
  EXPECT_EQ(paired.headers["content-type"], "application/json");

  grpc::ClientContext list_ctx;
  kavri::PairedDevicesList devices;
  ASSERT_TRUE(daemon.client->ListPairedDevices(&list_ctx, kavri::ListPairedDevicesRequest(), &devices).ok());
  ASSERT_EQ(devices.devices_size(), 1);
  EXPECT_EQ(devices.devices(0).device_id(), "pixel-9-abc");
  EXPECT_EQ(devices.devices(0).device_name(), "Pixel 9");

  // The daemon's HOME is the test's home directory, so the file is found under it.
  std::ifstream file(daemon.home->path() / ".config/kavri/paired_devices.json");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_THAT(content.str(), HasSubstr("\"pixel-9-abc\""));
  // The request's "fingerprint" is stored under a different key, with ": " spacing between key and
  // value.
  EXPECT_THAT(content.str(), HasSubstr("\"public_key_fingerprint\": \"SHA256:PHONE\""));

  // The same code a second time finds no offer, so a successful pairing closes the offer it used.
  auto again = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base + "/pair"});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"success":false,"message":"No active pairing session"})");
}

TEST_F(SignalingTest, EveryFailureRowOfThePairingEndpoint) {
  // A well-formed body, used while no offer is open, so only the final row reaches the offer
  // check.
  const std::string good = R"({"code_or_token":"ZZZZZZ","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})";
  const std::string kType = "Expected request with `Content-Type: application/json`";
  struct Row {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string body_prefix;
    bool exact;
  };
  const std::vector<Row> rows = {
      {"no content type", {"Content-Type:"}, good, 415, kType, true},
      {"curl's form default", {}, good, 415, kType, true},
      {"text/plain", {"Content-Type: text/plain"}, good, 415, kType, true},
      {"not well-formed", {"Content-Type: application/json"}, "{\"code_or_token\":", 400,
       "Failed to parse the request body as JSON: ", false},
      {"missing key", {"Content-Type: application/json"},
       R"({"code_or_token":"a","device_id":"d","device_name":"n","platform":"p"})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"wrong type", {"Content-Type: application/json"},
       R"({"code_or_token":"a","device_id":"d","device_name":"n","platform":7,"fingerprint":"f"})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {"repeated key", {"Content-Type: application/json"},
       R"({"code_or_token":"a","code_or_token":"b","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
       422, "Failed to deserialize the JSON body into the target type: ", false},
      {"no open offer", {"Content-Type: application/json"}, good, 401,
       R"({"success":false,"message":"No active pairing session"})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"-X", "POST"};
    // Each header needs its own -H.
    for (const auto& h : row.headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data-binary", row.body, base + "/pair"});
    auto reply = curl(args);
    EXPECT_EQ(reply.status, row.status);
    if (row.exact) {
      EXPECT_EQ(reply.body, row.body_prefix);
    } else {
      EXPECT_THAT(reply.body, StartsWith(row.body_prefix));
      EXPECT_GT(reply.body.size(), row.body_prefix.size());
    }
  }
  // 422 details name the key.
  auto missing = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"code_or_token":"a","device_id":"d","device_name":"n","platform":"p"})", base + "/pair"});
  // Prefix rows cannot check the detail, so this shows that a 422 names the missing key.
  EXPECT_THAT(missing.body, HasSubstr("fingerprint"));

  // With an open offer: a wrong code is refused and leaves the offer open.
  grpc::ClientContext ctx;
  kavri::PairingInfo offer;
  ASSERT_TRUE(daemon.client->StartPairing(&ctx, kavri::StartPairingRequest(), &offer).ok());
  // A code that cannot be the offered one. "ZZZZZZ" is used unless the offer is "ZZZ ZZZ", and
  // then "YYYYYY" is used instead.
  const std::string wrong = offer.six_digit_code() == "ZZZ ZZZ" ? "YYYYYY" : "ZZZZZZ";
  auto refused = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                       R"({"code_or_token":")" + wrong + R"(","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
                       base + "/pair"});
  EXPECT_EQ(refused.status, 401);
  // A different message from the no-offer case, so the two 401s can be told apart.
  EXPECT_EQ(refused.body, R"({"success":false,"message":"Invalid pairing token or code"})");
  // So does the right code with a name past the limit, which is refused
  // before the offer is looked at.
  auto too_long = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"code_or_token":")" + offer.six_digit_code() + R"(","device_id":"d","device_name":")" +
                            std::string(257, 'n') + R"(","platform":"p","fingerprint":"f"})",
                        base + "/pair"});
  // 257 bytes is one past the 256-byte limit. The full error text is fixed.
  EXPECT_EQ(too_long.status, 422);
  EXPECT_EQ(too_long.body, "Failed to deserialize the JSON body into the target type: device_name: invalid length "
                           "257, expected a string of at most 256 bytes");
  auto long_fingerprint = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                R"({"code_or_token":")" + offer.six_digit_code() +
                                    R"(","device_id":"d","device_name":"n","platform":"p","fingerprint":")" +
                                    std::string(257, 'f') + R"("})",
                                base + "/pair"});
  EXPECT_EQ(long_fingerprint.status, 422);
  EXPECT_EQ(long_fingerprint.body, "Failed to deserialize the JSON body into the target type: fingerprint: invalid "
                                   "length 257, expected a string of at most 256 bytes");
  // The offer survived the wrong code and both oversized bodies, so the right code now pairs.
  auto accepted = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        R"({"code_or_token":")" + offer.six_digit_code() +
                            R"(","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
                        base + "/pair"});
  EXPECT_EQ(accepted.status, 200);
}

TEST_F(SignalingTest, BrowserPageIsByteIdenticalOnEveryRequest) {
  auto first = curl({base + "/browser"});
  auto second = curl({base + "/browser"});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(first.body, second.body);
  EXPECT_THAT(first.body, HasSubstr("<title>Kavri \xE2\x80\x94 Browser Mode</title>"));
  // -I makes curl send HEAD.
  auto head = curl({"-I", base + "/browser"});
  EXPECT_EQ(head.status, 200);
  // HEAD announces the same length as the GET body, with no body sent.
  EXPECT_EQ(head.headers["content-length"], std::to_string(first.body.size()));
  EXPECT_EQ(head.body, "");
}

// ------------------------------------------------------------------ robustness

// Raises this process's open-file limit (and so the daemon's, started after)
// to its hard limit.
void raise_open_file_limit() {
  rlimit limit{};
  // Failure and an already-raised soft limit are both left alone. The daemon inherits whatever
  // limit results, since it is started afterwards.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Atomic because four threads run the coroutines that update these counters.
struct LoadResult {
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
};

// `count` POST /whip/session requests, all connections opened at once.
void concurrent_posts(std::uint16_t port, int count, LoadResult& result) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context context;
  const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  // All coroutines are spawned before the context runs, so the 2000 connections are all attempted
  // together once the threads start.
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          // Errors come back as values, so a failed step is counted as failed instead of raising.
          constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
          asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
          auto [connect_ec] = co_await socket.async_connect(target, tuple);
          if (connect_ec) {
            ++result.failed;
            co_return;
          }
          // 11 is Beast's encoding of HTTP/1.1.
          http::request<http::string_body> request{http::verb::post, "/whip/session", 11};
          request.set(http::field::host, "127.0.0.1");
          request.set(http::field::content_type, "application/sdp");
          request.body() = "v=0\r\n";
          // Sets Content-Length from the body.
          request.prepare_payload();
          auto [write_ec, written] = co_await http::async_write(socket, request, tuple);
          boost::beast::flat_buffer buffer;
          http::response<http::string_body> response;
          auto [read_ec, read] = co_await http::async_read(socket, buffer, response, tuple);
          // Created only when the write, the read and the 201 all succeeded.
          if (!write_ec && !read_ec && response.result_int() == 201) {
            ++result.created;
          } else {
            ++result.failed;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads share one context. run_for caps the run at 120 s, and coroutines still pending
  // then touch neither counter, so the sum check later falls short of 2000.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run_for(120s); });
  for (auto& t : threads) t.join();
}

class SignalingLoadTest : public SignalingTest {
 protected:
  // Runs once before any test of the suite, and so before the fixture constructs the daemon that
  // must inherit the raised limit.
  static void SetUpTestSuite() { raise_open_file_limit(); }
};

TEST_F(SignalingLoadTest, TwoThousandConcurrentPostsLeaveTheDaemonServingWithSixtyFourSessions) {
  LoadResult load;
  concurrent_posts(daemon.whip_port, 2000, load);
  EXPECT_EQ(load.created + load.failed, 2000);
  // All 2000 succeed, so a full registry evicts sessions rather than refusing new ones.
  EXPECT_EQ(load.created, 2000) << load.failed << " failed";

  EXPECT_EQ(curl({base + "/browser"}).status, 200);
  // The registry holds exactly 64: the oldest of 64 fresh sessions survives
  // until the 65th arrives.
  const auto oldest = create_session();
  for (int i = 0; i < 63; ++i) create_session();
  EXPECT_EQ(curl({"-X", "PATCH", "--data-binary", "x", base + oldest}).status, 204);
  create_session();
  EXPECT_EQ(curl({"-X", "PATCH", "--data-binary", "x", base + oldest}).status, 404);
  EXPECT_TRUE(daemon.process->wait_for_stdout("registry limit of 64 sessions reached", 1s));
}

TEST_F(SignalingTest, GarbageHugeHeadersAndStalledClientsDoNotStopOthers) {
  using kavri::net::testing::TestClient;
  // A client that stalls after its headers, one that stalls inside them, and
  // one that connects and says nothing: all held open while others are served.
  TestClient after_headers(daemon.whip_port, 30s);
  // Promises 100 body bytes but sends 3.
  ASSERT_TRUE(after_headers.send_raw("POST /whip/session HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nv=0"));
  TestClient in_headers(daemon.whip_port, 30s);
  // A header line left unfinished.
  ASSERT_TRUE(in_headers.send_raw("GET /browser HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
  TestClient silent(daemon.whip_port, 30s);

  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\x01\x02 / HTTP/9\r\n\r\n", 400},
      {"header of 1 MiB", "GET /browser HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024 * 1024, 'b') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(daemon.whip_port);
    auto reply = client.send_raw_and_read_response(c.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    // The daemon closes each bad connection after replying, and the page is still served after
    // every case.
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(curl({base + "/browser"}).status, 200);
  }
  // A session is still created while the three stalled connections stay open.
  EXPECT_EQ(post_session().status, 201);
  // The stalled ones end by time-out (header 10 s, body 15 s), without a reply.
  EXPECT_TRUE(in_headers.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(after_headers.closed_by_peer());
  EXPECT_EQ(curl({base + "/browser"}).status, 200);
}

// ------------------------------------------------------------------ log floods

// Runs `one` (a few requests on a kept-alive connection; false when the
// connection failed) over and over from four connections for `length`.
// Gives how many runs succeeded.
int flood(std::uint16_t port, std::chrono::seconds length,
          const std::function<bool(kavri::net::testing::TestClient&)>& one) {
  std::atomic<int> done{0};
  const auto end = std::chrono::steady_clock::now() + length;
  {
    // The jthreads join when this block ends, so `done` is read only after every thread has
    // stopped. Without the block, the return value would be read before the joins.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto client = std::make_unique<kavri::net::testing::TestClient>(port);
        // A run that starts just before `end` may finish after it.
        while (std::chrono::steady_clock::now() < end) {
          if (one(*client)) {
            ++done;
          } else {
            // A failed run replaces the connection, since a kept-alive one may be broken.
            client = std::make_unique<kavri::net::testing::TestClient>(port);
          }
        }
      });
    }
  }
  return done.load();
}

TEST_F(SignalingTest, FloodsOfRequestsCostAFewLogLinesASecond) {
  using kavri::net::testing::make_request;
  using kavri::net::testing::TestClient;
  namespace http = boost::beast::http;
  auto post = [](TestClient& client, const std::string& content_type) {
    return client.request(
        make_request(http::verb::post, "/whip/session", "v=0\r\n", {{"Content-Type", content_type}}));
  };
  // 4101 bytes in all. The expected warning keeps "text/" plus 251 x's, which is 256 bytes, and
  // reports the other 4101 - 256 = 3845 bytes.
  const std::string odd_type = "text/" + std::string(4096, 'x');
  struct Flood {
    std::string name;
    std::function<bool(TestClient&)> one;
    // What the first lines say, as a pattern.
    std::string first_line;
  };
  const std::vector<Flood> floods = {
      {"sessions past the registry's limit",
       [&](TestClient& c) {
         auto reply = post(c, "application/sdp");
         // Each run counts only when the POST got 201. Past 64 sessions, every run evicts one and
         // logs a close line.
         return reply && reply->result_int() == 201;
       },
       "INFO kavri_net::session: Closed session [0-9a-f-]{36} \\(registry limit of 64 sessions reached\\)\n"},
      {"a content type of 4 KiB",
       [&](TestClient& c) {
         auto reply = post(c, odd_type);
         return reply && reply->result_int() == 201;
       },
       "WARN kavri_net::whip: WHIP POST content-type was text/x{251}\\.\\.\\. \\(3845 more bytes\\)\n"},
      {"sessions created and deleted",
       [&](TestClient& c) {
         auto created = post(c, "application/sdp");
         if (!created || created->result_int() != 201) return false;
         // The DELETE goes to the Location the POST returned.
         auto deleted = c.request(make_request(http::verb::delete_, std::string((*created)[http::field::location])));
         return deleted && deleted->result_int() == 200;
       },
       "INFO kavri_net::session: Closed session [0-9a-f-]{36}\n"},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    // Only output written during this flood is examined.
    const std::size_t before = daemon.process->stdout_text().size();
    const int requests = flood(daemon.whip_port, 5s, f.one);
    // More than 40 runs a second, enough for the flood to outrun any per-second logging allowance.
    EXPECT_GT(requests, 200);
    const std::string added = daemon.process->stdout_text().substr(before);
    // A 4 KiB line for each of over 200 runs would alone pass 800 KiB, so this bound fails if
    // every request is logged.
    EXPECT_LT(added.size(), 256u * 1024u) << requests << " runs";
    EXPECT_TRUE(std::regex_search(added, std::regex(f.first_line))) << added.substr(0, 2000);
    // A later window's first line says how many were left out.
    EXPECT_THAT(added, HasSubstr(" similar lines not logged)\n"));
  }
  // The page is still served after all three floods.
  EXPECT_EQ(curl({base + "/browser"}).status, 200);
}

}  // namespace
}  // namespace kavri::daemon
