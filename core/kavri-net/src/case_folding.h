// Letter case in what a phone sends: the typed pairing code, compared after
// Unicode's full upper-case mapping, and the platform text, compared
// ignoring ASCII letter case only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::net {

// Typed input as it is compared with a code: surrounding Unicode white space
// trimmed, inner U+0020 removed (no other space), upper-cased by Unicode's
// full mapping. Empty when the result would not be ASCII, which no code is,
// or when the input is not well-formed UTF-8: such input matches no code.
std::optional<std::string> normalise_typed_code(std::string_view input);

// True when `a` and `b` have the same length and differ at most in the
// letter case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kavri::net
