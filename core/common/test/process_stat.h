// Test support: what /proc says of other processes (their state, parent and
// command, what they have read), for tests and benchmarks that watch the
// programs they or the code under test started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::testing {

struct ProcessStat {
  pid_t pid = 0;
  std::string comm;  // the kernel keeps 15 characters of the command
  char state = 0;    // R, S, T, Z...
  pid_t parent = 0;
};

// What /proc/<pid>/stat says of a process, if it exists.
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether the process runs (a zombie, reaped late, has ended).
bool runs(pid_t pid);

// The running children of `parent` whose command `program` starts with (the
// kernel keeps 15 characters of it); any command when `program` is empty.
std::vector<pid_t> running_children_of(pid_t parent, const std::string& program);

// Sends SIGSTOP and waits (up to 5 s) until it has taken effect, which is a
// moment after kill returns. False when either fails.
bool stop_process(pid_t pid);

// Bytes the process has read so far, from any descriptor (its rchar); -1
// when /proc does not say.
long long bytes_read(pid_t pid);

}  // namespace kavri::testing
