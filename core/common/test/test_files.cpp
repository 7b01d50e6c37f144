/*
 * Whole-file helpers for tests; neither one throws, and failures show as an empty result or
 * missing content.
 */
#include "test_files.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace kavri::testing {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a failed open gives nullopt; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content, bool executable) {
  std::error_code ignored;
  // An error here is ignored; the open below then fails and nothing is written.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  {
    // The stream closes at the end of this block, so the content is written before the mode
    // changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) {
    // `replace` sets exactly 0755, whatever the umask gave the new file.
    std::filesystem::permissions(path, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ignored);
  }
}

}  // namespace kavri::testing
