// Test support: throw-away directories. A TempDir is a fresh directory under
// the system's temporary directory, removed with everything in it when the
// object goes away. A TempHome is a TempDir that is HOME for its lifetime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scoped_env.h"

namespace kavri::testing {

class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  TempDir();
  // Removes the directory and its content; failures are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory (nothing is created).
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A private, empty HOME for the life of one test, so nothing touches the real
// user's files. Restores the previous HOME (or its absence) and the working
// directory on destruction, then removes the directory. Not for use while
// other threads read the environment.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  std::filesystem::path old_cwd_;
  TempDir dir_;  // removed after HOME and the working directory are restored
  ScopedEnv home_;
};

}  // namespace kavri::testing
