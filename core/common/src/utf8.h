// Strict UTF-8: the well-formed byte sequences of the Unicode standard and
// nothing else. Overlong forms, the surrogates U+D800 to U+DFFF, values above
// U+10FFFF, stray continuation bytes and sequences cut short are all
// malformed. Every reader of outside text in this system decodes with this
// one definition, so no two layers disagree about what is text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavri {

// The sequence at the start of a text.
struct Utf8Sequence {
  // Bytes the sequence takes; 0 when it is malformed.
  std::size_t length = 0;
  // The code point; meaningful only when length > 0.
  char32_t code_point = 0;
  // When malformed: how many leading bytes could still begin a well-formed
  // sequence (at least 1: a byte that cannot begin one counts alone), and
  // whether the text ended within them (`truncated`) rather than a byte
  // breaking the sequence.
  std::size_t valid_prefix = 0;
  bool truncated = false;
};

// Decodes the sequence at the start of `text`, which must not be empty.
Utf8Sequence decode_utf8_sequence(std::string_view text);

// True when all of `text` is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view text);

}  // namespace kavri
