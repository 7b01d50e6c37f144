/*
 * Reads typed values from a command's argument object by key and turns each refusal into a message
 * naming the key and the command. describe_value and invalid_type render the offending JSON value,
 * and the convert specialisations decide what each target type accepts. required and optional find
 * the key with find_key, run convert, and prefix its reason through invalid. The templates are
 * defined here and instantiated at the end for the four supported types.
 */
#include "command_args.h"

#include <charconv>
#include <limits>

namespace kavri::window {
namespace {

// A JSON value as the refusal texts name it: its kind, and for scalars the
// value itself.
std::string describe_value(const nlohmann::json& v) {
  using Kind = nlohmann::json::value_t;
  switch (v.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // nlohmann::json keeps negative integers as number_integer and non-negative ones as
    // number_unsigned, so each case prints the value at its own width.
    case Kind::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Kind::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Kind::number_float: {
      char digits[32];
      // to_chars writes the shortest text that round-trips, so 2.0 comes out as "2". Adding ".0"
      // when no point, exponent or "n" (as in inf and nan) appears turns that into "2.0", which
      // reads as a float.
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.get<double>());
      std::string text(digits, ec == std::errc() ? end : digits);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Kind::string:
      // The string is re-serialised as JSON, which quotes and escapes it (a "b" shows as "a
      // \"b\"") and replaces bytes that are not UTF-8 instead of throwing.
      return "string " + nlohmann::json(v.get_ref<const std::string&>())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

// Converts a present value, or gives the reason it was refused.
template <typename T>
Result<T> convert(const nlohmann::json& v);

template <>
Result<bool> convert<bool>(const nlohmann::json& v) {
  // Only a JSON boolean passes; the string "true" and any number are refused, not coerced.
  if (!v.is_boolean()) return Error(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

template <>
Result<std::int32_t> convert<std::int32_t>(const nlohmann::json& v) {
  constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  // A non-negative value needs only the upper bound. For example, 2147483648 exceeds highest and
  // is reported as an invalid value, not an invalid type.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(highest)) return Error("invalid value: " + describe_value(v) + ", expected i32");
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Negative values are checked against both bounds, so -2147483649 is refused while -2147483648
    // converts.
    if (i < lowest || i > highest) return Error("invalid value: " + describe_value(v) + ", expected i32");
    return static_cast<std::int32_t>(i);
  }
  // Floats reach this line even when whole, so 2.0 is an invalid type for i32.
  return Error(invalid_type(v, "i32"));
}

template <>
Result<std::string> convert<std::string>(const nlohmann::json& v) {
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  return v.get<std::string>();
}

template <>
Result<nlohmann::json> convert<nlohmann::json>(const nlohmann::json& v) {
  if (v.is_null()) return Error(invalid_type(v, "any valid JSON value"));
  return v;
}

// The value under `key`, or null when the key is absent (or the arguments
// are not an object at all).
const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
  // Arguments that are not an object act as if every key were absent, so required reports a
  // missing key.
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + std::string(reason));
}

template <typename T>
Result<T> CommandArgs::required(std::string_view key) const {
  const nlohmann::json* value = find_key(args_, key);
  if (value == nullptr) return invalid(key, "missing required key " + std::string(key));
  Result<T> converted = convert<T>(*value);
  // The conversion's reason, such as "invalid type: ...", is wrapped with the key and command
  // prefix.
  if (!converted) return invalid(key, converted.error().message());
  return converted;
}

template <typename T>
Result<std::optional<T>> CommandArgs::optional(std::string_view key) const {
  const nlohmann::json* value = find_key(args_, key);
  // Null is treated as absent here, before convert could refuse it. required instead passes null
  // to convert, which reports it as the wrong type.
  if (value == nullptr || value->is_null()) return std::optional<T>();
  Result<T> converted = convert<T>(*value);
  if (!converted) return invalid(key, converted.error().message());
  return std::optional<T>(std::move(converted).value());
}

// Only these eight instantiations exist, so reading any other type through CommandArgs compiles
// but fails to link.
template Result<bool> CommandArgs::required<bool>(std::string_view) const;
template Result<std::int32_t> CommandArgs::required<std::int32_t>(std::string_view) const;
template Result<std::string> CommandArgs::required<std::string>(std::string_view) const;
template Result<nlohmann::json> CommandArgs::required<nlohmann::json>(std::string_view) const;
template Result<std::optional<bool>> CommandArgs::optional<bool>(std::string_view) const;
template Result<std::optional<std::int32_t>> CommandArgs::optional<std::int32_t>(std::string_view) const;
template Result<std::optional<std::string>> CommandArgs::optional<std::string>(std::string_view) const;
template Result<std::optional<nlohmann::json>> CommandArgs::optional<nlohmann::json>(std::string_view) const;

}  // namespace kavri::window
