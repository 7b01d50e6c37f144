// Running a program to completion within a time (pactl's queries, pw-cat's
// help, the tests' tools): started as every child is (child_start.h, which
// says what it inherits and when it is killed), with no input, its output
// collected, and waited for by pid on the calling thread, which is blocked
// meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace kavri::sink {

struct CompletedProcess {
  // The exit status, or -1 when a signal ended the child.
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a program to completion with no input (/dev/null) and collects what it
// writes (at most `output_limit` bytes per stream; the rest is read and
// dropped). A child still running after `time_limit` is killed, and the
// result is then empty. Fails when the program cannot be started.
Result<std::optional<CompletedProcess>> run_within(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds time_limit,
                                                   std::size_t output_limit = 1 << 20);

// The same, for callers to whom a run out of time is just a failure: "<program>
// did not finish within <time_limit> ms".
Result<CompletedProcess> run_to_completion(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit = std::chrono::seconds(10),
                                           std::size_t output_limit = 1 << 20);

}  // namespace kavri::sink
