// The desktop program's start-up (stub until the window layer lands).
#pragma once

namespace kavri::desktop {

// Starts the embedded-daemon thread, creates AppState and runs the window
// application on the calling thread; the process ends when the window closes.
[[noreturn]] void run();

}  // namespace kavri::desktop
