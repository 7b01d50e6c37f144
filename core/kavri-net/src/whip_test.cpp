/*
 * Runs the WHIP router on a live test server and drives it over HTTP. The fixture's server factory
 * builds the SessionManager on the server's executor and wires fixed callbacks into a Guarded
 * TestState. Those callbacks record every started and closed id, so tests can compare replies with
 * the registry and the state afterwards. A temporary config directory backs the PairingManager,
 * and a log capture on the WHIP logger lets tests count warnings. A second suite calls
 * handle_pairing directly with a controllable clock to reach offer expiry.
 */
#include "whip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "browser_page.h"
#include "pair_endpoint.h"
#include "log_capture.h"
#include "logging.h"
#include "sdp_answer.h"
#include "temp_dir.h"
#include "test_http.h"

namespace kavri::net {
namespace {

using ::testing::HasSubstr;
using testing::fetch;
using testing::make_request;

// A stand-in for the daemon's state record.
struct TestState {
  int connection_state = 0;
  std::string session_id;
  std::string message = "Ready to connect";
  std::vector<std::string> started;
  std::vector<std::string> closed;
};

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WhipRouterTest : public ::testing::Test {
 protected:
  // The body runs before any member is destroyed. Without it, members would go in reverse
  // declaration order, so server would be destroyed before sessions.
  ~WhipRouterTest() override {
    sessions.reset();  // the registry must go before the server's io_context
  }

  kavri::testing::TempDir config;
  kavri::testing::LogCapture log{"kavri_net::whip"};
  // Shared with the router through WhipServerState. Tests read it with state->with, which takes
  // the same mutex the callbacks run under.
  std::shared_ptr<Guarded<TestState>> state = std::make_shared<Guarded<TestState>>();
  std::shared_ptr<PairingManager> pairing =
      std::make_shared<PairingManager>("127.0.0.1", 8443, "SHA256:0123456789AB...", system_utc_now, config.path());
  std::shared_ptr<SessionManager> sessions;
  // Called by the test server with its executor; assigning sessions here is how the fixture gets
  // hold of the registry the router uses.
  testing::TestServer server{[this](boost::asio::any_io_executor executor) {
    sessions = std::make_shared<SessionManager>(executor);
    // Aggregate order: registry, pairing manager, state, then the start callback and the close
    // callback.
    WhipServerState<TestState> whip{sessions, pairing, state,
                                    [](TestState& s, const std::string& id) {
                                      s.connection_state = 3;
                                      s.session_id = id;
                                      s.message = "Streaming live";
                                      s.started.push_back(id);
                                    },
                                    [](TestState& s, const std::string& id) { s.closed.push_back(id); }};
    return create_whip_router(whip);
  }};

  std::optional<HttpResponse> send(http::verb method, std::string target, std::string body = {},
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return fetch(server.port(), make_request(method, std::move(target), std::move(body), std::move(headers)));
  }
  std::string post_session() {
    auto reply = send(http::verb::post, "/whip/session", "v=0\r\n", {{"Content-Type", "application/sdp"}});
    EXPECT_TRUE(reply && reply->result_int() == 201);
    // Empty when no reply arrived, and in that case the EXPECT above has already failed the test.
    return reply ? std::string((*reply)[http::field::location]) : std::string();
  }
  // The lines logged at warning level or above.
  std::vector<std::string> warning_lines() {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      // Captured lines begin with their level name and a bar, so anything not trace, debug or info
      // counts as a warning or worse.
      if (!line.starts_with("trace|") && !line.starts_with("debug|") && !line.starts_with("info|")) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }
};

TEST_F(WhipRouterTest, PostAnswersTheFixedSdpWithLocationAndStartsTheSession) {
  const auto before = unix_millis_now();
  // The offer's origin line names another address and version. The answer checked below does not
  // depend on it, which shows the offer is not read.
  auto reply = send(http::verb::post, "/whip/session", "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\n",
                    {{"Content-Type", "application/sdp"}});
  const auto after = unix_millis_now();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 201);
  EXPECT_EQ((*reply)[http::field::content_type], "application/sdp");
  const std::string location((*reply)[http::field::location]);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(location, match, std::regex("/whip/session/([0-9a-f-]{36})"))) << location;
  const std::string id = match[1];

  const std::string& body = reply->body();
  std::smatch origin;
  // The answer's origin line carries a number bounded by clock readings taken just before and
  // after the request. So it must be the server's Unix time in milliseconds at the moment it
  // answered.
  ASSERT_TRUE(std::regex_search(body, origin, std::regex("^o=- ([1-9][0-9]*) 2 IN IP4 127\\.0\\.0\\.1\r$",
                                                         std::regex::multiline)));
  const auto millis = std::stoll(origin[1]);
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  // The answer's exact text is checked in sdp_answer_test.cpp.
  EXPECT_EQ(body, sdp_answer(millis));

  // The start callback ran under the state lock and set all three fields for the new id.
  state->with([&](TestState& s) {
    EXPECT_EQ(s.connection_state, 3);
    EXPECT_EQ(s.session_id, id);
    EXPECT_EQ(s.started, std::vector<std::string>{id});
  });
  EXPECT_EQ(sessions->get_active_session()->id(), id);
}

TEST_F(WhipRouterTest, ContentTypeWarningFollowsTheSubstringRule) {
  struct Case {
    std::optional<std::string> content_type;
    bool warns;
  };
  // Warnings come from a case-sensitive substring search, so any text containing application/sdp
  // passes and the capitalised form warns. An absent or empty header never warns.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"application/sdp", false},
      {"application/sdp; charset=utf-8", false},
      {"x-application/sdp-foo", false},
      {"text/plain", true},
      {"Application/SDP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<absent>"));
    // Counts are compared per case, since lines from earlier cases stay in the capture.
    const auto before = warning_lines().size();
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    // An empty body is valid UTF-8, so every case still creates a session and gets the answer.
    auto reply = send(http::verb::post, "/whip/session", "", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 201);
    EXPECT_THAT(reply->body(), ::testing::EndsWith("a=sctp-port:5000\r\n"));
    const auto lines = warning_lines();
    ASSERT_EQ(lines.size(), before + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_THAT(lines.back(), HasSubstr("WHIP POST content-type was " + *c.content_type));
    }
  }
}

TEST_F(WhipRouterTest, TwoSessionsArePatchedAndDeletedByTheirLocations) {
  const auto first = post_session();
  const auto second = post_session();
  ASSERT_NE(first, second);
  // The newest session becomes the active one.
  EXPECT_EQ("/whip/session/" + sessions->get_active_session()->id(), second);

  for (const auto& location : {first, second}) {
    auto patched = send(http::verb::patch, location, "a=candidate:1 1 udp 2130706431 192.168.1.5 50000 typ host");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->result_int(), 204);
    EXPECT_EQ(patched->body(), "");
  }
  auto deleted = send(http::verb::delete_, first);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->result_int(), 200);
  EXPECT_EQ(deleted->body(), "");
  // Closing the older session leaves the newer one active.
  EXPECT_EQ("/whip/session/" + sessions->get_active_session()->id(), second);

  auto gone = send(http::verb::patch, first, "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->result_int(), 404);
  EXPECT_EQ(gone->body(), "Session not found");
  EXPECT_EQ((*gone)[http::field::content_type], "text/plain; charset=utf-8");

  // An id the registry never issued still gets 200 and is still reported to the close callback,
  // which is why closed ends up with three entries.
  EXPECT_EQ(send(http::verb::delete_, "/whip/session/00000000-0000-4000-8000-000000000000")->result_int(), 200);
  EXPECT_EQ("/whip/session/" + sessions->get_active_session()->id(), second);
  EXPECT_EQ(send(http::verb::delete_, second)->result_int(), 200);
  EXPECT_EQ(sessions->get_active_session(), nullptr);

  state->with([&](TestState& s) {
    EXPECT_EQ(s.started.size(), 2u);  // PATCH and DELETE never start a session
    ASSERT_EQ(s.closed.size(), 3u);   // every DELETE reports its id, known or not
    EXPECT_EQ("/whip/session/" + s.closed[0], first);
    // closed[1] is the unknown id; only the first and last entries are checked against the
    // Locations.
    EXPECT_EQ("/whip/session/" + s.closed[2], second);
  });
}

TEST_F(WhipRouterTest, BodiesThatAreNotUtf8AreRejectedBeforeTheHandler) {
  for (auto [method, target] : {std::pair{http::verb::post, std::string("/whip/session")},
                                std::pair{http::verb::patch, std::string("/whip/session/x")}}) {
    // Byte 0xFF never appears in UTF-8, so the body fails at index 3, its fourth byte.
    auto reply = send(method, target, "v=0\xFF", {{"Content-Type", "application/sdp"}});
    ASSERT_TRUE(reply);
    // The PATCH target names no session, yet the reply is 400, not 404: the UTF-8 check runs
    // before the registry lookup.
    EXPECT_EQ(reply->result_int(), 400);
    EXPECT_EQ(reply->body(), "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  }
  // Neither request reached create_session or the start callback.
  EXPECT_EQ(sessions->session_count(), 0u);
  state->with([](TestState& s) { EXPECT_TRUE(s.started.empty()); });
}

TEST_F(WhipRouterTest, UnknownPathsAndMethodsGetEmpty404And405) {
  // 405 where some route matches the path but not the method, 404 where no route matches the path;
  // both replies carry an empty body.
  const std::vector<std::tuple<http::verb, std::string, unsigned>> cases = {
      {http::verb::get, "/whip/session", 405},  {http::verb::get, "/whip", 404},
      {http::verb::post, "/browser", 405},      {http::verb::get, "/pair", 405},
      {http::verb::get, "/whip/session/x", 405}, {http::verb::post, "/whip/session/x", 405},
      {http::verb::get, "/favicon.ico", 404},
  };
  for (const auto& [method, target, status] : cases) {
    SCOPED_TRACE(target);
    auto reply = send(method, target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), status);
    EXPECT_EQ(reply->body(), "");
  }
}

TEST_F(WhipRouterTest, BrowserPageIsTheSameBytesEveryTime) {
  auto first = send(http::verb::get, "/browser");
  auto second = send(http::verb::get, "/browser");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ((*first)[http::field::content_type], "text/html; charset=utf-8");
  // Two fetches give identical bytes, equal to browser_page_html(), so the page carries nothing
  // that differs per request.
  EXPECT_EQ(first->body(), second->body());
  EXPECT_EQ(first->body(), browser_page_html());
  const std::string& page = first->body();
  for (const char* needle :
       {"<html lang=\"en\">", "<title>Kavri \xE2\x80\x94 Browser Mode</title>", "<h1>Kavri Browser Mode</h1>",
        "No app required \xC2\xB7 Standard WebRTC", "id=\"preview\" autoplay playsinline muted",
        "id=\"startBtn\">Start Streaming<", "fetch('/whip/session'", "'Content-Type': 'application/sdp'",
        "type: 'answer'", "'Streaming Live'", "alert('Error accessing camera: ' + e.message)",
        "width: 1280, height: 720, frameRate: 30", "background: #0F0F0F"}) {
    EXPECT_THAT(page, HasSubstr(needle));
  }
  // The page must not mention the pairing endpoint.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("/pair")));
}

TEST_F(WhipRouterTest, PairingRoadFromOfferToVerdict) {
  // Builds a pairing request body with a fixed device and the given code or token.
  const auto body = [](std::string code) {
    return R"({"code_or_token":")" + code +
           R"(","device_id":"pix-9","device_name":"Pixel 9","platform":"android","fingerprint":"SHA256:FF"})";
  };
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};

  auto none = send(http::verb::post, "/pair", body("ABCDEF"), json);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->result_int(), 401);
  EXPECT_EQ(none->body(), R"({"success":false,"message":"No active pairing session"})");
  EXPECT_EQ((*none)[http::field::content_type], "application/json");

  const auto offer = pairing->create_pairing_session();
  // Chooses whichever of two codes differs from the offer's, so the attempt is wrong by
  // construction.
  auto wrong = send(http::verb::post, "/pair", body("ZZZZZZ" == offer.code ? "YYYYYY" : "ZZZZZZ"), json);
  EXPECT_EQ(wrong->result_int(), 401);
  EXPECT_EQ(wrong->body(), R"({"success":false,"message":"Invalid pairing token or code"})");

  std::string typed;
  // Retypes the offered code in lowercase with its spaces dropped; the 200 below shows pairing
  // accepts that form.
  for (char c : offer.code) {
    if (c != ' ') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto paired = send(http::verb::post, "/pair", body(typed), json);
  EXPECT_EQ(paired->result_int(), 200);
  EXPECT_EQ(paired->body(), R"({"success":true,"message":"Device paired successfully"})");
  EXPECT_EQ((*paired)[http::field::content_type], "application/json");
  ASSERT_EQ(pairing->list_devices().size(), 1u);
  EXPECT_EQ(pairing->list_devices()[0].device_name, "Pixel 9");

  // A successful pairing consumes the offer, so the same code a second time finds no active
  // session.
  auto again = send(http::verb::post, "/pair", body(typed), json);
  EXPECT_EQ(again->result_int(), 401);
  EXPECT_EQ(again->body(), R"({"success":false,"message":"No active pairing session"})");
}

}  // namespace
}  // namespace kavri::net

namespace kavri::net {
namespace {

using testing::make_request;

TEST(PairEndpointExpiryTest, AnExpiredOfferAnswers401AndIsCleared) {
  kavri::testing::TempDir config;
  auto now = std::make_shared<UtcTime>(system_utc_now());
  // The clock lambda reads through the shared pointer, so moving *now forward changes what the
  // manager sees without sleeping.
  PairingManager pairing("127.0.0.1", 8443, "SHA256:0123456789AB...", [now] { return *now; }, config.path());
  const auto offer = pairing.create_pairing_session();
  const auto request = make_request(
      http::verb::post, "/pair",
      R"({"code_or_token":")" + offer.token + R"(","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
      {{"Content-Type", "application/json"}});
  *now += std::chrono::seconds(121);
  // 121 seconds after the offer, the verdict is "expired". The second call then finds no session,
  // which shows the expired offer was cleared rather than kept.
  auto expired = handle_pairing(pairing, request);
  EXPECT_EQ(expired.result_int(), 401);
  EXPECT_EQ(expired.body(), R"({"success":false,"message":"Pairing session expired"})");
  auto cleared = handle_pairing(pairing, request);
  EXPECT_EQ(cleared.body(), R"({"success":false,"message":"No active pairing session"})");
}

}  // namespace
}  // namespace kavri::net
