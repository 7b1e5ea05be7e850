#include "update/update_quit.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "support/posix/pipe.hpp"

namespace tarnik {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Written from a signal handler: only async-signal-safe calls, and plain ints. The pipe, once
// made, lasts as long as the process, so nothing owns it to close it.
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_armed{false};
std::mutex g_mutex;

void on_signal(int) {
    const int saved = errno;
    if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], "q", 1);
    errno = saved;
}

bool make_pipe() {
    if (g_pipe[0] >= 0) return true;
    // Non-blocking: a handler never waits on a full pipe, and draining ends when it is empty.
    auto made = cloexec_pipe(true);
    if (!made) return false;
    g_pipe[0] = made->read_end.release();
    g_pipe[1] = made->write_end.release();
    return true;
}

void drain() {
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {}
}

}  // namespace

UpdateQuit& UpdateQuit::instance() {
    static UpdateQuit quit;
    return quit;
}

int UpdateQuit::arm() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!make_pipe()) return -1;
    drain();  // a quit of an earlier wait is not this one's
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int s : kSignals) ::sigaction(s, &sa, nullptr);
    g_armed = true;
    return g_pipe[0];
}

int UpdateQuit::descriptor() const { return g_armed ? g_pipe[0] : -1; }

void UpdateQuit::disarm() {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_armed = false;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (const int s : kSignals) ::sigaction(s, &sa, nullptr);
    if (g_pipe[0] >= 0) drain();
}

bool UpdateQuit::request() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_armed || g_pipe[1] < 0) return false;
    (void)!::write(g_pipe[1], "q", 1);
    return true;
}

}  // namespace tarnik
