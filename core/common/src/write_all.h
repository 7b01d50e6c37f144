// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace kavri {

// Writes all of `bytes` to `fd`, in as many writes as the descriptor takes
// (short writes continue where they stopped; a write interrupted by a signal
// is repeated). Gives 0 once everything is written, else the errno of the
// write that failed; how much was written before that is unknown to the
// caller. A non-blocking descriptor that would block counts as failed
// (EAGAIN): there is no waiting here.
int write_all(int fd, std::string_view bytes);

}  // namespace kavri
