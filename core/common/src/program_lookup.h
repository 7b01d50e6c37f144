// Finding a program of this system: the one installed beside the running
// program wins (the programs are built into, and installed in, one
// directory), then the search path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavri {

// `name` beside the running program if such a regular file exists (executable
// or not), else the first executable regular file of that name in the PATH
// directories (an empty entry is the current directory), else nothing.
std::optional<std::filesystem::path> find_program(std::string_view name);
// The same search with the running program's path and PATH given (nullptr:
// PATH unset).
std::optional<std::filesystem::path> find_program(std::string_view name, const std::optional<std::filesystem::path>& self,
                                                  const char* path_variable);

}  // namespace kavri
