// The pairing link's QR code as SVG markup, for the desktop page to show.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace kavri::net {

// The QR code of `text` (its bytes) as SVG markup: error-correction level M
// kept as it is, the smallest version that holds the text, a quiet zone of
// two modules, one user unit per module, a white background and one
// #0F0F0F rectangle per dark module, row by row. Starts with "<svg" and ends
// with "</svg>". Fails with the encoder's message when the text does not fit
// (more than 2331 bytes of binary data at level M). Keeps no state.
Result<std::string> generate_qr_svg(std::string_view text);

}  // namespace kavri::net
