#include "whip.h"

#include <boost/beast/http/field.hpp>

#include "browser_page.h"
#include "log_rate_limiter.h"
#include "logging.h"
#include "outside_text.h"
#include "pair_endpoint.h"

namespace kavri::net {

namespace {

std::shared_ptr<spdlog::logger> whip_log() { return logging::logger("kavri_net::whip"); }

// Any client can send any content type: its warnings have a budget, one for
// the process since all routers write to the same log. Never destroyed, so
// that a request still served on a detached thread at exit finds it whole.
logging::LogRateLimiter& content_type_log() {
  static auto* const limiter = new logging::LogRateLimiter();
  return *limiter;
}

// The header value when it is printable text (tab allowed), else empty text.
std::string printable_header(const HttpRequest& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  std::string value(it->value());
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return {};
  }
  return value;
}

// The body as text, or the rejection for a body that is not UTF-8.
std::optional<HttpResponse> reject_non_utf8(const HttpRequest& request) {
  if (auto detail = utf8_error(request.body())) {
    return make_response(http::status::bad_request, "Request body didn't contain valid UTF-8: " + *detail);
  }
  return std::nullopt;
}

}  // namespace

HttpResponse whip_post_session(const WhipHooks& hooks, const HttpRequest& request) {
  if (auto rejection = reject_non_utf8(request)) return std::move(*rejection);
  const std::string content_type = printable_header(request, http::field::content_type);
  if (!content_type.empty() && content_type.find("application/sdp") == std::string::npos) {
    content_type_log().log(*whip_log(), spdlog::level::warn, "WHIP POST content-type was {}", echoed(content_type));
  }
  // The offer itself is not examined.
  auto created = hooks.session_manager->create_session();
  if (!created) {
    whip_log()->error("Failed to create WHIP session: {}", created.error().message());
    return make_response(http::status::bad_request, created.error().message());
  }
  auto& [id, answer] = created.value();
  const std::string location = "/whip/session/" + id;
  if (hooks.session_started) hooks.session_started(id);
  HttpResponse response = make_response(http::status::created, std::move(answer), "application/sdp");
  response.set(http::field::location, location);
  return response;
}

HttpResponse whip_patch_session(const WhipHooks& hooks, const std::string& id, const HttpRequest& request) {
  if (auto rejection = reject_non_utf8(request)) return std::move(*rejection);
  if (!hooks.session_manager->add_ice_candidate(id, request.body())) {
    return make_response(http::status::not_found, "Session not found");
  }
  return make_response(http::status::no_content);
}

HttpResponse whip_delete_session(const WhipHooks& hooks, const std::string& id) {
  hooks.session_manager->close_session(id);
  if (hooks.session_closed) hooks.session_closed(id);
  return make_response(http::status::ok);
}

Router create_whip_router(WhipHooks hooks) {
  auto shared = std::make_shared<const WhipHooks>(std::move(hooks));
  Router router;
  router.add(http::verb::post, "/whip/session",
             [shared](const HttpRequest& request, const PathParams&) { return whip_post_session(*shared, request); });
  router.add(http::verb::patch, "/whip/session/{id}", [shared](const HttpRequest& request, const PathParams& params) {
    return whip_patch_session(*shared, params.get("id"), request);
  });
  router.add(http::verb::delete_, "/whip/session/{id}", [shared](const HttpRequest&, const PathParams& params) {
    return whip_delete_session(*shared, params.get("id"));
  });
  router.add(http::verb::post, "/pair", [shared](const HttpRequest& request, const PathParams& params) {
    return handle_pairing(*shared->pairing_manager, request, params.client());
  });
  router.add(http::verb::get, "/browser",
             [](const HttpRequest&, const PathParams&) { return browser_mode_page(); });
  return router;
}

}  // namespace kavri::net
