#pragma once
// The hand-over between an updated launcher and the one it replaces, over the launcher's own
// single-instance socket. After the swap the old process gives up the guard and listens at the
// guard's socket path itself; the new process, once it holds the guard, finds it there, learns
// how to start (hidden in the tray or not), keeps the connection open, and says "proved" once its
// window, page and engine are up. The old process ends only then; a new process that ends,
// crashes or stays silent instead is rolled back. Nothing is passed through the environment, the
// command line or a file, so `open -n` on macOS carries it as well as a plain start on Linux.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/result.hpp"

namespace tarnik {

// How long the new version has to prove itself.
inline constexpr std::chrono::milliseconds kProofDeadline = std::chrono::seconds(60);

// What the old process hands to the new one.
struct HandoverState {
    bool hidden = false;       // the window was hidden (in the tray) when an unattended install ran
    std::string from_version;  // the version that was running
};

Json handover_message(const HandoverState& state);
// The state in a message; nothing for a message that is not a hand-over.
std::optional<HandoverState> read_handover_message(const Json& message);

enum class Proof {
    proved,  // the new instance said so in time
    ended,   // it ended (or dropped the connection) before it did
    silent,  // the deadline passed without a word
};

// The old process's end: listens at the guard's socket path until the new instance proves itself.
class SuccessorWait {
public:
    // Binds a listening socket at `socket_path` (the guard's, given up just before).
    static Result<SuccessorWait> open(const std::string& socket_path, HandoverState state);

    SuccessorWait(SuccessorWait&& other) noexcept;
    SuccessorWait& operator=(SuccessorWait&&) = delete;
    ~SuccessorWait();

    // Waits until the new instance proves itself, ends, or `deadline` passes. `started_ended`,
    // when given, tells whether the process we started has ended; until a new instance has
    // connected, its end is the new instance's end (on macOS `open` ends at once and tells
    // nothing; the deadline covers it there).
    Proof wait(std::chrono::milliseconds deadline, const std::function<bool()>& started_ended = nullptr);

    // Ends a new instance that connected but did not prove itself, so that the old one can take
    // the guard back; waits a bounded time for it to be gone.
    void end_unproved_successor();

    // The process id of the new instance that connected; 0 when none did.
    long successor_pid() const { return successor_pid_; }

private:
    SuccessorWait(int listen_fd, std::string path, HandoverState state);
    void close_all();
    bool accept_one();

    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::string path_;
    HandoverState state_;
    unsigned long long socket_inode_ = 0;
    long successor_pid_ = 0;
    bool proved_ = false;
};

// The new process's end: what it learnt from its predecessor and the line to say it is up.
class PredecessorLink {
public:
    // Looks for a predecessor waiting at `socket_path`; nothing when there is none (an ordinary
    // start: no socket, or the socket of an instance that has ended). Waits at most `timeout` for
    // its answer.
    static std::optional<PredecessorLink> meet(const std::string& socket_path,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(2));

    PredecessorLink(PredecessorLink&& other) noexcept;
    PredecessorLink& operator=(PredecessorLink&& other) noexcept;
    ~PredecessorLink();

    const HandoverState& state() const { return state_; }

    // Tells the predecessor that this instance is up; once.
    void prove();

private:
    PredecessorLink(int fd, HandoverState state) : fd_(fd), state_(std::move(state)) {}
    int fd_ = -1;
    HandoverState state_;
};

}  // namespace tarnik
