/*
 * Looks for a named program first in the running program's own directory, taken from
 * /proc/self/exe, and then in each PATH entry in order. Only the PATH search requires the execute
 * permission; the file beside the program need only be a regular file.
 */
#include "program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavri {
namespace {

// stat follows symbolic links, so a link to a regular file also counts.
bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, only PATH is searched.
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, const std::optional<std::filesystem::path>& self,
                                                  const char* path_variable) {
  if (self && self->has_parent_path()) {
    auto beside = self->parent_path() / name;
    if (regular_file_at(beside)) return beside;
  }
  // With PATH unset nothing is searched, not even the current directory.
  if (path_variable == nullptr) return std::nullopt;
  std::string_view dirs = path_variable;
  while (true) {
    auto colon = dirs.find(':');
    // With no colon left, substr takes the rest; "a::b" and a trailing colon both yield an empty
    // entry.
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the current directory, as in a shell.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    // access checks the execute permission for the real user of the process.
    if (regular_file_at(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  return find_program(name, self_path(), std::getenv("PATH"));
}

}  // namespace kavri
