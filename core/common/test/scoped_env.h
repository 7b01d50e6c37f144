// Test support: one environment variable changed for a scope. The variable
// gets the given value (an empty optional removes it) and, on destruction,
// the value it had before, or its absence. Not for use while other threads
// read the environment; guards of one variable must end in the reverse order
// of their start.
#pragma once

#include <optional>
#include <string>

namespace kavri::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the variable again; the destructor still restores the value from
  // before the guard.
  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavri::testing
