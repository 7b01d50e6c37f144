#include "pipewire_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kavri::sink {

bool is_pipewire_available() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  std::string path = std::string(dir) + "/pipewire-0";
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace kavri::sink
