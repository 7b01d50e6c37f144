#include "pair_endpoint.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "json_reader.h"

namespace kavri::net {

namespace {

constexpr std::string_view kWrongContentType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// application/json, or application/<anything>+json, parameters allowed and
// letter case ignored.
bool is_json_content_type(const HttpRequest& request) {
  auto it = request.find(http::field::content_type);
  if (it == request.end()) return false;
  std::string_view value = it->value();
  const std::string essence = lower(trim(value.substr(0, value.find(';'))));
  constexpr std::string_view kApplication = "application/";
  if (essence.rfind(kApplication, 0) != 0) return false;
  const std::string_view subtype = std::string_view(essence).substr(kApplication.size());
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json";
}

std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

HttpResponse text(http::status status, std::string body) { return make_response(status, std::move(body)); }

HttpResponse verdict(http::status status, PairResponse response) {
  return make_response(status, to_json(response), "application/json");
}

}  // namespace

std::string to_json(const PairResponse& response) {
  nlohmann::ordered_json json;
  json["success"] = response.success;
  json["message"] = response.message;
  return json.dump();
}

std::variant<PairRequest, HttpResponse> extract_pair_request(const HttpRequest& request) {
  if (!is_json_content_type(request)) {
    return text(http::status::unsupported_media_type, std::string(kWrongContentType));
  }
  // A key of the top-level object given twice (the value itself keeps only the
  // last).
  std::string repeated;
  auto body_read = read_json(request.body(), [&](std::size_t depth, const std::string& key) {
    if (depth == 1 && repeated.empty()) repeated = key;
  });
  if (!body_read) {
    return text(http::status::bad_request, std::string(kSyntaxPrefix) + body_read.error().message());
  }
  const nlohmann::json& body = *body_read;
  if (!body.is_object()) {
    return text(http::status::unprocessable_entity,
                std::string(kDataPrefix) + "invalid type: " + json_type_name(body) + ", expected struct PairRequest");
  }
  if (!repeated.empty()) {
    return text(http::status::unprocessable_entity, std::string(kDataPrefix) + "duplicate field `" + repeated + "`");
  }
  PairRequest decoded;
  const std::array<std::pair<const char*, std::string*>, 5> members{{
      {"code_or_token", &decoded.code_or_token},
      {"device_id", &decoded.device_id},
      {"device_name", &decoded.device_name},
      {"platform", &decoded.platform},
      {"fingerprint", &decoded.fingerprint},
  }};
  for (const auto& [key, target] : members) {
    auto it = body.find(key);
    if (it == body.end()) {
      return text(http::status::unprocessable_entity, std::string(kDataPrefix) + "missing field `" + key + "`");
    }
    if (!it->is_string()) {
      return text(http::status::unprocessable_entity, std::string(kDataPrefix) + key + ": invalid type: " +
                                                          json_type_name(*it) + ", expected a string");
    }
    *target = it->get<std::string>();
  }
  return decoded;
}

HttpResponse handle_pairing(PairingManager& pairing_manager, const HttpRequest& request, const std::string& client) {
  auto extracted = extract_pair_request(request);
  if (auto* rejection = std::get_if<HttpResponse>(&extracted)) return std::move(*rejection);
  auto& pair = std::get<PairRequest>(extracted);
  auto paired = pairing_manager.verify_and_pair(pair.code_or_token, std::move(pair.device_id),
                                                std::move(pair.device_name), std::move(pair.platform),
                                                std::move(pair.fingerprint), client);
  if (!paired) {
    const bool limited = paired.error().message() == kTooManyPairingAttempts;
    return verdict(limited ? http::status::too_many_requests : http::status::unauthorized,
                   {false, paired.error().message()});
  }
  return verdict(http::status::ok, {true, "Device paired successfully"});
}

}  // namespace kavri::net
