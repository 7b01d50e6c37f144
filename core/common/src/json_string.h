// JSON string literals written by hand, for the replies and forms that are
// built without a JSON document.
#pragma once

#include <string>
#include <string_view>

namespace kavri {

// Appends `text` to `out` as a JSON string literal, quotes included, escaped
// as nlohmann's compact dump escapes it: `"` and `\` with a backslash,
// backspace, form feed, newline, carriage return and tab as \b \f \n \r \t, any
// other byte below 0x20 as \u00 and two lower-case hex digits. Every other byte
// (0x7F and up included) is copied as it is: the caller vouches that `text` is
// valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kavri
