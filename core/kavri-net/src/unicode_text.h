// The few Unicode facts pairing input needs, without a Unicode library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::net {

// The code points of `text`, or empty when it is not well-formed UTF-8
// (strictly, as utf8.h defines it).
std::optional<std::u32string> decode_utf8(std::string_view text);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace kavri::net
