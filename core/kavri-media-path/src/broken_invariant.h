// How a task reports that it hit a broken invariant: a message on standard
// error naming the task, after which only that task ends.
#pragma once

#include <exception>
#include <string_view>

namespace kavri::daemon {

// Writes "<task> stopped: <what>" to standard error. `error` may be null.
void report_broken_invariant(std::string_view task, std::exception_ptr error) noexcept;

}  // namespace kavri::daemon
