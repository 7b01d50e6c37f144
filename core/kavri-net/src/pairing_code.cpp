#include "pairing_code.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "unicode_text.h"

namespace kavri::net {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no secure code can be made.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Uniform in [0, bound), 1 <= bound <= 256: bytes at or past the largest
// multiple of `bound` are drawn again, so no index is favoured.
std::size_t random_index(std::size_t bound) {
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char byte;
    fill_random(&byte, 1);
    if (byte < limit) return byte % bound;
  }
}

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

std::string random_pairing_code() {
  std::string code;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) code += ' ';
    code += kPairingCodeAlphabet[random_index(kPairingCodeAlphabet.size())];
  }
  return code;
}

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

}  // namespace kavri::net
