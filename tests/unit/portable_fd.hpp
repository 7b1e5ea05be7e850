#pragma once
// Close-on-exec sockets and pipes for the tests' own servers and children, made as the launcher
// makes its own (support/posix): a test's listener caught by a child would keep its port bound.
// Linux sets the flag in the same call; macOS right after, and a socket there is kept from raising
// SIGPIPE by SO_NOSIGPIPE (MSG_NOSIGNAL does not exist there).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/posix/pipe.hpp"
#include "support/posix/socket.hpp"

namespace tarnik::testing {

#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

// The descriptor, or -1 with errno set.
inline int cloexec_socket(int domain, int type) { return tarnik::cloexec_socket(domain, type).release(); }

inline int cloexec_accept(int listen_fd) { return tarnik::cloexec_accept(listen_fd).release(); }

// 0, or -1.
inline int cloexec_pipe(int fds[2]) {
    auto made = tarnik::cloexec_pipe();
    if (!made) return -1;
    fds[0] = made->read_end.release();
    fds[1] = made->write_end.release();
    return 0;
}

}  // namespace tarnik::testing
