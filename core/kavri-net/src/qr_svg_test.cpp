/*
 * Checks the generated SVG against an exact opening, the encoder's capacity limit and element
 * layout, then decodes the markup back to its text. svg_start builds the expected opening for a
 * given viewBox side. The first test walks sizes from version 1 to the capacity limit. The second
 * reads symbols back with read_back_qr_svg.
 */
#include "qr_svg.h"

#include <gtest/gtest.h>

#include <string>

#include "qr_readback.h"

namespace kavri::net {
namespace {

// The top-left finder pattern's corner module is always dark, so the first module rect is at (2,2)
// whatever the text.
std::string svg_start(int side) {
  const std::string s = std::to_string(side);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
         "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"
         // The top-left finder pattern's corner, inside the 2-module quiet zone.
         "<rect x=\"2\" y=\"2\" width=\"1\" height=\"1\" fill=\"#0F0F0F\"/>";
}

TEST(QrSvg, SymbolSizeLayoutAndLimit) {
  struct Case {
    std::string text;
    int side;  // viewBox width and height; 0: too long to encode
  };
  // Each side is the module count plus 4: version 4 has 33 modules and gives 37, and version 40
  // has 177 and gives 181.
  const Case cases[] = {
      {"", 25},                                                    // version 1
      {"kavri://pair?ip=192.168.1.20&port=8443&code=9QDW3M", 37},  // 50 bytes: version 4 at level M
      {std::string(2331, 'a'), 181},                               // the most bytes version 40 holds at M
      {std::string(2332, 'a'), 0},
  };
  for (const auto& c : cases) {
    auto svg = generate_qr_svg(c.text);
    if (c.side == 0) {
      ASSERT_FALSE(svg.ok()) << c.text.size();
      EXPECT_FALSE(svg.error().message().empty());
      continue;
    }
    ASSERT_TRUE(svg.ok()) << svg.error().message();
    // rfind with position 0 returns 0 only when the markup starts with the expected prefix.
    EXPECT_EQ(svg->rfind(svg_start(c.side), 0), 0u) << svg->substr(0, 300);
    EXPECT_EQ(svg->substr(svg->size() - 6), "</svg>");
    // Every '<' after the first must come right after a '>', so no text or whitespace sits between
    // elements.
    for (std::size_t at = svg->find('<', 1); at != std::string::npos; at = svg->find('<', at + 1)) {
      ASSERT_EQ((*svg)[at - 1], '>') << "text between elements at " << at;
    }
  }
}

TEST(QrSvg, ReadsBackToItsText) {
  for (const std::string text : {"kavri://pair?ip=192.0.2.20&port=8443&code=9QDW3M", "0123456789", "Hello, QR"}) {
    auto svg = generate_qr_svg(text);
    ASSERT_TRUE(svg.ok()) << svg.error().message();
    EXPECT_EQ(kavri::testing::read_back_qr_svg(*svg), text);
  }
}

}  // namespace
}  // namespace kavri::net
