// The reaper of children whose owners have let go of them (a helper replaced
// or closed while it still runs, whose end nobody waits for). Each is reaped
// as soon as it ends, so none stays a zombie, and no caller ever waits for
// one.
//
// One thread of its own, started at the first hand-over and living as long as
// the process, waits on a pidfd of each child handed over (poll), and reaps
// a child by its own pid once its pidfd says it has ended. It never waits for
// any other child: the programs that callers run to completion and the
// children whose handles still hold them are waited for by their owners, by
// pid, and their statuses stay theirs. No SIGCHLD handler is installed. The
// thread blocks every signal, so it takes none of those sent to the process.
//
// Should the thread or a pidfd be unavailable (the system refusing a thread
// or a descriptor), the children concerned are reaped less promptly: without
// waiting, whenever a child is handed over, and by the thread every second.
#pragma once

#include <sys/types.h>

namespace kavri::sink {

// Hands `pid`, a child of this process that nobody else will wait for, to the
// reaper. Never blocks on the child; safe from any thread, destructors
// included.
void reap_when_ended(pid_t pid) noexcept;

}  // namespace kavri::sink
