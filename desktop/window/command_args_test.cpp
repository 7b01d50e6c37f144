/*
 * Table-driven tests of CommandArgs. Each case reads key "k" from a JSON text with required or
 * optional of one type, then compares the result, rendered as text, with the expected value or the
 * full error message.
 */
#include "command_args.h"

#include <gtest/gtest.h>

namespace kavri::window {
namespace {

using nlohmann::json;

// What reading `key` of `args` gave: the value as JSON text, or the error.
template <typename T>
std::string read_required(const json& args, const char* key) {
  // The command name "cmd" appears in every expected error. A value that was read is rendered back
  // to compact JSON text, so every type compares as a string.
  CommandArgs reader("cmd", args);
  auto value = reader.required<T>(key);
  if (!value) return "error: " + value.error().message();
  return json(*value).dump();
}

template <typename T>
std::string read_optional(const json& args, const char* key) {
  CommandArgs reader("cmd", args);
  auto value = reader.optional<T>(key);
  if (!value) return "error: " + value.error().message();
  // "absent" marks an empty optional, so it cannot be confused with any JSON rendering such as
  // "null".
  return value->has_value() ? json(**value).dump() : "absent";
}

// A case holds the argument text, the reader to apply and the exact expected output.
struct ArgCase {
  const char* args;
  std::string (*read)(const json&, const char*);
  const char* expected;
};

TEST(CommandArgs, ReadsByKindAndNamesKeyAndCommandOnRefusal) {
  // An upper-case "K" is not "k", so that key counts as missing. Null is a type error for required
  // but absent for optional. Both i32 bounds are accepted exactly, and one past either is an
  // invalid value. 2.0 is refused as a floating point, and a quoted string shows its escapes in
  // the error.
  const ArgCase cases[] = {
      // Booleans.
      {R"({"k":true})", read_required<bool>, "true"},
      {R"({"k":"true"})", read_required<bool>,
       "error: invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {R"({})", read_required<bool>, "error: invalid args `k` for command `cmd`: missing required key k"},
      {R"({"K":true})", read_required<bool>, "error: invalid args `k` for command `cmd`: missing required key k"},
      {R"({"k":null})", read_required<bool>,
       "error: invalid args `k` for command `cmd`: invalid type: null, expected a boolean"},
      {R"({"k":5})", read_optional<bool>,
       "error: invalid args `k` for command `cmd`: invalid type: integer `5`, expected a boolean"},
      {R"({"k":null})", read_optional<bool>, "absent"},
      {R"({"other":1})", read_optional<bool>, "absent"},
      {R"({"k":false})", read_optional<bool>, "false"},
      // 32-bit integers: whole JSON integers in range only.
      {R"({"k":-2147483648})", read_required<std::int32_t>, "-2147483648"},
      {R"({"k":2147483647})", read_required<std::int32_t>, "2147483647"},
      {R"({"k":2147483648})", read_required<std::int32_t>,
       "error: invalid args `k` for command `cmd`: invalid value: integer `2147483648`, expected i32"},
      {R"({"k":-2147483649})", read_required<std::int32_t>,
       "error: invalid args `k` for command `cmd`: invalid value: integer `-2147483649`, expected i32"},
      {R"({"k":1.5})", read_required<std::int32_t>,
       "error: invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected i32"},
      {R"({"k":2.0})", read_required<std::int32_t>,
       "error: invalid args `k` for command `cmd`: invalid type: floating point `2.0`, expected i32"},
      {R"({"k":"2"})", read_optional<std::int32_t>,
       "error: invalid args `k` for command `cmd`: invalid type: string \"2\", expected i32"},
      // Strings.
      {R"({"k":"a \"b\""})", read_required<std::string>, R"("a \"b\"")"},
      {R"({"k":""})", read_required<std::string>, R"("")"},
      {R"({"k":7})", read_required<std::string>,
       "error: invalid args `k` for command `cmd`: invalid type: integer `7`, expected a string"},
      {R"({"k":[1]})", read_optional<std::string>,
       "error: invalid args `k` for command `cmd`: invalid type: sequence, expected a string"},
      {R"({"k":{"a":1}})", read_optional<std::string>,
       "error: invalid args `k` for command `cmd`: invalid type: map, expected a string"},
      // Any JSON value but null.
      {R"({"k":{"a":[1,2]}})", read_required<json>, R"({"a":[1,2]})"},
      {R"({"k":null})", read_required<json>,
       "error: invalid args `k` for command `cmd`: invalid type: null, expected any valid JSON value"},
  };
  for (const auto& c : cases) {
    // json::parse throws on a malformed case text, and gtest reports the thrown exception as a
    // test failure.
    EXPECT_EQ(c.read(json::parse(c.args), "k"), c.expected) << c.args;
  }
}

TEST(CommandArgs, InvalidNamesKeyAndCommand) {
  // invalid does no lookup, so an empty argument object is enough; it only formats the given key,
  // command and reason.
  const json args = json::object();
  CommandArgs reader("update_settings", args);
  EXPECT_EQ(reader.invalid("settings", "missing field `signaling_port`").message(),
            "invalid args `settings` for command `update_settings`: missing field `signaling_port`");
}

}  // namespace
}  // namespace kavri::window
