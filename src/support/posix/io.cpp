#include "support/posix/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace tarnik {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): at least 1 while any is left (poll rounds down,
// and waking a moment early would only loop), and never more than a minute at a time.
int poll_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

ExitStatus exit_status_of(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
    return {};
}

}  // namespace

Status send_all(int fd, std::string_view data, std::chrono::milliseconds stall) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    // No per-call flag here (macOS): the socket itself is told, whoever made it (setsockopt(2)).
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // The stall runs from the last byte the peer took, so a slow but steady reader gets it all.
    auto deadline = Clock::now() + stall;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            deadline = Clock::now() + stall;
            continue;
        }
        if (n == 0 || errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
        if (Clock::now() >= deadline) return fail(os_error_text(ETIMEDOUT));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, poll_ms(deadline)) < 0 && errno != EINTR) return fail(last_os_error());
    }
    return {};
}

LineRead read_line(int fd, Clock::time_point deadline, int wake_fd, std::size_t max_line) {
    std::string buf;
    for (;;) {
        if (const auto nl = buf.find('\n'); nl != std::string::npos) {
            buf.resize(nl);
            return {LineEnd::line, std::move(buf)};
        }
        if (buf.size() > max_line) return {LineEnd::ended, {}};
        if (Clock::now() >= deadline) return {LineEnd::timed_out, {}};
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int ready = ::poll(p, wake_fd >= 0 ? 2 : 1, poll_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {LineEnd::ended, {}};
        if (ready == 0) continue;
        if (wake_fd >= 0 && p[1].revents != 0) return {LineEnd::woken, {}};
        // Looks before it takes: only the bytes up to the line end leave the socket.
        char chunk[4096];
        const ssize_t seen = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
        if (seen < 0 && errno == EINTR) continue;
        if (seen <= 0) return {LineEnd::ended, {}};
        const std::string_view got(chunk, static_cast<std::size_t>(seen));
        const auto end = got.find('\n');
        // Never more than one byte past the longest line: that byte tells it was too long.
        const std::size_t take =
            std::min(end == std::string_view::npos ? got.size() : end + 1, max_line + 1 - buf.size());
        ssize_t taken;
        do {
            taken = ::recv(fd, chunk, take, 0);
        } while (taken < 0 && errno == EINTR);
        if (taken <= 0) return {LineEnd::ended, {}};
        buf.append(chunk, static_cast<std::size_t>(taken));
    }
}

Result<ExitStatus> wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(last_os_error());
    return exit_status_of(status);
}

Result<std::optional<ExitStatus>> wait_for_exit(pid_t pid, Clock::time_point deadline) {
    // No system call waits for a child with a time-out; a child's end is looked for every few
    // milliseconds instead.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return std::optional<ExitStatus>(exit_status_of(status));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (Clock::now() >= deadline) return std::optional<ExitStatus>();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

Status write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    const std::filesystem::path temp = path.native() + ".tmp-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(last_os_error());
    auto written = write_whole(fd.get(), text);
    if (written && ::fsync(fd.get()) != 0 && errno != EINVAL) written = fail(last_os_error());
    fd.reset();
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error());
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace tarnik
