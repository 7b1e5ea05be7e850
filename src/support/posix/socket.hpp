#pragma once
// Sockets that no child of ours inherits: a child holding the sign-in listener keeps its port
// bound, one holding an accepted connection keeps the peer from seeing it end.
#include "support/fd.hpp"

namespace tarnik {

// A new socket of `domain` and `type`, close-on-exec, and with `nonblocking` non-blocking, from
// birth (SOCK_CLOEXEC on Linux). macOS has no such flag: there FD_CLOEXEC is set right after, and
// the window between the two is closed by POSIX_SPAWN_CLOEXEC_DEFAULT in every spawn of ours (see
// support/posix/spawn.hpp). On macOS the socket also never raises SIGPIPE (SO_NOSIGPIPE), as
// send_all's MSG_NOSIGNAL asks elsewhere. Invalid, with errno set, on failure.
Fd cloexec_socket(int domain, int type, bool nonblocking = false);

// The next connection queued on `listen_fd`, made the same way (accept4 on Linux). Invalid, with
// errno set, on failure: EAGAIN/EWOULDBLOCK when a non-blocking listener has none queued.
Fd cloexec_accept(int listen_fd, bool nonblocking = false);

}  // namespace tarnik
