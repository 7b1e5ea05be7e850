/*
 * Carries an update's hand-over over one local stream socket as newline-ended text lines, and
 * works out when the new process may claim success. The listening end is used in the order open,
 * wait, trial, with end_successor for a rollback; the connecting end goes through meet, prove and
 * goodbye. On the wire the greeting goes up, the state comes down, then the proof and the goodbye
 * go up. ProofGate does not touch the socket: it gathers conditions reported from several threads
 * in one shared block and runs its callback once.
 */
#include "ports/handover.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "support/local_socket.hpp"
#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/posix/socket.hpp"

namespace tarnik {

namespace {

// Compared byte for byte by the other end, which can be a different build: changed text, even a
// space, breaks the hand-over between builds that disagree.
constexpr std::string_view kHello = "{\"successor\":true}";
constexpr std::string_view kGoodbye = "goodbye";

bool send_line(int fd, std::string_view line) {
    std::string out(line);
    out += '\n';
    return static_cast<bool>(send_all(fd, out));
}

bool quit_readable(int quit_fd) {
    if (quit_fd < 0) return false;
    pollfd p{quit_fd, POLLIN, 0};
    // A zero timeout makes this a pure look: the byte is not consumed, so later checks still see
    // it. A hang-up on the descriptor counts as well.
    return ::poll(&p, 1, 0) > 0;
}

// The version in a proof line ({"proved":"0.1.112"}); nothing for any other line.
std::optional<std::string> proved_version(const std::string& line) {
    const Json message = Json::parse(line, nullptr, false);
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find("proved");
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Json handover_message(const HandoverState& state) {
    return Json{{"handover", {{"from", state.from_version}, {"hidden", state.hidden}}}};
}

std::optional<HandoverState> read_handover_message(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find("handover");
    if (it == message.end() || !it->is_object()) return std::nullopt;
    // Members that are missing or of the wrong type keep their defaults, so {"handover":{}} is
    // still a hand-over, with the window shown and no version.
    HandoverState state;
    if (auto h = it->find("hidden"); h != it->end() && h->is_boolean()) state.hidden = h->get<bool>();
    if (auto f = it->find("from"); f != it->end() && f->is_string()) state.from_version = f->get<std::string>();
    return state;
}

// ---- the old process ----

SuccessorWait::SuccessorWait(Fd listen_fd, std::string path, HandoverState state)
    : listen_fd_(std::move(listen_fd)), path_(std::move(path)), state_(std::move(state)) {}

SuccessorWait::~SuccessorWait() { close_all(); }

void SuccessorWait::close_all() {
    // open returns by moving its local object out, whose destructor then comes here too; this test
    // has to keep that emptied object from unlinking the path in use.
    if (listen_fd_.valid()) {
        // Our socket file goes with us, unless a new instance has put its own at the path.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_ino) == socket_inode_)
            ::unlink(path_.c_str());
        listen_fd_.reset();
    }
    conn_fd_.reset();
}

Result<SuccessorWait> SuccessorWait::open(const std::string& socket_path, HandoverState state) {
    sockaddr_un addr{};
    if (!local_address(addr, socket_path)) return fail(std::string("socket path too long: ") + socket_path);
    Fd fd = local_stream_socket();
    if (!fd.valid()) return fail(last_os_error());
    ::unlink(socket_path.c_str());  // a leftover of an instance that has ended
    // bind fails on a path that exists, hence the unlink before it. From listen on, a new instance
    // may connect and queue before wait is called.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
        return fail(last_os_error());
    SuccessorWait wait(std::move(fd), socket_path, std::move(state));
    struct stat st {};
    // Taken from the path rather than the descriptor, whose fstat on Linux describes the socket
    // itself and would not match the file that close_all looks up.
    if (::lstat(socket_path.c_str(), &st) == 0) wait.socket_inode_ = static_cast<unsigned long long>(st.st_ino);
    return wait;
}

// Takes one connection: a new instance of ours that greets as a successor gets the state.
bool SuccessorWait::accept_one() {
    Fd conn = cloexec_accept(listen_fd_.get());
    if (!conn.valid()) return false;
    const LocalPeer peer = local_peer(conn.get());
    if (!peer.same_user) return false;
    // wait looks at nothing else meanwhile, so a client that connects and stays mute can hold it
    // up for two seconds at most.
    const LineRead hello = read_line(conn.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (hello.end != LineEnd::line || hello.line != kHello ||
        !send_line(conn.get(), to_compact(handover_message(state_))))
        return false;
    // Set only after the whole exchange: wait takes a valid conn_fd_ to mean that the successor
    // has its state, and goes on listening after a refused client.
    conn_fd_ = std::move(conn);
    successor_pid_ = peer.pid;
    return true;
}

ProofResult SuccessorWait::wait(std::chrono::milliseconds deadline, const std::function<bool()>& started_ended,
                                int quit_fd) {
    // One deadline covers both connecting and proving: of 60 s, a successor that connects after 50
    // s has 10 s left to prove itself.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!conn_fd_.valid()) {
        if (quit_readable(quit_fd)) return {Proof::quit};
        if (started_ended && started_ended()) {
            // The process we started may have handed over to a new instance before it ended
            // (macOS `open`); a connection already queued still counts.
            pollfd p{listen_fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && accept_one()) break;
            return {Proof::ended};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {Proof::silent};
        pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {quit_fd, POLLIN, 0}};
        // Sleeps in slices of at most 100 ms because started_ended can only be asked, not polled:
        // with 250 ms left it waits 100, 100 and about 50. A wake-up by quit_fd is answered at the
        // top of the next pass.
        const int r = ::poll(p, quit_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r > 0 && p[0].revents != 0) accept_one();
    }
    // From here the connection alone tells whether the successor lives; started_ended is no longer
    // asked.
    while (true) {
        const LineRead got = read_line(conn_fd_.get(), until, quit_fd);
        switch (got.end) {
            case LineEnd::line:
                if (auto version = proved_version(got.line)) return {Proof::proved, std::move(*version)};
                // A goodbye before the proof is an end before the proof.
                if (got.line == kGoodbye) return {Proof::ended};
                // Continues the outer loop: an unknown line is skipped and does not extend the
                // deadline.
                continue;
            case LineEnd::ended:
                return {Proof::ended};
            case LineEnd::timed_out:
                return {Proof::silent};
            case LineEnd::woken:
                return {Proof::quit};
        }
    }
}

// Here running out of time is the success, the reverse of wait. Lines other than the goodbye are
// skipped without restarting the period.
TrialOutcome SuccessorWait::trial(std::chrono::milliseconds period, int quit_fd) {
    if (!conn_fd_.valid()) return TrialOutcome::ended;
    const auto until = std::chrono::steady_clock::now() + period;
    while (true) {
        const LineRead got = read_line(conn_fd_.get(), until, quit_fd);
        switch (got.end) {
            case LineEnd::line:
                if (got.line == kGoodbye) return TrialOutcome::goodbye;
                continue;
            case LineEnd::ended:
                return TrialOutcome::ended;
            case LineEnd::timed_out:
                return TrialOutcome::passed;
            case LineEnd::woken:
                return TrialOutcome::quit;
        }
    }
}

void SuccessorWait::end_successor() {
    // kill treats 0 and negative ids as process groups, so without this test a call with no
    // successor would signal our own group.
    if (successor_pid_ <= 0 || successor_pid_ == static_cast<long>(::getpid())) return;
    const auto pid = static_cast<pid_t>(successor_pid_);
    // Cleared first, so a second call cannot hit an unrelated process that was given the same id;
    // successor_pid() reads 0 from here on.
    successor_pid_ = 0;
    if (::kill(pid, SIGKILL) != 0) return;
    // Gone once the process id no longer names a live process (it is not our child, so we cannot
    // wait for it; its parent reaps it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- the new process ----

std::optional<PredecessorLink> PredecessorLink::meet(const std::string& socket_path,
                                                     std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    if (!local_address(addr, socket_path)) return std::nullopt;
    Fd fd = local_stream_socket();
    if (!fd.valid()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !local_peer(fd.get()).same_user ||
        !send_line(fd.get(), kHello))
        return std::nullopt;
    const LineRead got = read_line(fd.get(), std::chrono::steady_clock::now() + timeout);
    // A timeout, a closed connection and malformed text all become a value that
    // read_handover_message refuses, so each ends as an ordinary start.
    const Json message = got.end == LineEnd::line ? Json::parse(got.line, nullptr, false) : Json();
    auto state = read_handover_message(message);
    if (!state) return std::nullopt;
    return PredecessorLink(std::move(fd), std::move(*state));
}

void PredecessorLink::prove(std::string_view version) {
    if (!fd_.valid() || proved_) return;
    // Set before sending, so a failed send is not tried again.
    proved_ = true;
    (void)send_line(fd_.get(), to_compact(Json{{"proved", std::string(version)}}));
}

void PredecessorLink::goodbye() {
    if (!fd_.valid()) return;
    (void)send_line(fd_.get(), kGoodbye);
    // Closed only after the line is sent, so the predecessor reads the goodbye before the end of
    // the stream. Later calls to prove or goodbye do nothing.
    fd_.reset();
}

// ---- the new process's proof ----

struct ProofGate::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> prove;
    bool asked_version = false;
    bool checked_update = false;
    bool engine_settled = false;
    bool proved = false;
    bool gone = false;  // the gate has been destroyed: a settle timer still waiting does nothing

    // Under `mutex`: proves once every condition holds; the proof itself runs unlocked.
    std::function<void()> take_proof() {
        // Setting `proved` under the lock lets just one of the racing threads receive the
        // callback; the others get an empty function.
        if (proved || !asked_version || !checked_update || !engine_settled) return nullptr;
        proved = true;
        return prove;
    }
};

ProofGate::ProofGate(std::function<void()> prove, std::chrono::milliseconds settle)
    : shared_(std::make_shared<Shared>()) {
    shared_->prove = std::move(prove);
    settle_ = settle;
}

ProofGate::~ProofGate() {
    {
        std::lock_guard<std::mutex> g(shared_->mutex);
        // Wakes the timers but does not join them, so whatever the callbacks capture must not rely
        // on the gate's lifetime.
        shared_->gone = true;
    }
    shared_->changed.notify_all();
}

void ProofGate::page_called(std::string_view command) {
    std::function<void()> prove;
    {
        std::lock_guard<std::mutex> g(shared_->mutex);
        if (command == "app_version")
            shared_->asked_version = true;
        else if (command == "check_update")
            shared_->checked_update = true;
        else
            return;
        prove = shared_->take_proof();
    }
    // Run after the lock is released, since the callback may call proved(), which takes the same
    // mutex.
    if (prove) prove();
}

void ProofGate::engine_started(std::function<bool()> still_running) {
    // Each start gets its own timer, which holds the shared block and not the gate. With a 5 s
    // settle, an engine started at 0 s and replaced at 3 s fails its check at 5 s, while the
    // replacement passes at 8 s.
    std::thread([shared = shared_, settle = settle_, still_running = std::move(still_running)] {
        std::unique_lock<std::mutex> g(shared->mutex);
        if (shared->changed.wait_for(g, settle, [&] { return shared->gone; })) return;
        g.unlock();
        const bool running = still_running && still_running();
        g.lock();
        // `gone` is read again because the gate may have been destroyed while still_running ran
        // unlocked.
        if (!running || shared->gone) return;
        shared->engine_settled = true;
        auto prove = shared->take_proof();
        g.unlock();
        if (prove) prove();
    }).detach();
}

bool ProofGate::proved() const {
    std::lock_guard<std::mutex> g(shared_->mutex);
    // True from the moment the callback is handed out, which can be before it has finished.
    return shared_->proved;
}

}  // namespace tarnik
