/*
 * Routes requests by comparing raw path segments one by one, then percent-decodes the parameter
 * segments and calls the handler. handle skips routing for OPTIONS. It scans routes in the order
 * they were added: the first route whose method fits wins, and every route with the same path adds
 * to Allow. Each reply then gets the cross-origin headers, the request's version and a prepared
 * payload. HEAD keeps the GET reply's length but drops its body.
 */
#include "router.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>

#include "utf8.h"

namespace kavri::net {

namespace {

// Preflight answers depend on these request headers, so Vary names them for caches.
constexpr std::string_view kVaryPreflight = "origin, access-control-request-method, access-control-request-headers";

std::vector<std::string_view> split_segments(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/a/" -> {"a",""}; "/" -> {""}.
  std::vector<std::string_view> segments;
  // A path without a leading '/' yields no segments, so it can match only a route whose pattern
  // also lacked one.
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  // "{}" has only two characters and stays a literal, so a parameter needs a non-empty name.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The raw (still percent-encoded) path of a request target: origin form
// "/p?q", absolute form "http://h/p", or nothing for "*" and the like.
std::optional<std::string_view> target_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    // The query and fragment are cut off: "/pair?x=1#f" gives "/pair".
    return target.substr(0, target.find_first_of("?#"));
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return std::nullopt;
  std::string_view path = url->encoded_path();
  if (path.empty()) return std::string_view("/");
  // The view points into `target`, which outlives the result.
  return path;
}

void add_common_cors(HttpResponse& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::vary, kVaryPreflight);
}

}  // namespace

const std::string& PathParams::get(std::string_view name) const {
  // A function-local static gives callers a reference that stays valid after the call.
  static const std::string kEmpty;
  // A linear scan; when a name was added twice, the first value wins.
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return kEmpty;
}

void add_cors_headers(HttpResponse& response) {
  add_common_cors(response);
  response.set(http::field::access_control_expose_headers, "*");
}

HttpResponse make_response(http::status status, std::string body, std::string_view content_type) {
  // HTTP/1.1 here; handle later sets the request's own version.
  HttpResponse response{status, 11};
  if (!body.empty() && !content_type.empty()) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

void Router::add(http::verb method, std::string_view pattern, RouteHandler handler) {
  std::vector<std::string> segments;
  // Segments are copied into owned strings because the view into `pattern` may not outlive the
  // call.
  for (auto segment : split_segments(pattern)) segments.emplace_back(segment);
  routes_.push_back(Route{method, std::move(segments), std::move(handler)});
}

HttpResponse Router::handle(const HttpRequest& request, const std::string& client) const {
  HttpResponse response;
  if (request.method() == http::verb::options) {
    response = make_response(http::status::ok);
    add_common_cors(response);
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
  } else {
    const auto path = target_path(request.target());
    // A target with no usable path gives zero segments, which matches only a zero-segment route.
    const auto segments = path ? split_segments(*path) : std::vector<std::string_view>{};
    const bool head = request.method() == http::verb::head;
    const Route* matched = nullptr;
    std::vector<http::verb> path_methods;
    PathParams params;
    params.set_client(client);
    for (const auto& route : routes_) {
      if (route.segments.size() != segments.size()) continue;
      bool same_path = true;
      for (std::size_t i = 0; i < segments.size() && same_path; ++i) {
        // A parameter matches any non-empty raw segment, so "/a//b" does not match "/a/{x}/b".
        same_path = is_parameter(route.segments[i]) ? !segments[i].empty() : route.segments[i] == segments[i];
      }
      if (!same_path) continue;
      // Every route with this path records its method, even after a match is found, so a 405 can
      // list them all.
      path_methods.push_back(route.method);
      const bool method_fits = route.method == request.method() || (head && route.method == http::verb::get);
      // The first fitting route in add order wins. HEAD can fall back to a GET route.
      if (method_fits && !matched) matched = &route;
    }

    if (!matched) {
      response = make_response(path_methods.empty() ? http::status::not_found : http::status::method_not_allowed);
      if (!path_methods.empty()) {
        std::string allow;
        for (auto method : path_methods) {
          if (!allow.empty()) allow += ",";
          allow += std::string(http::to_string(method));
          // HEAD is listed after each GET: routes for GET and POST give "GET,HEAD,POST".
          if (method == http::verb::get) allow += ",HEAD";
        }
        response.set(http::field::allow, allow);
      }
    } else {
      std::optional<std::string> rejection;
      // The loop stops at the first rejection, so only the first bad parameter is reported.
      for (std::size_t i = 0; i < segments.size() && !rejection; ++i) {
        if (!is_parameter(matched->segments[i])) continue;
        const std::string& pattern = matched->segments[i];
        std::string name = pattern.substr(1, pattern.size() - 2);
        auto encoded = boost::urls::make_pct_string_view(segments[i]);
        if (!encoded) {
          rejection = "Invalid URL: Cannot parse percent-encoded path segment `" + std::string(segments[i]) + "`";
          continue;
        }
        std::string decoded = encoded->decode();
        if (utf8_error(decoded)) {
          rejection = "Invalid URL: path parameter `" + name + "` is not valid UTF-8";
          continue;
        }
        params.add(std::move(name), std::move(decoded));
      }
      // A rejected parameter gives 400 without calling the handler.
      response = rejection ? make_response(http::status::bad_request, std::move(*rejection))
                           : matched->handler(request, params);
    }
    add_cors_headers(response);
    if (head) {
      // Content-Length is taken from the full body before it is cleared and then set again
      // explicitly. The early return skips the final prepare_payload, which would reset the length
      // to 0.
      response.prepare_payload();
      const auto length = response.body().size();
      response.body().clear();
      response.content_length(length);
      response.version(request.version());
      return response;
    }
  }
  response.version(request.version());
  response.prepare_payload();
  return response;
}

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence s = decode_utf8_sequence(text.substr(i));
    // A length of 0 signals failure; truncated separates a sequence cut off by the end of the text
    // from an invalid byte.
    if (s.length == 0) {
      if (s.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(s.valid_prefix) + " bytes from index " + std::to_string(i);
    }
    i += s.length;
  }
  return std::nullopt;
}

}  // namespace kavri::net
