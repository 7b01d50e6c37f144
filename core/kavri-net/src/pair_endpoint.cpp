#include "pair_endpoint.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>

#include "json_string.h"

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

// The members of PairRequest, in the order their absence or type is checked.
constexpr std::array<const char*, 5> kPairMembers{"code_or_token", "device_id", "device_name", "platform",
                                                 "fingerprint"};
// Which of them are stored for good, and so bounded by kMaxPairTextBytes.
// The code or token is only compared.
constexpr std::array<bool, kPairMembers.size()> kBoundedMembers{false, true, true, true, true};

std::string* member_target(PairRequest& request, std::size_t index) {
  switch (index) {
    case 0: return &request.code_or_token;
    case 1: return &request.device_id;
    case 2: return &request.device_name;
    case 3: return &request.platform;
    default: return &request.fingerprint;
  }
}

// Reads the body in one pass of the library's event parser without building
// a value: the five members go straight into the request, and what the
// checks need besides is kept: the outer value's type when it is no object,
// the first key of the outer object that repeats, and the type of a member
// that is not a string. Keys of nested values are not looked at.
class PairRequestReader {
 public:
  using json = nlohmann::json;
  enum class Found { absent, string, other };

  explicit PairRequestReader(PairRequest& out) : out_(out) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(json(value)); }
  bool binary(json::binary_t&) { return scalar(json()); }  // never produced from text
  bool string(json::string_t& value) {
    if (depth_ == 0) {
      outer_type_ = json_type_name(json(std::move(value)));
    } else if (depth_ == 1 && outer_is_object_ && current_ < kPairMembers.size()) {
      *member_target(out_, current_) = std::move(value);
      found_[current_] = Found::string;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    current_ = kPairMembers.size();
    for (std::size_t i = 0; i < kPairMembers.size(); ++i) {
      if (name == kPairMembers[i]) current_ = i;
    }
    const bool seen = current_ < kPairMembers.size() ? found_[current_] != Found::absent
                                                     : !other_keys_.insert(name).second;
    if (seen && !repeated_) repeated_ = name;
    // A repeated member is judged by its last value, as a parsed object keeps
    // only that one.
    if (current_ < kPairMembers.size()) found_[current_] = Found::other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  // Set when the body is valid JSON but no object.
  const std::optional<std::string>& outer_type() const { return outer_type_; }
  const std::optional<std::string>& repeated() const { return repeated_; }
  Found found(std::size_t index) const { return found_[index]; }
  const std::string& other_type(std::size_t index) const { return other_types_[index]; }

 private:
  // A value that is not a string at the current place.
  bool scalar(const json& value) {
    if (depth_ == 0) {
      outer_type_ = json_type_name(value);
    } else if (depth_ == 1 && outer_is_object_ && current_ < kPairMembers.size()) {
      other_types_[current_] = json_type_name(value);
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) {
      outer_is_object_ = object;
      if (!object) outer_type_ = "sequence";
    } else if (depth_ == 1 && outer_is_object_ && current_ < kPairMembers.size()) {
      other_types_[current_] = object ? "map" : "sequence";
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  PairRequest& out_;
  std::size_t depth_ = 0;  // open objects and arrays around the current event
  bool outer_is_object_ = false;
  std::size_t current_ = kPairMembers.size();  // member of the latest outer key; size() for other keys
  std::array<Found, kPairMembers.size()> found_{};
  std::array<std::string, kPairMembers.size()> other_types_;
  std::set<std::string, std::less<>> other_keys_;  // outer keys that are no member, for repeats
  std::optional<std::string> outer_type_;
  std::optional<std::string> repeated_;
  std::optional<std::string> error_;
};

HttpResponse text(http::status status, std::string body) { return make_response(status, std::move(body)); }

HttpResponse verdict(http::status status, PairResponse response) {
  return make_response(status, to_json(response), "application/json");
}

}  // namespace

std::string to_json(const PairResponse& response) {
  // Text past ASCII goes through the library, which also decides what to do
  // with invalid UTF-8; plain ASCII, the case of every verdict, is escaped
  // here exactly as the library's compact dump escapes it.
  const std::string& message = response.message;
  if (std::any_of(message.begin(), message.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    nlohmann::ordered_json json;
    json["success"] = response.success;
    json["message"] = message;
    return json.dump();
  }
  std::string out;
  out.reserve(32 + message.size() + message.size() / 8);
  out += response.success ? R"({"success":true,"message":)" : R"({"success":false,"message":)";
  append_json_string(out, message);
  out += '}';
  return out;
}

std::variant<PairRequest, HttpResponse> extract_pair_request(const HttpRequest& request) {
  if (!is_json_content_type(request)) {
    return text(http::status::unsupported_media_type, std::string(kWrongContentType));
  }
  PairRequest decoded;
  PairRequestReader reader(decoded);
  const bool parsed = nlohmann::json::sax_parse(request.body(), &reader);
  if (!parsed || reader.error()) {
    return text(http::status::bad_request,
                std::string(kSyntaxPrefix) + reader.error().value_or("[json.exception.parse_error.101] parse error"));
  }
  if (reader.outer_type()) {
    return text(http::status::unprocessable_entity, std::string(kDataPrefix) + "invalid type: " +
                                                        *reader.outer_type() + ", expected struct PairRequest");
  }
  if (reader.repeated()) {
    return text(http::status::unprocessable_entity,
                std::string(kDataPrefix) + "duplicate field `" + *reader.repeated() + "`");
  }
  for (std::size_t i = 0; i < kPairMembers.size(); ++i) {
    const char* key = kPairMembers[i];
    switch (reader.found(i)) {
      case PairRequestReader::Found::absent:
        return text(http::status::unprocessable_entity, std::string(kDataPrefix) + "missing field `" + key + "`");
      case PairRequestReader::Found::other:
        return text(http::status::unprocessable_entity, std::string(kDataPrefix) + key + ": invalid type: " +
                                                            reader.other_type(i) + ", expected a string");
      case PairRequestReader::Found::string: {
        const std::size_t size = member_target(decoded, i)->size();
        if (kBoundedMembers[i] && size > kMaxPairTextBytes) {
          return text(http::status::unprocessable_entity,
                      std::string(kDataPrefix) + key + ": invalid length " + std::to_string(size) +
                          ", expected a string of at most " + std::to_string(kMaxPairTextBytes) + " bytes");
        }
        break;
      }
    }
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
    const bool limited = paired.error().kind() == ErrorKind::kLimitReached;
    return verdict(limited ? http::status::too_many_requests : http::status::unauthorized,
                   {false, paired.error().message()});
  }
  return verdict(http::status::ok, {true, "Device paired successfully"});
}

}  // namespace kavri::net
