/*
 * Decodes one strict UTF-8 sequence by choosing its length and allowed second-byte range from the
 * lead byte, then folding in six bits per continuation byte. A failure reports how many bytes were
 * consistent and whether the text ran out; is_valid_utf8 walks a whole text with the same decoder.
 */
#include "utf8.h"

namespace kavri {

namespace {

Utf8Sequence well_formed(std::size_t length, char32_t code_point) {
  Utf8Sequence s;
  s.length = length;
  s.code_point = code_point;
  return s;
}

Utf8Sequence malformed(std::size_t valid_prefix, bool truncated) {
  Utf8Sequence s;
  s.valid_prefix = valid_prefix;
  s.truncated = truncated;
  return s;
}

}  // namespace

Utf8Sequence decode_utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so the caller must pass a non-empty text.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return well_formed(1, lead);
  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's range is narrower than 80..BF exactly where a wider
  // one would admit an overlong form, a surrogate or a value past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because any two-byte form they begin is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Reached by continuation bytes 80 to BF, C0, C1 and F5 to FF: a prefix of one byte, not
    // truncated.
    return malformed(1, false);
  }
  std::size_t valid = 1;
  while (valid < length && valid < text.size()) {
    const unsigned char c = byte(valid);
    if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xBF)) break;
    // For E0 A0 80: 0 becomes 0x20, then 0x20 << 6 gives U+0800.
    code_point = (code_point << 6) | (c & 0x3F);
    ++valid;
  }
  // For "\xE2\x82(" the loop stops at '(' with valid 2 and text left over, so not truncated; for
  // "\xE2\x82" alone it ran out of text.
  if (valid < length) return malformed(valid, valid == text.size());
  return well_formed(length, code_point);
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = decode_utf8_sequence(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace kavri
