/*
 * Escapes a string in a single pass, copying each run of bytes that needs no escape in one append
 * and writing escapes only where a byte requires one.
 */
#include "json_string.h"

namespace kavri {

void append_json_string(std::string& out, std::string_view text) {
  constexpr std::string_view kLettered = "\b\f\n\r\t";
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape are copied whole.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Comparing as unsigned lets bytes from 0x7F upward pass through unescaped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, copied, i - copied);
    copied = i + 1;
    out += '\\';
    if (c == '"' || c == '\\') {
      out += c;
    } else if (const auto at = kLettered.find(c); at != std::string_view::npos) {
      // Both strings use the same order, so '\n', found at index 2, becomes 'n'.
      out += "bfnrt"[at];
    } else {
      out += "u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
  }
  // This copies the tail after the last escaped byte, or the whole text when nothing was escaped.
  out.append(text, copied);
  out += '"';
}

}  // namespace kavri
