/*
 * Tests the bridge protocol without GTK: message decoding and each kind of refusal, the answer
 * envelopes, and the secret generator and script template.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <set>

namespace kavri::window {
namespace {

// A fixed secret in the same 32-hex-digit form that new_bridge_secret produces.
constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff";
constexpr std::string_view kPageUri = "kavri://localhost/index.html";

// Serialises a field object into the raw JSON text the page script would post.
std::string message(const nlohmann::json& fields) { return fields.dump(); }

TEST(BridgeMessage, ACallFromTheEmbeddedPageIsDecoded) {
  auto parsed = parse_bridge_message(
      message({{"secret", kSecret}, {"kind", "invoke"}, {"command", "forget_device"}, {"args", {{"deviceId", "d1"}}}}),
      kSecret, kPageUri);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& call = std::get<BridgeCall>(parsed.value());
  EXPECT_EQ(call.command, "forget_device");
  EXPECT_EQ(call.args, nlohmann::json({{"deviceId", "d1"}}));
}

TEST(BridgeMessage, MissingOrNullArgumentsBecomeAnEmptyObject) {
  // An absent args key and an explicit null must both decode to the empty object.
  for (const auto& fields : {nlohmann::json{{"secret", kSecret}, {"kind", "invoke"}, {"command", "get_status"}},
                             nlohmann::json{{"secret", kSecret}, {"kind", "invoke"}, {"command", "get_status"},
                                            {"args", nullptr}}}) {
    auto parsed = parse_bridge_message(message(fields), kSecret, kPageUri);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(std::get<BridgeCall>(parsed.value()).args, nlohmann::json::object());
  }
}

TEST(BridgeMessage, RefusedWithoutTheSecretOrOutsideTheEmbeddedPage) {
  const nlohmann::json good = {{"secret", kSecret}, {"kind", "invoke"}, {"command", "get_status"}};
  // wrong has the right length but different final digits, so it reaches the byte comparison.
  // shorter fails on length, while absent and number fail before any comparison.
  nlohmann::json wrong = good;
  wrong["secret"] = "00112233445566778899aabbccddeefe";
  nlohmann::json shorter = good;
  shorter["secret"] = "0011";
  nlohmann::json absent = good;
  absent.erase("secret");
  nlohmann::json number = good;
  number["secret"] = 7;
  // Every case must give exactly kRefusedText. "[1,2]" is JSON but not an object. "not json" from
  // another origin is refused before parsing. The localhost.example.com address fails because the
  // prefix needs a slash right after localhost.
  const struct {
    std::string text;
    std::string_view document;
  } cases[] = {
      {message(wrong), kPageUri},
      {message(shorter), kPageUri},
      {message(absent), kPageUri},
      {message(number), kPageUri},
      {"[1,2]", kPageUri},
      {"not json", "https://example.com/"},
      {message(good), "https://example.com/"},
      {message(good), "kavri://localhost.example.com/index.html"},
      {message(good), "kavri://evil/index.html"},
      {message(good), "about:blank"},
      {message(good), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(c.text, kSecret, c.document);
    ASSERT_FALSE(parsed) << c.text << " in " << c.document;
    EXPECT_EQ(parsed.error().message(), kRefusedText);
  }
  // An empty secret (none could be made) refuses everything.
  absent["secret"] = "";
  // The message's secret and the expected secret are both empty here, so they would compare equal.
  // Only the empty-secret check in parse_bridge_message refuses this message.
  EXPECT_FALSE(parse_bridge_message(message(absent), "", kPageUri));
}

TEST(BridgeMessage, TextThatIsNotJsonIsRefusedAsUnreadable) {
  const std::string secret(kSecret);
  // What the page's script makes of an argument holding a lone surrogate.
  const std::string lone_surrogate = R"({"secret":")" + secret +
                                     R"(","kind":"invoke","command":"forget_device","args":{"deviceId":"\ud800"}})";
  for (const std::string& text : {lone_surrogate, std::string("not json"), std::string()}) {
    auto parsed = parse_bridge_message(text, kSecret, kPageUri);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), kUnreadableText) << text;
  }
}

// Each case is matched by substring, which leaves the "malformed bridge message" prefix out of the
// expected texts.
TEST(BridgeMessage, MalformedCallsAreDescribed) {
  const struct {
    nlohmann::json fields;
    std::string_view error;
  } cases[] = {
      {{{"secret", kSecret}, {"kind", "invoke"}, {"command", 3}}, "command must be a string"},
      {{{"secret", kSecret}, {"kind", "invoke"}}, "command must be a string"},
      {{{"secret", kSecret}, {"kind", "invoke"}, {"command", "set_paused"}, {"args", {1, 2}}},
       "invalid args for command set_paused: expected an object"},
      {{{"secret", kSecret}, {"kind", "invoke"}, {"command", "set_paused"}, {"args", "x"}},
       "invalid args for command set_paused: expected an object"},
      {{{"secret", kSecret}, {"kind", "other"}}, "unknown kind"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(message(c.fields), kSecret, kPageUri);
    ASSERT_FALSE(parsed) << c.fields;
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
  }
}

// A drag message needs only the secret and the kind; no command or args are read.
TEST(BridgeMessage, DragRequest) {
  auto parsed = parse_bridge_message(message({{"secret", kSecret}, {"kind", "drag"}}), kSecret, kPageUri);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::holds_alternative<DragRequest>(parsed.value()));
}

TEST(BridgeEnvelope, ResolvedCarriesTheResultRejectedTheText) {
  auto ok = resolved_envelope(R"({"message":"Connected"})");
  ASSERT_TRUE(ok);
  // The resolved envelope is parsed back and compared as JSON, so the test does not depend on its
  // spacing.
  EXPECT_EQ(nlohmann::json::parse(ok.value()), nlohmann::json({{"ok", true}, {"value", {{"message", "Connected"}}}}));
  // Two concatenated values, a truncated value and empty text are each not exactly one JSON value.
  EXPECT_FALSE(resolved_envelope("{\"a\":1} {\"b\":2}"));
  EXPECT_FALSE(resolved_envelope("{\"a\":"));
  EXPECT_FALSE(resolved_envelope(""));
  // A rejection carries its text through as the error string. The following check shows that a
  // byte that is not UTF-8 still produces parseable JSON.
  EXPECT_EQ(nlohmann::json::parse(rejected_envelope("command x not found")),
            nlohmann::json({{"ok", false}, {"error", "command x not found"}}));
  // Text that is not UTF-8 still makes a valid envelope.
  EXPECT_TRUE(nlohmann::json::accept(rejected_envelope("bad \xff byte")));
}

TEST(BridgeSecret, HexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string secret = new_bridge_secret();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(secret);
  }
  // Eight distinct values show the generator does not return a constant; with 128 random bits, a
  // collision among eight is not expected.
  EXPECT_EQ(seen.size(), 8u);
  // The template's placeholder must have been replaced by the secret.
  EXPECT_NE(bridge_script(kSecret).find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace kavri::window
