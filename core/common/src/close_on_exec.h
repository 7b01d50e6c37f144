// Sockets the daemon opens must not outlive it in the programs its process
// starts: in the desktop, WebKit's helper processes are started after the
// embedded daemon has bound its ports and would otherwise hold them open.
// Asio opens and accepts sockets without close-on-exec, so each is marked
// right after it is made.
#pragma once

#include <fcntl.h>

namespace kavri {

// Best effort: a descriptor that cannot be marked is left as it is.
inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kavri
