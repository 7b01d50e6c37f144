/*
 * Decodes UTF-8 one sequence at a time and tests code points for the Unicode White_Space property.
 */
#include "unicode_text.h"

#include "utf8.h"

namespace kavri::net {

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence s = decode_utf8_sequence(text);
    // A zero length marks a malformed sequence and rejects the whole text.
    if (s.length == 0) return std::nullopt;
    out.push_back(s.code_point);
    text.remove_prefix(s.length);
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kavri::net
