// Test support: reads a QR code drawn as SVG back to its text with programs
// that share no code with ours: the SVG rendered to PNG by rsvg-convert
// (scaled up, on white), the PNG decoded by zbarimg.
#pragma once

#include <optional>
#include <string>

#include "child_process_runner.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::testing {

// The text that the one QR code in `svg` encodes, or empty when the image
// could not be rendered or holds no readable code.
inline std::optional<std::string> read_back_qr_svg(const std::string& svg) {
  TempDir dir;
  write_file(dir / "code.svg", svg);
  const Finished rendered = run({"/usr/bin/rsvg-convert", "-z", "8", "-b", "white", "-o", (dir / "code.png").string(),
                                 (dir / "code.svg").string()});
  if (rendered.status != 0) return std::nullopt;
  const Finished decoded = run({"/usr/bin/zbarimg", "--raw", "-q", (dir / "code.png").string()});
  if (decoded.status != 0) return std::nullopt;
  std::string text = decoded.out;
  // zbarimg ends each decoded symbol with a line feed.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kavri::testing
