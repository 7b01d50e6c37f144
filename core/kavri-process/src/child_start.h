// Starting a program as a child of the calling thread, the one step that the
// piped helpers (piped_child.h) and the programs run to completion
// (program_run.h) share. The program is looked up on PATH as execvp looks it
// up and started from an argv array: no shell ever sees an argument. The
// child inherits exactly the descriptors it is given (every other one,
// sockets included, is closed in it), the environment, default handling of
// every signal and an empty signal mask.
//
// A child never outlives the thread that started it: it is killed (SIGKILL,
// by the kernel) when that thread ends, and so when the process ends, however
// it ends (an orderly exit, SIGTERM, SIGKILL, a crash). A child whose starter
// is already gone by the time it runs ends before it executes the program.
// Start children only on threads that live as long as the children should:
// in the daemon, the runtime's worker threads (the sinks are opened at
// start-up, on the worker running the start-up sequence; they live as long as
// the runtime) and the media thread (which restarts helper programs and
// closes the sinks before it ends).
//
// Why not posix_spawn: it cannot ask for the parent-death signal. Setting
// PR_SET_PDEATHSIG in the child is not enough by itself either: a starter
// that ends between the clone and the prctl is never signalled, so the child
// must compare getppid() with the starter's process right after the prctl and
// end itself when they differ. Both happen between clone and exec, where
// posix_spawn runs no code of its caller. So the start clones by itself, the
// way posix_spawn does (CLONE_VM | CLONE_VFORK: no copy of the address space
// however large the process, the starting thread waiting until the exec),
// and learns of a failed exec through a close-on-exec pipe.
//
// The cloned child shares this process's memory until its exec, so it runs
// only system calls and touches nothing of the sanitizers' runtimes: it is
// cloned through the C library's own entry (__clone), which the sanitizers do
// not intercept (ThreadSanitizer's clone() runs its after-fork code in the
// child, which would mark the shared process as forked and make its next
// thread start fail), and its code carries no sanitizer instrumentation. The
// sanitizer builds therefore start real programs as the release build does.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace kavri::sink {

// Starts `program` with `args` (its argv[0] is `program`). Descriptor i of
// the child is `descriptors[i]` of this process (a descriptor may be given
// for several numbers); nothing else is inherited, so at least the three
// standard streams should be given. The caller keeps its descriptors and
// closes them when it likes; they are left as they are. Gives the child's
// pid: the caller waits for it (or hands it to the reaper, child_reaper.h).
// Fails ("cannot start <program>", the cause naming why, e.g. "No such file
// or directory") when the program cannot be found or executed, or when the
// start cannot tell whether the exec worked; no child is left then.
Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args,
                          std::span<const int> descriptors);

}  // namespace kavri::sink
