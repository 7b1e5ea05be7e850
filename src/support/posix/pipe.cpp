#include "support/posix/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/os_error.hpp"

namespace tarnik {

Result<Pipe> cloexec_pipe(bool nonblocking) {
    int fds[2] = {-1, -1};
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return fail(last_os_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
#else
    if (::pipe(fds) != 0) return fail(last_os_error());
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    for (const int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(last_os_error());
        if (nonblocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(last_os_error());
    }
    return pipe;
#endif
}

}  // namespace tarnik
