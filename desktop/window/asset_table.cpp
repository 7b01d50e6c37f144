/*
 * Serves the embedded page files. find_asset binary-searches the path-sorted table for up to four
 * candidate paths, ending at the "/index.html" shell. mime_type_for maps a path's final extension
 * to a type, and decompress streams an entry's brotli bytes through the decoder in 64 KiB chunks.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kavri::window {
namespace {

// lower_bound needs the table sorted by plain string comparison of paths; it finds the first entry
// not less than the path, which counts only when it is equal.
const EmbeddedAsset* exact(AssetTable table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  const std::string requested(path);
  // For "/docs", "/docs" and "/docs.html" are missing, so "/docs/index.html" is served. Matching
  // is case-sensitive.
  for (const std::string& candidate : {requested, requested + ".html", requested + "/index.html"}) {
    if (const EmbeddedAsset* found = exact(table, candidate)) return found;
  }
  return exact(table, "/index.html");
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
  }};
  // A dot counts only after the last slash: "/dir.d/file" has no extension, and "/archive.tar.gz"
  // gives ".gz", which is not listed.
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return Error("brotli decoder could not be created");
  std::string out;
  const std::uint8_t* next_in = asset.brotli_data;
  std::size_t available_in = asset.brotli_size;
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> chunk;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only the bytes written, the chunk size less the space left.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  // Input that ends before the stream does stops the loop without success and is reported as an
  // error.
  const bool done = result == BROTLI_DECODER_RESULT_SUCCESS;
  // The reason is read before the decoder is destroyed.
  const std::string reason = done ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder));
  BrotliDecoderDestroyInstance(decoder);
  if (!done) return Error("corrupt embedded file " + std::string(asset.path) + ": " + reason);
  return out;
}

}  // namespace kavri::window
