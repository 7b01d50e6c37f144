// The embedded daemon: the daemon core run in this process when nothing
// answers on the control port at start-up.
#pragma once

namespace kavri::desktop {

// Starts a detached thread that probes TCP 127.0.0.1:50051. When something
// accepts there, the thread ends (whatever it is, the commands use it or
// answer offline). Otherwise it runs the daemon core on a runtime of its own
// (one worker per core) until the core fails, with the desktop's fixed
// options and, as the address told to phones, the LAN address (lan_address.h)
// found once at that moment; then it writes "Daemon startup error: <message>" to standard error
// and ends. The thread is never joined: the process ends without stopping it.
void start_embedded_daemon();

}  // namespace kavri::desktop
