#pragma once
// Whole writes, line reads and waiting for a child, done one way for every conversation and child
// of ours.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnik {

// How long a write waits while the peer takes none of it, unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kSendStall = std::chrono::seconds(10);

// Writes all of `data` to the connected socket `fd`, blocking or not: it retries after signals,
// waits for room while the peer's buffer is full, and gives up once the peer has taken nothing
// for `stall` (on a blocking socket, also once a send time-out it was given has passed). A peer
// that has gone never raises SIGPIPE: MSG_NOSIGNAL where it exists, SO_NOSIGPIPE on macOS. The
// error is the operating system's text.
Status send_all(int fd, std::string_view data, std::chrono::milliseconds stall = kSendStall);

// Puts `text` at `path` whole or not at all: written to a fresh temporary file beside it (with
// `mode`), flushed, then renamed over it. A reader sees the old file or the new one, never a part.
// The error is the operating system's text.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

// The longest line read_line takes, without its line end.
inline constexpr std::size_t kMaxLine = 64 * 1024;

enum class LineEnd {
    line,       // a whole line came
    ended,      // the peer ended (or failed, or sent a line too long) before a line end
    timed_out,  // the deadline passed first
    woken,      // the wake descriptor became readable or hung up first
};

struct LineRead {
    LineEnd end = LineEnd::ended;
    std::string line;  // without its line end; only for LineEnd::line
};

// Reads one line from the connected stream socket `fd`, leaving what follows it queued for the
// next read. Waits at most until `deadline`, and only while nothing is readable on `wake_fd`
// (-1: none); the wake descriptor wins over data ready at the same time.
LineRead read_line(int fd, std::chrono::steady_clock::time_point deadline, int wake_fd = -1,
                   std::size_t max_line = kMaxLine);

// How a child ended: its exit code, or -1 and the signal that ended it.
struct ExitStatus {
    int code = -1;
    int signal = 0;
    bool operator==(const ExitStatus&) const = default;
};

// Waits for our child `pid` to end and reaps it, retrying after signals. The error is the
// operating system's text (a pid that is no child of ours).
Result<ExitStatus> wait_for_exit(pid_t pid);

// The same, waiting at most until `deadline`: nothing when the child still runs then (it is not
// reaped, and the caller still owes it a wait).
Result<std::optional<ExitStatus>> wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace tarnik
