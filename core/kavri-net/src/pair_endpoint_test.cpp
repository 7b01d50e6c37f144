/*
 * Checks extract_pair_request, which turns a POST to /pair into either a decoded PairRequest or a
 * ready HttpResponse rejection, and to_json, which renders the pairing reply. Each request comes
 * from pair_request, built from a body and an optional Content-Type, and each test checks which
 * alternative of the returned variant it gets. Rejections fall into three classes, each tested by
 * status and text: 415 for the media type, 400 for JSON syntax and 422 for content that does not
 * fit the five string members, including a UTF-8 byte limit on stored texts. Reply texts are
 * compared with the JSON library's own dump.
 */
#include "pair_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "test_http.h"

namespace kavri::net {
namespace {

using ::testing::StartsWith;
using testing::make_request;

// A request whose five members are all strings; tests use it whole as the accepted case, or as the
// base that one field is swapped into.
constexpr std::string_view kValid =
    R"({"code_or_token":"abc def","device_id":"d1","device_name":"Phone","platform":"ios","fingerprint":"fp"})";

// Passing std::nullopt leaves out the Content-Type header entirely, which is how the 415 case with
// no content type is built; any other value, even a malformed one, is sent as given.
HttpRequest pair_request(std::string body, std::optional<std::string> content_type = "application/json") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (content_type) headers.emplace_back("Content-Type", *content_type);
  return make_request(http::verb::post, "/pair", std::move(body), std::move(headers));
}

// Together, the accepted types show that matching ignores letter case, parameters after ';' and
// surrounding spaces, and takes a +json structured suffix as JSON.
TEST(PairEndpointTest, AcceptsJsonContentTypesAndDecodesTheFiveMembers) {
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.kavri+json", " application/json ;q=1"}) {
    SCOPED_TRACE(type);
    auto extracted = extract_pair_request(pair_request(std::string(kValid), type));
    ASSERT_TRUE(std::holds_alternative<PairRequest>(extracted));
    const auto& request = std::get<PairRequest>(extracted);
    EXPECT_EQ(request.code_or_token, "abc def");
    EXPECT_EQ(request.device_id, "d1");
    EXPECT_EQ(request.device_name, "Phone");
    EXPECT_EQ(request.platform, "ios");
    EXPECT_EQ(request.fingerprint, "fp");
  }
}

// One rejected request, with the status it must get and the text its plain-text body must start
// with.
struct RejectionCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string body_prefix;
  // An empty string puts no condition on the detail, because every string contains the empty
  // substring.
  std::string detail_mentions;  // must appear after the prefix
};

TEST(PairEndpointTest, RejectionsCarryTheirStatusAndFixedPrefix) {
  const std::string kType = "Expected request with `Content-Type: application/json`";
  const std::string kSyntax = "Failed to parse the request body as JSON: ";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  // The cases are grouped by status: a missing or non-JSON media type gives 415; an empty body,
  // truncated text, trailing bytes or invalid UTF-8 fails parsing with 400; valid JSON of the
  // wrong shape gives 422.
  const std::vector<RejectionCase> cases = {
      {"no content type", std::nullopt, std::string(kValid), 415, kType, ""},
      {"text/plain", "text/plain", std::string(kValid), 415, kType, ""},
      {"json without application", "json", std::string(kValid), 415, kType, ""},
      {"applicationjson suffix lookalike", "application/jsonx", std::string(kValid), 415, kType, ""},
      {"truncated", "application/json", R"({"code_or_token":"a")", 400, kSyntax, ""},
      {"not json", "application/json", "code=ABCDEF", 400, kSyntax, ""},
      {"empty body", "application/json", "", 400, kSyntax, ""},
      {"trailing garbage", "application/json", std::string(kValid) + "x", 400, kSyntax, ""},
      {"invalid utf-8", "application/json", "{\"code_or_token\":\"\xFF\"}", 400, kSyntax, ""},
      {"missing fingerprint", "application/json",
       R"({"code_or_token":"a","device_id":"d","device_name":"n","platform":"p"})", 422, kData, "fingerprint"},
      {"number id", "application/json",
       R"({"code_or_token":"a","device_id":5,"device_name":"n","platform":"p","fingerprint":"f"})", 422, kData,
       "device_id"},
      {"null name", "application/json",
       R"({"code_or_token":"a","device_id":"d","device_name":null,"platform":"p","fingerprint":"f"})", 422, kData,
       "device_name"},
      {"repeated key", "application/json",
       R"({"code_or_token":"a","device_id":"d","device_id":"e","device_name":"n","platform":"p","fingerprint":"f"})",
       422, kData, "device_id"},
      {"array", "application/json", "[1,2]", 422, kData, "PairRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extracted = extract_pair_request(pair_request(c.body, c.content_type));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(extracted));
    const auto& response = std::get<HttpResponse>(extracted);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_THAT(response.body(), StartsWith(c.body_prefix));
    // A 415 body is exactly the fixed sentence with no detail, while 400 and 422 bodies must carry
    // some explanation after their prefix.
    if (c.status == 415) {
      EXPECT_EQ(response.body(), c.body_prefix);
    } else {
      EXPECT_GT(response.body().size(), c.body_prefix.size());
    }
    // Checks only the part after the prefix, so a field name that happens to occur in the prefix
    // cannot satisfy the check.
    EXPECT_THAT(response.body().substr(c.body_prefix.size()), ::testing::HasSubstr(c.detail_mentions));
  }
}

// Unknown keys at any depth are skipped, and a key counts as repeated only among the request
// object's own members. So "k" twice inside "extra", or "device_id" twice in a nested object, does
// not trigger the 422 that a repeated top-level device_id gets.
TEST(PairEndpointTest, ExtraKeysAreIgnored) {
  // Keys repeated inside nested values are no repeated members.
  for (const char* body : {
           R"({"extra":{"a":[1,{"device_id":1}]},"code_or_token":"t","device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
           R"({"extra":{"k":1,"k":{"device_id":1,"device_id":2}},"list":[{"a":1,"a":1}],"code_or_token":"t",)"
           R"("device_id":"d","device_name":"n","platform":"p","fingerprint":"f"})",
       }) {
    SCOPED_TRACE(body);
    auto extracted = extract_pair_request(pair_request(body));
    ASSERT_TRUE(std::holds_alternative<PairRequest>(extracted));
    const auto& decoded = std::get<PairRequest>(extracted);
    EXPECT_EQ(decoded.device_id, "d");
    // Joining the four one-letter values checks all of them at once: "t" + "n" + "p" + "f" gives
    // "tnpf" only when each member came from its own top-level key.
    EXPECT_EQ(decoded.code_or_token + decoded.device_name + decoded.platform + decoded.fingerprint, "tnpf");
  }
}

// The reply is compact JSON with success before message, and a quote inside the message is escaped
// with a backslash.
TEST(PairEndpointTest, ResponseIsCompactJsonInMemberOrder) {
  EXPECT_EQ(to_json({true, "Device paired successfully"}), R"({"success":true,"message":"Device paired successfully"})");
  EXPECT_EQ(to_json({false, "say \"hi\""}), R"({"success":false,"message":"say \"hi\""})");
}

// Each message is rendered with both success values, and the result must equal what
// nlohmann::ordered_json dumps for the same two members in the same order, so escaping follows the
// library for every case below.
TEST(PairEndpointTest, ResponseEscapesAsTheLibraryDumps) {
  // The NUL case is built with an explicit length of 12 so that the byte after "nul " is kept
  // instead of ending the string.
  const std::vector<std::string> messages = {
      "",
      "plain text",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f",
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xB1",
      "mixed \"\xC3\xA9\"\n",
  };
  for (const auto& message : messages) {
    for (const bool success : {false, true}) {
      SCOPED_TRACE(message);
      nlohmann::ordered_json expected;
      expected["success"] = success;
      expected["message"] = message;
      EXPECT_EQ(to_json({success, message}), expected.dump());
    }
  }
}

// One rejection whose status and whole body text must match exactly.
struct ExactRejection {
  std::string body;
  unsigned status;
  std::string text;
};

// Each body gets exactly one message, naming the fault met first. A repeated key wins over a wrong
// type, as in code_or_token given 1 then "t". Among repeats, the first key found repeated in
// document order is named: "b" in a,b,b,a. A null device_id is reported before the numeric
// device_name and the missing fingerprint after it. Top-level non-objects are described by kind,
// and 1e3 appears as `1000.0`.
TEST(PairEndpointTest, RejectionTextsNameTheFirstFault) {
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string kRest = R"("device_name":"n","platform":"p","fingerprint":"f"})";
  const std::vector<ExactRejection> cases = {
      {"", 400,
       "Failed to parse the request body as JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"null", 422, kData + "invalid type: null, expected struct PairRequest"},
      {"true", 422, kData + "invalid type: boolean `true`, expected struct PairRequest"},
      {"-3", 422, kData + "invalid type: integer `-3`, expected struct PairRequest"},
      {"7", 422, kData + "invalid type: integer `7`, expected struct PairRequest"},
      {"1.5", 422, kData + "invalid type: floating point `1.5`, expected struct PairRequest"},
      {R"("text")", 422, kData + "invalid type: value, expected struct PairRequest"},
      {R"([{"a":1,"a":2}])", 422, kData + "invalid type: sequence, expected struct PairRequest"},
      {"{}", 422, kData + "missing field `code_or_token`"},
      {R"({"x":1,"x":2})", 422, kData + "duplicate field `x`"},
      {R"({"a":1,"b":1,"b":2,"a":2})", 422, kData + "duplicate field `b`"},
      {R"({"code_or_token":1,"code_or_token":"t"})", 422, kData + "duplicate field `code_or_token`"},
      {R"({"device_id":1})", 422, kData + "missing field `code_or_token`"},
      {R"({"code_or_token":1})", 422, kData + "code_or_token: invalid type: integer `1`, expected a string"},
      {R"({"code_or_token":"t","device_id":{"a":"b"},)" + kRest, 422,
       kData + "device_id: invalid type: map, expected a string"},
      {R"({"code_or_token":"t","device_id":["d"],)" + kRest, 422,
       kData + "device_id: invalid type: sequence, expected a string"},
      {R"({"code_or_token":"t","device_id":1e3,)" + kRest, 422,
       kData + "device_id: invalid type: floating point `1000.0`, expected a string"},
      {R"({"code_or_token":"t","device_id":false,)" + kRest, 422,
       kData + "device_id: invalid type: boolean `false`, expected a string"},
      {R"({"code_or_token":"t","device_id":null,"device_name":5,"platform":"p"})", 422,
       kData + "device_id: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto extracted = extract_pair_request(pair_request(c.body));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(extracted));
    const auto& response = std::get<HttpResponse>(extracted);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.text);
  }
}

// The stored texts are bounded in bytes of UTF-8, not in characters.
TEST(PairEndpointTest, StoredTextsLongerThanTheLimitAreRefusedNamingFieldAndLimit) {
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  std::string two_byte_characters;  // 128 characters, 256 bytes
  for (int i = 0; i < 128; ++i) two_byte_characters += "\xC3\xA9";
  std::string three_byte_characters;  // 86 characters, 258 bytes
  for (int i = 0; i < 86; ++i) three_byte_characters += "\xE2\x82\xAC";
  struct Row {
    std::string text;
    // Empty for a text that must be accepted; otherwise the byte length the rejection must report.
    std::optional<std::size_t> refused_length;
  };
  const std::vector<Row> rows = {
      {std::string(kMaxPairTextBytes, 'x'), std::nullopt},
      {two_byte_characters, std::nullopt},
      {std::string(kMaxPairTextBytes + 1, 'x'), kMaxPairTextBytes + 1},
      {three_byte_characters, 258},
      {std::string(1'000'000, 'x'), 1'000'000},
  };
  for (const char* field : {"device_id", "device_name", "platform", "fingerprint"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(field) + " of " + std::to_string(row.text.size()) + " bytes");
      // The valid body is reparsed as ordered_json so that replacing one member keeps the member
      // order, and dump() escapes the long text as valid JSON.
      nlohmann::ordered_json body = nlohmann::ordered_json::parse(kValid);
      body[field] = row.text;
      auto extracted = extract_pair_request(pair_request(body.dump()));
      if (row.refused_length) {
        ASSERT_TRUE(std::holds_alternative<HttpResponse>(extracted));
        const auto& response = std::get<HttpResponse>(extracted);
        EXPECT_EQ(response.result_int(), 422u);
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(response.body(), kData + field + ": invalid length " + std::to_string(*row.refused_length) +
                                       ", expected a string of at most 256 bytes");
      } else {
        ASSERT_TRUE(std::holds_alternative<PairRequest>(extracted));
        const auto& decoded = std::get<PairRequest>(extracted);
        // Maps each field name to its member of the decoded request, so the loop can compare
        // whichever field it replaced.
        const std::map<std::string_view, const std::string*> members = {
            {"device_id", &decoded.device_id},
            {"device_name", &decoded.device_name},
            {"platform", &decoded.platform},
            {"fingerprint", &decoded.fingerprint}};
        EXPECT_EQ(*members.at(field), row.text);
      }
    }
  }
}

}  // namespace
}  // namespace kavri::net
