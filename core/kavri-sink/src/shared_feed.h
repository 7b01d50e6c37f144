// A PipeWire sink's helper feed (helper_feed.h) behind a mutex.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "guarded.h"
#include "helper_feed.h"

namespace kavri::sink {

// The sink's helper program, behind a mutex: pushes hold it for at most their
// wait, observers (child_pid) briefly.
using SharedFeed = std::shared_ptr<Guarded<HelperFeed>>;

// The running helper's process id, if one runs.
inline std::optional<pid_t> pid_of(const SharedFeed& feed) {
  return feed->with([](HelperFeed& f) { return f.pid(); });
}

}  // namespace kavri::sink
