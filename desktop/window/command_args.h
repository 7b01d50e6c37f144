// Argument extraction by key for page commands: each value is read from the
// call's argument object under its key, with its JSON type checked, before a
// command body runs. Failures name the key and the command:
//   invalid args `deviceId` for command `forget_device`: missing required key deviceId
//   invalid args `paused` for command `set_paused`: invalid type: string "true", expected a boolean
//   invalid args `channels` for command `set_audio`: invalid type: floating point `1.5`, expected i32
//   invalid args `channels` for command `set_audio`: invalid value: integer `4294967296`, expected i32
//   invalid args `quality` for command `set_audio`: invalid type: null, expected a string
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kavri::window {

class CommandArgs {
 public:
  // Both must outlive this reader.
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // A required key: absent or null is an error, like a value of another type.
  // Supported T (instantiated for these only): bool, std::int32_t (a JSON
  // integer in range; a number with a fraction part is refused even when it
  // is whole), std::string, nlohmann::json (any value but null). Keys match
  // exactly, case-sensitively; keys not asked for are never looked at.
  template <typename T>
  Result<T> required(std::string_view key) const;

  // An optional key: absent and null both give an empty optional.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const;

  // The error text for `key` whose value was refused for `reason` (for
  // readers of structured values such as a settings object).
  Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }

 private:
  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace kavri::window
