/*
 * Exercises Router::handle through an echo router whose routes reply with their verb and the
 * decoded {id}, so each body shows which route answered. Table cases cover matching, 404 against
 * 405, and percent-decoding with its 400 errors. Further tests pin the headers every reply
 * carries, the CORS preflight, HEAD on a GET route, and the messages utf8_error gives.
 */
#include "router.h"

#include <gtest/gtest.h>

#include "test_http.h"

namespace kavri::net {
namespace {

using testing::make_request;

// Echoes which route answered and the decoded id.
Router echo_router() {
  // Both /items/{id} routes share one pattern under different verbs, which is what turns a GET on
  // that path into a 405 with an Allow list rather than a 404.
  Router router;
  router.add(http::verb::post, "/items", [](const HttpRequest&, const PathParams&) {
    return make_response(http::status::created, "post items");
  });
  router.add(http::verb::patch, "/items/{id}", [](const HttpRequest&, const PathParams& params) {
    return make_response(http::status::ok, "patch " + params.get("id"));
  });
  router.add(http::verb::delete_, "/items/{id}", [](const HttpRequest&, const PathParams& params) {
    return make_response(http::status::ok, "delete " + params.get("id"));
  });
  router.add(http::verb::get, "/page", [](const HttpRequest&, const PathParams&) {
    return make_response(http::status::ok, "<p>page</p>", "text/html");
  });
  return router;
}

struct RouteCase {
  http::verb method;
  std::string target;
  unsigned status;
  std::string body;
};

TEST(RouterTest, MatchesMethodAndPathAndDecodesTheParameter) {
  const Router router = echo_router();
  // 405 means a route's path matched but not under this verb, and 404 means no route's path
  // matched. The query and the scheme-and-host prefix are ignored. %2F decodes to a slash inside
  // the parameter instead of splitting the path, so "/items/a%20b%2Fc" still reaches the {id}
  // route.
  const std::vector<RouteCase> cases = {
      {http::verb::post, "/items", 201, "post items"},
      {http::verb::post, "/items?x=1", 201, "post items"},
      {http::verb::post, "http://127.0.0.1:8443/items", 201, "post items"},
      {http::verb::patch, "/items/abc-123", 200, "patch abc-123"},
      {http::verb::delete_, "/items/a%20b%2Fc", 200, "delete a b/c"},
      {http::verb::patch, "/items/%C3%A9t%C3%A9", 200, "patch \xC3\xA9t\xC3\xA9"},
      {http::verb::get, "/items", 405, ""},
      {http::verb::put, "/items/abc", 405, ""},
      {http::verb::post, "/page", 405, ""},
      {http::verb::get, "/", 404, ""},
      {http::verb::get, "/item", 404, ""},
      {http::verb::patch, "/items/", 404, ""},  // a parameter is never empty
      {http::verb::patch, "/items/a/b", 404, ""},
      {http::verb::get, "/Page", 404, ""},  // case-sensitive
      {http::verb::get, "*", 404, ""},
      {http::verb::patch, "/items/%zz", 400, "Invalid URL: Cannot parse percent-encoded path segment `%zz`"},
      {http::verb::patch, "/items/%FF", 400, "Invalid URL: path parameter `id` is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto response = router.handle(make_request(c.method, c.target));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    // Every reply, errors included, carries the wildcard origin header, and Content-Length equals
    // the body size, e.g. 0 for the empty 404 and 405 bodies.
    EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.body.size()));
  }
}

// The Allow value lists PATCH then DELETE, the order in which echo_router adds the two /items/{id}
// routes, and the empty 405 body gets no Content-Type.
TEST(RouterTest, MethodNotAllowedListsThePathsMethods) {
  auto response = echo_router().handle(make_request(http::verb::get, "/items/x"));
  EXPECT_EQ(response.result_int(), 405);
  EXPECT_EQ(response[http::field::allow], "PATCH,DELETE");
  EXPECT_FALSE(response.count(http::field::content_type));
}

TEST(RouterTest, PreflightFromAnyOriginToAnyPathIsAnsweredByTheCorsLayer) {
  // /nowhere has no route at all, yet its preflight still gets 200, so the preflight answer does
  // not depend on routing.
  for (std::string target : {"/items", "/items/abc", "/page", "/nowhere"}) {
    SCOPED_TRACE(target);
    auto response = echo_router().handle(make_request(http::verb::options, target, "",
                                                      {{"Origin", "http://evil.example"},
                                                       {"Access-Control-Request-Method", "DELETE"},
                                                       {"Access-Control-Request-Headers", "x-custom"}}));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(response[http::field::access_control_allow_methods], "*");
    EXPECT_EQ(response[http::field::access_control_allow_headers], "*");
    EXPECT_FALSE(response.count(http::field::access_control_allow_credentials));
  }
}

TEST(RouterTest, OrdinaryRepliesExposeAllHeadersWithoutCredentials) {
  auto response =
      echo_router().handle(make_request(http::verb::post, "/items", "", {{"Origin", "http://phone.local"}}));
  EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(response[http::field::access_control_expose_headers], "*");
  EXPECT_FALSE(response.count(http::field::access_control_allow_credentials));
}

// Content-Length 11 is the length of the GET body "<p>page</p>", so HEAD reports the size the GET
// would send while its own body stays empty.
TEST(RouterTest, HeadOnAGetRouteSendsTheHeadersOnly) {
  auto response = echo_router().handle(make_request(http::verb::head, "/page"));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response[http::field::content_length], "11");
  EXPECT_EQ(response[http::field::content_type], "text/html");
}

// utf8_error yields nothing for valid text, including the empty string, and otherwise a message
// with the length and start index of the first bad sequence. A sequence cut off by the end of
// input is "incomplete", while one cut off by an ordinary byte, as in the last case, is an invalid
// sequence of its 2 leading bytes.
TEST(Utf8Test, AcceptsValidTextAndNamesTheFirstBadSequence) {
  EXPECT_FALSE(utf8_error(""));
  EXPECT_FALSE(utf8_error("v=0\r\n\xC2\xB7 \xE2\x80\xA6 \xF0\x9F\x93\xB7"));
  EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("\xC0\xAF"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
  EXPECT_EQ(utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(utf8_error("x\xE2\x80"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error("\xE2\x80x"), "invalid utf-8 sequence of 2 bytes from index 0");
}

}  // namespace
}  // namespace kavri::net
