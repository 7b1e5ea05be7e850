#pragma once
// Close-on-exec sockets and pipes for the tests' own servers and children, on Linux and macOS.
// Linux sets the flag in the same call (SOCK_CLOEXEC, accept4, pipe2); macOS has none of these, so
// the flag is set right after, and a socket there is kept from raising SIGPIPE by SO_NOSIGPIPE
// (MSG_NOSIGNAL does not exist there either).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnik::testing {

#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

namespace detail {
inline int cloexec_or_close(int fd) {
    if (fd < 0) return fd;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
inline int no_sigpipe(int fd) {
#if defined(SO_NOSIGPIPE)
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
    }
#endif
    return fd;
}
}  // namespace detail

inline int cloexec_socket(int domain, int type) {
#if defined(SOCK_CLOEXEC)
    return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
    return detail::no_sigpipe(detail::cloexec_or_close(::socket(domain, type, 0)));
#endif
}

inline int cloexec_accept(int listen_fd) {
#if defined(__linux__)
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    return detail::no_sigpipe(detail::cloexec_or_close(::accept(listen_fd, nullptr, nullptr)));
#endif
}

inline int cloexec_pipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    if (detail::cloexec_or_close(fds[0]) < 0 || detail::cloexec_or_close(fds[1]) < 0) return -1;
    return 0;
#endif
}

}  // namespace tarnik::testing
