// Managed state: at most one value of each type, registered before the window
// application runs and shared with every command for the life of the process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace kavri::window {

class ManagedState {
 public:
  // Registering a second value of one type is a programming error: the
  // program ends with a message on standard error.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    auto [_, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fail("a value of this type is already managed", typeid(T).name());
  }

  // The managed value of type T. Asking for a type never registered is a
  // programming error that ends the program.
  template <typename T>
  T& get() const {
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) fail("no managed value of this type", typeid(T).name());
    return *static_cast<T*>(found->second.get());
  }

 private:
  [[noreturn]] static void fail(const char* what, const char* type) {
    std::fprintf(stderr, "managed state: %s: %s\n", what, type);
    std::abort();
  }

  // Written only before the application runs; read-only afterwards, so
  // commands on any thread may read it without a lock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace kavri::window
