// Whether a PipeWire server runs for the user: the test by which the sink
// factories choose between the PipeWire sinks and mock sinks
// (sink_factories.h), and the entry for which the awaiting sinks wait
// (awaiting_pipewire.h).
#pragma once

#include <optional>
#include <string>

namespace kavri::sink {

// The user's runtime directory: XDG_RUNTIME_DIR when it is set and
// non-empty, where the servers put their sockets.
std::optional<std::string> user_runtime_dir();

// Whether an entry named "pipewire-0" (of any kind) exists in `runtime_dir`.
bool has_pipewire_entry(const std::string& runtime_dir);

// True exactly when user_runtime_dir() is known and has the entry.
bool is_pipewire_available();

}  // namespace kavri::sink
