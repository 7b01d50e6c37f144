// A small HTTP router: routes by method and path, where a path segment written
// "{name}" is a parameter (matched against one non-empty raw segment, then
// percent-decoded), wrapped in a permissive cross-origin layer.
//
// What `handle` answers besides the routes' own replies:
// - every OPTIONS request is a preflight, answered here with 200, an empty
//   body and headers allowing any origin, method and request header;
// - a path no route matches: 404, empty body; a known path with another
//   method: 405, empty body, with Allow listing the path's methods;
// - a parameter whose percent-encoding is invalid or decodes to something
//   other than UTF-8: 400 with a plain-text "Invalid URL: ..." body;
// - HEAD on a GET route: the GET reply's headers without its body.
// Every reply carries Access-Control-Allow-Origin "*" (credentials are never
// allowed); non-preflight replies also expose all headers.
//
// Handlers are synchronous and must not block: the connection coroutine calls
// them between reading the request and writing the reply. A router is
// immutable once built and may be shared by any number of connections.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::net {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The decoded path parameters of one matched route, and the address of the
// client that sent the request.
class PathParams {
 public:
  // The value of `name`; empty text when the route has no such parameter.
  const std::string& get(std::string_view name) const;
  void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }

  // The client's IP address as text; empty when the request did not come
  // over the network.
  const std::string& client() const { return client_; }
  void set_client(std::string client) { client_ = std::move(client); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::string client_;
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&, const PathParams&)>;

class Router {
 public:
  // `pattern` starts with "/"; segments are literal or "{name}". Adding the
  // same method and pattern twice keeps the first.
  void add(http::verb method, std::string_view pattern, RouteHandler handler);
  // The reply to `request`, with the version and cross-origin headers set and
  // the payload prepared (Content-Length). Keep-alive is left to the caller.
  // `client` is the sender's IP address as text (PathParams::client).
  HttpResponse handle(const HttpRequest& request, const std::string& client = {}) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Adds the cross-origin headers of a non-preflight reply; for replies the
// server makes itself without a router (413, 431, ...).
void add_cors_headers(HttpResponse& response);

// A reply with `body`; Content-Type `content_type` when the body is not empty,
// none otherwise.
HttpResponse make_response(http::status status, std::string body = {},
                           std::string_view content_type = "text/plain; charset=utf-8");

// Empty when `text` is valid UTF-8; otherwise a description of the first
// invalid sequence and its byte offset.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace kavri::net
