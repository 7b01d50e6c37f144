/*
 * Saves the variable's value at construction and restores it in the destructor through the same
 * set(), where an empty optional unsets.
 */
#include "scoped_env.h"

#include <cstdlib>
#include <utility>

namespace kavri::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // getenv's result is copied now, as a later setenv may invalidate it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(old_); }

void ScopedEnv::set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace kavri::testing
