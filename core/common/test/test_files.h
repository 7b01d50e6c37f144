// Test support: whole-file reads and writes for fixtures and expectations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::testing {

// The whole content of `path`, or empty when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content`, creating missing parent directories; with
// `executable` the file is then mode 0755. Failures show in what the test
// reads back, not here.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);

}  // namespace kavri::testing
