#pragma once
// One running launcher per user. The first process holds a lock on a file in a folder private to
// the user and listens on a Unix socket beside it; a later launch finds the lock taken, hands its
// arguments and working directory over through the socket and ends. The lock dies with its
// holder, so a crashed or killed instance never blocks the next launch.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ports/handover.hpp"
#include "support/fd.hpp"

namespace tarnik {

struct SecondLaunchInfo {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    enum class Outcome { primary, handed_over, unguarded };

    // Tries to become the running instance for `identifier`. `handed_over` means another instance
    // took our arguments: end now. `unguarded` means no hand-over was possible for another reason:
    // start normally, without a guard.
    Outcome acquire(const std::string& identifier, const std::vector<std::string>& args);

    // Starts accepting later launches; `on_launch` runs on the listener thread and tells whether
    // it took the launch over. A launch it declines is not confirmed, so that process goes on
    // trying, and becomes the running instance once this one has released its guard.
    void listen(std::function<bool(SecondLaunchInfo)> on_launch);

    // The socket later launches connect to; empty until acquire() has chosen it.
    const std::string& socket_path() const { return socket_path_; }

    // Gives the guard up: a process started afterwards becomes the running instance.
    void release();

    // Takes the guard back after release(), waiting up to `wait` for a process that holds it to
    // go; no launch is handed over meanwhile. With `end_holder`, a launcher of ours that still
    // holds it then (a new version that hangs) is ended, so that the user never gets two. False
    // when it stayed taken (the launcher then runs unguarded) or there is no guard folder.
    bool reacquire(std::chrono::milliseconds wait = std::chrono::seconds(10), bool end_holder = false);

    // The updated launcher we replace, when it waited for us at the guard's socket: how it asks
    // us to start, and where we tell it that we are up (with our version) and, at an orderly
    // quit, goodbye. Callable from any thread.
    const HandoverState* handover() const { return predecessor_ ? &predecessor_->state() : nullptr; }
    void prove_started(std::string_view version) {
        std::lock_guard<std::mutex> g(predecessor_mutex_);
        if (predecessor_) predecessor_->prove(version);
    }
    void say_goodbye() {
        std::lock_guard<std::mutex> g(predecessor_mutex_);
        if (predecessor_) predecessor_->goodbye();
    }

    ~SingleInstance();

private:
    Fd lock_fd_;
    Fd listen_fd_;  // bound and listening; the listener thread takes it over in listen()
    // The writing end of this guard's own wake pipe: closing it ends this guard's listener thread,
    // and no other guard's.
    Fd wake_;
    bool bound_ = false;  // our socket file is at socket_path_
    std::string socket_path_;
    std::string lock_path_;
    std::optional<PredecessorLink> predecessor_;
    std::mutex predecessor_mutex_;

    bool bind_socket();
};

}  // namespace tarnik
