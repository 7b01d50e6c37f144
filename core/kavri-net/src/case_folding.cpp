#include "case_folding.h"

#include "unicode_text.h"

namespace kavri::net {

namespace {

// Upper-case forms of the non-ASCII characters whose full Unicode upper-case
// mapping is pure ASCII; every other non-ASCII character stays non-ASCII
// when upper-cased, and so can never be part of a code.
const char* ascii_upper_case_of(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";
    case 0x0131: return "I";
    case 0x017F: return "S";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> normalise_typed_code(std::string_view input) {
  auto points = decode_utf8(input);
  if (!points) return std::nullopt;
  std::u32string_view view(*points);
  while (!view.empty() && is_unicode_white_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_unicode_white_space(view.back())) view.remove_suffix(1);
  std::string out;
  for (char32_t c : view) {
    if (c == U' ') continue;
    if (c < 0x80) {
      out += static_cast<char>(c >= U'a' && c <= U'z' ? c - 0x20 : c);
    } else if (const char* upper = ascii_upper_case_of(c)) {
      out += upper;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace kavri::net
