#include "support/posix/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnik {

namespace {

#if !defined(__linux__)
// The flags the system could not set at creation. A descriptor whose flags cannot be set is not
// handed out at all. O_NONBLOCK is set or cleared as asked: macOS's accept(2) gives the new socket
// the listener's properties, its non-blocking mode among them, where Linux's does not.
Fd with_late_flags(int raw, bool nonblocking) {
    Fd fd(raw);
    if (!fd.valid()) return fd;
    const int status = ::fcntl(fd.get(), F_GETFL);
    const int wanted = status < 0 ? status : nonblocking ? (status | O_NONBLOCK) : (status & ~O_NONBLOCK);
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 || status < 0 ||
        (wanted != status && ::fcntl(fd.get(), F_SETFL, wanted) != 0)) {
        const int saved = errno;
        fd.reset();
        errno = saved;
        return fd;
    }
#if defined(SO_NOSIGPIPE)
    // setsockopt(2) on macOS: a write to a connection the peer has closed fails with EPIPE
    // instead of raising SIGPIPE. Not every socket type takes it; those that do not never raise it.
    const int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}
#endif

}  // namespace

Fd cloexec_socket(int domain, int type, bool nonblocking) {
#if defined(__linux__)
    return Fd(::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
#else
    return with_late_flags(::socket(domain, type, 0), nonblocking);
#endif
}

Fd cloexec_accept(int listen_fd, bool nonblocking) {
#if defined(__linux__)
    return Fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0)));
#else
    return with_late_flags(::accept(listen_fd, nullptr, nullptr), nonblocking);
#endif
}

}  // namespace tarnik
