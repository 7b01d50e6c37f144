/*
 * Turns a stored exception, or none, into one flushed line on standard error naming the task, e.g.
 * "media ingest stopped: <what>".
 */
#include "broken_invariant.h"

#include <cstdio>
#include <string>

namespace kavri::daemon {

void report_broken_invariant(std::string_view task, std::exception_ptr error) noexcept {
  std::string what = "unknown failure";
  try {
    // A null error leaves "unknown failure".
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "%.*s stopped: %s\n", static_cast<int>(task.size()), task.data(), what.c_str());
  std::fflush(stderr);
}

}  // namespace kavri::daemon
