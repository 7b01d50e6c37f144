/*
 * Checks the user's runtime directory, taken from the environment, for a pipewire-0 entry to
 * decide whether PipeWire is available.
 */
#include "pipewire_server.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kavri::sink {

std::optional<std::string> user_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

bool has_pipewire_entry(const std::string& runtime_dir) {
  const std::string path = runtime_dir + "/pipewire-0";
  struct stat info;
  // Any stat failure, even a missing directory, counts as no entry.
  return ::stat(path.c_str(), &info) == 0;
}

bool is_pipewire_available() {
  const auto dir = user_runtime_dir();
  return dir && has_pipewire_entry(*dir);
}

}  // namespace kavri::sink
