#include "outside_text.h"

#include <algorithm>
#include <cstdio>

#include "utf8.h"

namespace kavri {

namespace {

void append_hex(std::string& out, const char* format, unsigned value) {
  char escape[16];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// The Unicode bidirectional controls: invisible, they reorder the text
// around them, so a name could show itself reversed or hide a part.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR: a viewer that
// breaks lines as Unicode says starts a new line at either, so a name could
// forge a line as a line feed would.
bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

}  // namespace

std::string escape_control_characters(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence sequence = decode_utf8_sequence(text.substr(i));
    const std::size_t length = sequence.length;
    const std::size_t taken = length == 0 ? 1 : length;
    if (i + taken > max_bytes) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (length == 0) {
      append_hex(out, "\\x%02x", c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x%02x", c);
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      append_hex(out, "\\u{%02x}", static_cast<unsigned char>(text[i + 1]));
    } else if (is_bidi_control(sequence.code_point) || is_line_separator(sequence.code_point)) {
      append_hex(out, "\\u{%04x}", static_cast<unsigned>(sequence.code_point));
    } else {
      out.append(text.substr(i, length));
    }
    i += taken;
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size() - i) + " more bytes)";
  return out;
}

}  // namespace kavri
