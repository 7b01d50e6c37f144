// The embedded page files: a table, generated at build time from the page's
// build directory, of paths and brotli-compressed bytes, and the lookup that
// the page's URI scheme serves from.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace kavri::window {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-....js"
  std::string_view mime_type;  // by extension, e.g. "text/html"
  const unsigned char* brotli_data;
  std::size_t brotli_size;
};

// Entries sorted by path (the generator writes them so).
using AssetTable = std::span<const EmbeddedAsset>;

// The entry served for a requested path: the path itself, else path + ".html",
// else path + "/index.html", else "/index.html"; null only when the table has
// none of these (no "/index.html").
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// The MIME type the generator records for a file name, by its extension
// ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

// The asset's original bytes, or the decoder's failure.
Result<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace kavri::window
