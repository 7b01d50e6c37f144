/*
 * TempDir makes a unique directory with mkdtemp and removes its whole tree on destruction.
 * TempHome adds a ScopedEnv for HOME and saves the working directory, relying on member order for
 * the order of restoring.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kavri::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavri-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Members are built in declaration order, cwd, directory, HOME; on destruction the body restores
// the cwd, then HOME is restored and only then is the directory removed.
TempHome::TempHome() : old_cwd_(std::filesystem::current_path()), home_("HOME", dir_.path().string()) {}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::current_path(old_cwd_, ignored);
}

}  // namespace kavri::testing
