// The desktop program's start-up.
#pragma once

namespace kavri::desktop {

// Starts the embedded-daemon thread, creates AppState and runs the window
// application on the calling thread; the process ends when the window closes
// (at once: nothing is stopped in order). When the window application cannot
// be built or run, writes a panic report to standard error and exits with
// status 101.
[[noreturn]] void run();

}  // namespace kavri::desktop
