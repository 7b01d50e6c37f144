// Whether a PipeWire server runs for the user: the test by which the sink
// factories choose between the PipeWire sinks and mock sinks
// (sink_factories.h), and the entry for which the awaiting sinks wait
// (awaiting_pipewire.h).
#pragma once

namespace kavri::sink {

// True exactly when XDG_RUNTIME_DIR is set (non-empty) and an entry named
// "pipewire-0" (of any kind) exists in that directory.
bool is_pipewire_available();

}  // namespace kavri::sink
