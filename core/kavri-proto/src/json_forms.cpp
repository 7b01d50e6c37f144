/*
 * Turns any protocol message into compact JSON by walking its descriptor through protobuf
 * reflection, and reads DaemonSettings back from a parsed nlohmann JSON value. append_message
 * sorts fields by tag, hands singular fields to append_scalar, writes repeated ones inline, and
 * recurses for nested messages; every string goes through append_json_string. The reader is driven
 * by the kSettingsFields table for both the object form and the array form. apply_field checks
 * each value's type and range, and describe and invalid_type build the error texts. Settings are
 * filled into a local message and returned only when every field succeeded.
 */
#include "json_forms.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json_string.h"

namespace kavri::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Without a format, to_chars writes the shortest text that reads back to the same double, e.g.
// 6.3500000000000005. A float passes through widened, so 0.1f prints as 0.10000000149011612. Any
// finite double fits in 32 characters.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_message(std::string& out, const Message& message);

// Enums are written as their number, so values outside the enumeration still print. A nested
// message that is not set prints null instead of a default object.
void append_scalar(std::string& out, const Message& message, const Reflection& r, const FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: out += r.GetBool(message, &f) ? "true" : "false"; break;
    case FieldDescriptor::CPPTYPE_INT32: out += std::to_string(r.GetInt32(message, &f)); break;
    case FieldDescriptor::CPPTYPE_INT64: out += std::to_string(r.GetInt64(message, &f)); break;
    case FieldDescriptor::CPPTYPE_UINT32: out += std::to_string(r.GetUInt32(message, &f)); break;
    case FieldDescriptor::CPPTYPE_UINT64: out += std::to_string(r.GetUInt64(message, &f)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: append_double(out, r.GetDouble(message, &f)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: append_double(out, r.GetFloat(message, &f)); break;
    case FieldDescriptor::CPPTYPE_ENUM: out += std::to_string(r.GetEnumValue(message, &f)); break;
    case FieldDescriptor::CPPTYPE_STRING: append_json_string(out, r.GetString(message, &f)); break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (r.HasField(message, &f)) {
        append_message(out, r.GetMessage(message, &f));
      } else {
        out += "null";
      }
      break;
  }
}

void append_message(std::string& out, const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  // Members in tag order, whatever the declaration order.
  std::vector<const FieldDescriptor*> fields;
  // Every declared field is collected whether set or not, which is why defaults such as "" and 0
  // appear in the output.
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });

  out += '{';
  // `first` puts a comma before each member except the first; an empty message gives "{}".
  bool first = true;
  for (const FieldDescriptor* f : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, f->name());
    out += ':';
    if (!f->is_repeated()) {
      append_scalar(out, message, r, *f);
      continue;
    }
    out += '[';
    // A repeated field with no elements prints "[]", never null.
    int n = r.FieldSize(message, f);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        append_message(out, r.GetRepeatedMessage(message, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        append_json_string(out, r.GetRepeatedString(message, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        append_double(out, r.GetRepeatedDouble(message, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
        out += r.GetRepeatedBool(message, f, i) ? "true" : "false";
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        out += std::to_string(r.GetRepeatedInt32(message, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
        out += std::to_string(r.GetRepeatedInt64(message, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        out += std::to_string(r.GetRepeatedEnumValue(message, f, i));
      }
    }
    out += ']';
  }
  out += '}';
}

// ---- DaemonSettings reader ----

// How a JSON value is named in an "invalid type" or "invalid value" text.
std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Error texts quote the offending value. Booleans, integers and floats are written in backticks,
  // and strings in JSON quotes.
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: {
      double d = v.get<double>();
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string text(buf, end);
      // to_chars prints 2.0 as "2", so ".0" is added when the text has no '.', exponent or 'n'
      // (from nan/inf). 8443.5 stays "8443.5" and 2.0 becomes "2.0".
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case T::string: {
      std::string out = "string ";
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const nlohmann::json& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

using Settings = kavri::DaemonSettings;

// One setter per field, in field order.
struct SettingsField {
  const char* key;
  enum Kind { kBool, kString, kInt32 } kind;
  void (*set_bool)(Settings&, bool);
  void (*set_string)(Settings&, std::string);
  void (*set_int)(Settings&, std::int32_t);
};

// Entry order must follow DaemonSettings' field order, because the array form maps element i to
// entry i. The count must also stay equal to the "12 elements" in the length error text.
const SettingsField kSettingsFields[] = {
    {"launch_at_startup", SettingsField::kBool, [](Settings& s, bool v) { s.set_launch_at_startup(v); }, nullptr, nullptr},
    {"start_minimized_to_tray", SettingsField::kBool, [](Settings& s, bool v) { s.set_start_minimized_to_tray(v); }, nullptr, nullptr},
    {"device_name_broadcast", SettingsField::kString, nullptr, [](Settings& s, std::string v) { s.set_device_name_broadcast(std::move(v)); }, nullptr},
    {"preferred_width", SettingsField::kInt32, nullptr, nullptr, [](Settings& s, std::int32_t v) { s.set_preferred_width(v); }},
    {"preferred_height", SettingsField::kInt32, nullptr, nullptr, [](Settings& s, std::int32_t v) { s.set_preferred_height(v); }},
    {"preferred_fps", SettingsField::kInt32, nullptr, nullptr, [](Settings& s, std::int32_t v) { s.set_preferred_fps(v); }},
    {"decoder_backend", SettingsField::kString, nullptr, [](Settings& s, std::string v) { s.set_decoder_backend(std::move(v)); }, nullptr},
    {"default_channels", SettingsField::kInt32, nullptr, nullptr, [](Settings& s, std::int32_t v) { s.set_default_channels(v); }},
    {"default_quality", SettingsField::kString, nullptr, [](Settings& s, std::string v) { s.set_default_quality(std::move(v)); }, nullptr},
    {"signaling_port", SettingsField::kInt32, nullptr, nullptr, [](Settings& s, std::int32_t v) { s.set_signaling_port(v); }},
    {"bind_all_interfaces", SettingsField::kBool, [](Settings& s, bool v) { s.set_bind_all_interfaces(v); }, nullptr, nullptr},
    {"usb_mode_enabled", SettingsField::kBool, [](Settings& s, bool v) { s.set_usb_mode_enabled(v); }, nullptr, nullptr},
};
constexpr std::size_t kSettingsFieldCount = std::size(kSettingsFields);

// Returns nullopt when the value was stored, else the error; the setter runs only after its check
// passes.
std::optional<Error> apply_field(Settings& settings, const SettingsField& field, const nlohmann::json& v) {
  switch (field.kind) {
    case SettingsField::kBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      field.set_bool(settings, v.get<bool>());
      return std::nullopt;
    case SettingsField::kString:
      if (!v.is_string()) return invalid_type(v, "a string");
      field.set_string(settings, v.get<std::string>());
      return std::nullopt;
    case SettingsField::kInt32: {
      constexpr auto lo = std::numeric_limits<std::int32_t>::min();
      constexpr auto hi = std::numeric_limits<std::int32_t>::max();
      // nlohmann keeps non-negative integers parsed from text as unsigned, so both integer kinds
      // are checked. For example, 4294967296 exceeds 2147483647 and is rejected as an invalid
      // value.
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(hi)) return Error("invalid value: " + describe(v) + ", expected i32");
        field.set_int(settings, static_cast<std::int32_t>(u));
        return std::nullopt;
      }
      // -2147483649 is below the int32 minimum and gives "invalid value".
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < lo || i > hi) return Error("invalid value: " + describe(v) + ", expected i32");
        field.set_int(settings, static_cast<std::int32_t>(i));
        return std::nullopt;
      }
      // Floats, including 1.0, along with strings, booleans, null, arrays and objects, land here
      // as "invalid type".
      return invalid_type(v, "i32");
    }
  }
  // Reached only for a kind outside the enumeration.
  return std::nullopt;
}

}  // namespace

std::string to_json(const google::protobuf::Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

// Writes the same object form as the single-message writer for each element, in list order.
std::string to_json(const google::protobuf::RepeatedPtrField<kavri::DeviceInfo>& devices) {
  std::string out = "[";
  bool first = true;
  for (const auto& device : devices) {
    if (!first) out += ',';
    first = false;
    append_message(out, device);
  }
  out += ']';
  return out;
}

Result<kavri::DaemonSettings> daemon_settings_from_json(const nlohmann::json& value) {
  // Built locally and returned only on success, so an error leaves nothing half-applied for the
  // caller.
  Settings settings;
  if (value.is_array()) {
    // A short array is rejected before any element is read. A long one is rejected only after the
    // first twelve pass, so a 13-element array with a bad element reports the type error.
    if (value.size() < kSettingsFieldCount) {
      return Error("invalid length " + std::to_string(value.size()) +
                   ", expected struct DaemonSettings with 12 elements");
    }
    for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
      if (auto error = apply_field(settings, kSettingsFields[i], value[i])) return *error;
    }
    if (value.size() > kSettingsFieldCount) {
      return Error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return settings;
  }
  if (!value.is_object()) return invalid_type(value, "struct DaemonSettings");

  // A missing key does not stop the loop. A type error in a later present key is returned first,
  // and otherwise the earliest missing key in table order is named.
  const char* first_missing = nullptr;
  for (const auto& field : kSettingsFields) {
    auto it = value.find(field.key);
    if (it == value.end()) {
      if (first_missing == nullptr) first_missing = field.key;
      continue;
    }
    if (auto error = apply_field(settings, field, *it)) return *error;
  }
  if (first_missing != nullptr) return Error(std::string("missing field `") + first_missing + "`");
  return settings;
}

}  // namespace kavri::proto
