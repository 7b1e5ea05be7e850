#pragma once
// The hand-over between an updated launcher and the one it replaces, over the launcher's own
// single-instance socket. After the swap the old process gives up the guard and listens at the
// guard's socket path itself; the new process, once it holds the guard, finds it there, learns
// how to start (hidden in the tray or not), keeps the connection open, and says "proved" with its
// own version once its window is up, its page has run its start and its engine has stayed up.
// The old process then keeps the connection through a trial: a new process that ends without its
// orderly goodbye, crashes or drops the connection in that time is rolled back, as is one that
// ends, stays silent or names another version before its proof. Nothing is passed through the
// environment, the command line or a file, so `open -n` on macOS carries it as well as a plain
// start on Linux.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/fd.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "tarnik/build_settings.hpp"

namespace tarnik {

// How long the new version has to prove itself, and how long it is then on trial.
inline constexpr std::chrono::milliseconds kProofDeadline = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kTrialPeriod = std::chrono::seconds(kUpdateTrialSeconds);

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
    quit,    // this launcher was asked to quit meanwhile
};

// What the wait for the proof came to; `version` is the version the new instance proved as.
struct ProofResult {
    Proof proof = Proof::silent;
    std::string version{};
    bool operator==(const ProofResult&) const = default;
};

enum class TrialOutcome {
    passed,   // the trial period went by with the new instance up
    goodbye,  // the new instance quit in an orderly way: it is kept
    ended,    // it ended, crashed or dropped the connection without its goodbye
    quit,     // this launcher was asked to quit meanwhile
};

// The old process's end: listens at the guard's socket path until the new instance proves itself.
class SuccessorWait {
public:
    // Binds a listening socket at `socket_path` (the guard's, given up just before).
    static Result<SuccessorWait> open(const std::string& socket_path, HandoverState state);

    SuccessorWait(SuccessorWait&& other) noexcept = default;
    SuccessorWait& operator=(SuccessorWait&&) = delete;
    ~SuccessorWait();

    // Waits until the new instance proves itself, ends, or `deadline` passes. `started_ended`,
    // when given, tells whether the process we started has ended; until a new instance has
    // connected, its end is the new instance's end (on macOS `open` ends at once and tells
    // nothing; the deadline covers it there). A byte readable on `quit_fd` (when not -1) ends the
    // wait as Proof::quit.
    ProofResult wait(std::chrono::milliseconds deadline, const std::function<bool()>& started_ended = nullptr,
                     int quit_fd = -1);

    // After the proof: holds the connection for `period`. The new instance's goodbye ends the
    // trial early with the new version kept; its end without one fails it.
    TrialOutcome trial(std::chrono::milliseconds period, int quit_fd = -1);

    // Ends the new instance that connected, so that the old one can take the guard back; waits a
    // bounded time for it to be gone.
    void end_successor();

    // The process id of the new instance that connected; 0 when none did.
    long successor_pid() const { return successor_pid_; }

private:
    SuccessorWait(Fd listen_fd, std::string path, HandoverState state);
    void close_all();
    bool accept_one();

    Fd listen_fd_;
    Fd conn_fd_;
    std::string path_;
    HandoverState state_;
    unsigned long long socket_inode_ = 0;
    long successor_pid_ = 0;
};

// The new process's end: what it learnt from its predecessor and the line to say it is up.
class PredecessorLink {
public:
    // Looks for a predecessor waiting at `socket_path`; nothing when there is none (an ordinary
    // start: no socket, or the socket of an instance that has ended). Waits at most `timeout` for
    // its answer.
    static std::optional<PredecessorLink> meet(const std::string& socket_path,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(2));

    PredecessorLink(PredecessorLink&& other) noexcept = default;
    PredecessorLink& operator=(PredecessorLink&& other) noexcept = default;

    const HandoverState& state() const { return state_; }

    // Tells the predecessor that this instance, of `version`, is up; once. The connection stays
    // open for the predecessor's trial.
    void prove(std::string_view version);

    // Tells the predecessor that this instance is quitting in an orderly way, then lets go.
    void goodbye();

private:
    PredecessorLink(Fd fd, HandoverState state) : fd_(std::move(fd)), state_(std::move(state)) {}
    Fd fd_;
    bool proved_ = false;
    HandoverState state_;
};

// How long the new instance's engine must stay up before the instance counts as working.
inline constexpr std::chrono::milliseconds kEngineSettle = std::chrono::seconds(5);

// When an updated launcher has proved that it works: its page has run its start (asked for the
// launcher's version and made its first update check: a page whose script fails at load does
// neither, and could never update again), and its engine was started and is still the same
// running engine `settle` later. Then `prove` runs, once, from whichever thread completed it.
class ProofGate {
public:
    explicit ProofGate(std::function<void()> prove, std::chrono::milliseconds settle = kEngineSettle);
    ~ProofGate();
    ProofGate(const ProofGate&) = delete;
    ProofGate& operator=(const ProofGate&) = delete;

    // A command the page called; only "app_version" and "check_update" count.
    void page_called(std::string_view command);
    // The engine was started; `still_running` tells, `settle` later, whether that engine still
    // runs (not ended, not replaced by a restart).
    void engine_started(std::function<bool()> still_running);

    bool proved() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds settle_;
};

}  // namespace tarnik
