// Text that came from outside the process (a phone, a request header, a
// file), made safe to carry in one log line or one terminal line.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace kavri {

// How much of an outside value a log line echoes.
inline constexpr std::size_t kEchoedTextLimit = 256;

// `text` with every control character written as an escape, so that it can
// neither end the line, forge another one, drive a terminal nor reorder what
// is shown around it: line feed, carriage return and tab as \n, \r, \t;
// other C0 controls, DEL and every byte that is not part of valid UTF-8 as
// \xHH; C1 controls (U+0080 to U+009F) as \u{HH}; the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and
// the line and paragraph separators (U+2028, U+2029) as \u{HHHH}.
// Everything else, non-ASCII text included, is kept.
// When the text is longer than `max_bytes`, only its first `max_bytes`
// bytes (never cutting a character) are kept, followed by
// "... (N more bytes)".
std::string escape_control_characters(std::string_view text,
                                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// An outside value as a log line echoes it: escaped and cut at
// kEchoedTextLimit bytes.
inline std::string echoed(std::string_view text) { return escape_control_characters(text, kEchoedTextLimit); }

}  // namespace kavri
