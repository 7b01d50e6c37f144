/*
 * Tests the asset table's path fallbacks, MIME types and decompression against tables built at run
 * time with the brotli encoder. SmallTable compresses "content of <path>" for each sorted path and
 * points its entries into its own strings. kSmallPage's paths cover each fallback step of
 * find_asset. The decompression tests use one output larger than a decoder chunk, plus truncated
 * and non-brotli inputs.
 */
#include "asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kavri::window {
namespace {

// Sizes the buffer for the worst case, compresses, then shrinks it to the bytes produced.
std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

struct SmallTable {
  // The entries hold views and pointers into these strings, so they are built only after both
  // vectors are filled.
  std::vector<std::string> paths;  // the entries point into paths and bytes
  std::vector<std::string> bytes;
  std::vector<EmbeddedAsset> entries;

  explicit SmallTable(std::vector<std::string> sorted_paths) : paths(std::move(sorted_paths)) {
    bytes.reserve(paths.size());
    for (const auto& path : paths) bytes.push_back(brotli("content of " + path));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      entries.push_back(EmbeddedAsset{paths[i], mime_type_for(paths[i]),
                                      reinterpret_cast<const unsigned char*>(bytes[i].data()), bytes[i].size()});
    }
  }
  // The span is valid only while this SmallTable lives.
  AssetTable table() const { return entries; }
};

// Sorted by path, as the generator writes them.
const SmallTable kSmallPage({"/about.html", "/assets/app.js", "/docs/index.html", "/index.html", "/page"});

TEST(FindAsset, FallsBackThroughHtmlIndexAndTheShell) {
  const struct {
    const char* requested;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},       {"/assets/app.js", "/assets/app.js"},
      {"/about", "/about.html"},            {"/docs", "/docs/index.html"},
      {"/page", "/page"},                   {"/index", "/index.html"},
      {"/no/such/route", "/index.html"},    {"/", "/index.html"},
      {"/assets/gone.js", "/index.html"},   {"/ABOUT", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* found = find_asset(kSmallPage.table(), c.requested);
    ASSERT_NE(found, nullptr) << c.requested;
    EXPECT_EQ(found->path, c.served) << c.requested;
  }
}

TEST(FindAsset, NoShellMeansNothingForAnUnknownPath) {
  // Without "/index.html", an unknown path finds nothing, while "/b" still reaches "/b.html".
  const SmallTable without_shell({"/a.js", "/b.html"});
  EXPECT_EQ(find_asset(without_shell.table(), "/missing"), nullptr);
  ASSERT_NE(find_asset(without_shell.table(), "/b"), nullptr);
  EXPECT_EQ(find_asset(without_shell.table(), "/b")->path, "/b.html");
}

TEST(MimeType, ByExtension) {
  const std::array<std::pair<const char*, const char*>, 11> cases{{
      {"/index.html", "text/html"},
      {"/assets/index-imnM5wH2.js", "text/javascript"},
      {"/assets/index-CpCeA76Q.css", "text/css"},
      {"/fonts/0b1c.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/blob.bin", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  }};
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(Decompress, GivesTheOriginalBytes) {
  // Larger than one decoder chunk, so the loop over output chunks is used.
  std::string big;
  // The loop builds at least 300 KiB, which needs about five 64 KiB output chunks.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  const std::string packed = brotli(big);
  const EmbeddedAsset asset{"/big.txt", "text/plain", reinterpret_cast<const unsigned char*>(packed.data()),
                            packed.size()};
  auto out = decompress(asset);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out.value(), big);
  // Entry 1 of the sorted table is "/assets/app.js".
  EXPECT_EQ(decompress(kSmallPage.entries[1]).value(), "content of /assets/app.js");
}

TEST(Decompress, CorruptOrTruncatedAssetIsAnErrorNamingThePath) {
  const std::string packed = brotli(std::string(5000, 'x') + "tail");
  // Half the stream leaves the decoder wanting more input, and the garbage bytes are a decoding
  // error; both must fail with the path in the message.
  const std::string truncated = packed.substr(0, packed.size() / 2);
  const std::string garbage = "\xff\xfe not brotli at all";
  for (const std::string* bytes : {&truncated, &garbage}) {
    const EmbeddedAsset asset{"/assets/broken.js", "text/javascript",
                              reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()};
    auto out = decompress(asset);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("/assets/broken.js"), std::string::npos) << out.error().message();
  }
}

}  // namespace
}  // namespace kavri::window
