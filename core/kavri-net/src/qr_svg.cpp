/*
 * Encodes text as a QR symbol and renders it as SVG markup, with one unit square for each dark
 * module, shifted by a two-module margin. Text without NUL bytes goes through the encoder's own
 * segment chooser. Text that contains a NUL is sent as a single byte segment. An input too long
 * for any version becomes an error result instead of an escaping exception.
 */
#include "qr_svg.h"

#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen.hpp>

namespace kavri::net {

Result<std::string> generate_qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  try {
    // The C-string overload of makeSegments would stop at the first NUL, so text holding one is
    // encoded whole as bytes instead.
    if (text.find('\0') == std::string_view::npos) {
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, /*mask=*/-1, /*boostEcl=*/false);
    const int width = code.getSize();
    // Two quiet-zone modules sit on each side: a version 1 symbol of 21 modules gives a viewBox of
    // 25.
    const int side = width + 4;
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>",
        side);
    for (int row = 0; row < width; ++row) {
      for (int column = 0; column < width; ++column) {
        // getModule takes x before y, so column comes first; each dark module is moved 2 units
        // right and down past the margin.
        if (!code.getModule(column, row)) continue;
        fmt::format_to(std::back_inserter(svg), "<rect x=\"{}\" y=\"{}\" width=\"1\" height=\"1\" fill=\"#0F0F0F\"/>",
                       column + 2, row + 2);
      }
    }
    svg += "</svg>";
    return svg;
  } catch (const qrcodegen::data_too_long& e) {
    return Error(e.what());
  }
}

}  // namespace kavri::net
