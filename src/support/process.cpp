#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/os_error.hpp"

extern char** environ;

namespace tarnik {

// pipe2 where it exists; elsewhere pipe + FD_CLOEXEC. The macOS path relies on
// POSIX_SPAWN_CLOEXEC_DEFAULT in every spawn, so a descriptor caught between the two calls by a
// concurrent spawn still does not leak into that child.
int cloexec_pipe(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

namespace {


// Our end of the pipe is non-blocking, so a write waits for room with a time-out, and the
// time-out runs from the last byte the child took, not from the start: a long line to a child
// that reads slowly but steadily goes out whole. A line is never cut: once part of it is in the
// pipe, its rest cannot be taken back, and sending it with a later write would deliver a command
// whose write was reported as failed. So when a child stops taking a line part-way, the write
// fails, the rest is dropped, and every later write fails with the same text, since anything
// written after the fragment would be glued to it. (Up to PIPE_BUF bytes a pipe takes a write
// whole or not at all, so only longer lines can be cut.)
class FdStdin final : public ChildStdin {
public:
    FdStdin(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    ~FdStdin() override { ::close(fd_); }
    Status write_all(std::string_view bytes) override {
        if (!cut_error_.empty()) return fail(cut_error_);
        std::string_view rest = bytes;
        Status done = write_until_stalled(rest);
        if (!done && rest.size() != bytes.size()) cut_error_ = done.error();
        return done;
    }

private:
    Status write_until_stalled(std::string_view& rest) {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                if (n > 0) deadline = std::chrono::steady_clock::now() + timeout_;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(std::string(kChildStdinStalled));
            pollfd p{fd_, POLLOUT, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
            if (rc < 0 && errno != EINTR) return fail(last_os_error());
        }
        return {};
    }

    int fd_;
    std::chrono::milliseconds timeout_;
    std::string cut_error_;  // set once a line was cut: the pipe holds a fragment for good
};

struct Pipes {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    void close_all() {
        for (int* p : {in, out, err})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]), p[i] = -1;
    }
};

class SpawnAttrs {
public:
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // The child starts with default signal dispositions: we ignore SIGPIPE, it must not.
    void reset_signals(short extra_flags) {
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &def);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags;
#if defined(__APPLE__)
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
        posix_spawnattr_setflags(&attr, flags);
    }
    // The child keeps our standard streams. On macOS POSIX_SPAWN_CLOEXEC_DEFAULT closes every
    // descriptor the file actions do not name, the standard ones too; elsewhere they are inherited
    // as they are (they are not close-on-exec). A stream we do not have open is not named.
    void inherit_standard_streams(int first = 0) {
#if defined(__APPLE__)
        for (int fd = first; fd <= 2; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
        (void)first;
#endif
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::size_t weight_of(const ProcessEvent& event) {
    if (const auto* out = std::get_if<StdoutLine>(&event)) return out->bytes.size();
    if (const auto* err = std::get_if<StderrChunk>(&event)) return err->bytes.size();
    return 1;
}

void deliver(ProcessEvents& events, ProcessEvent event) {
    const std::size_t weight = weight_of(event);
    events.send(std::move(event), weight);
}

// Cuts standard output into lines. A line is held until its line end arrives, but never more
// than kMaxStdoutLine bytes of it: the rest of a longer line is dropped as it comes.
class LineCutter {
public:
    explicit LineCutter(ProcessEvents& events) : events_(events) {}

    void add(const char* data, std::size_t size) {
        std::string_view in(data, size);
        while (!in.empty()) {
            const auto nl = in.find('\n');
            const std::string_view piece = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
            in.remove_prefix(piece.size());
            if (!dropping_) {
                const std::size_t body = piece.size() - (nl == std::string_view::npos ? 0 : 1);
                if (pending_.size() + body > kMaxStdoutLine) {
                    dropping_ = true;
                    pending_.clear();
                    pending_.shrink_to_fit();
                    deliver(events_, ProcessError{"standard output line longer than " +
                                                  std::to_string(kMaxStdoutLine) + " bytes dropped"});
                } else {
                    pending_.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            // A line end: the line is complete (or the dropped line is over).
            if (!dropping_) deliver(events_, StdoutLine{std::move(pending_)});
            pending_.clear();
            dropping_ = false;
        }
    }

    // The last piece without a line end is a line too.
    void finish() {
        if (!dropping_ && !pending_.empty()) deliver(events_, StdoutLine{std::move(pending_)});
        pending_.clear();
    }

private:
    ProcessEvents& events_;
    std::string pending_;
    bool dropping_ = false;
};

// Reads both output pipes until they end, then reaps the child. One thread per child keeps the
// events in the order the child produced them on each stream. When the channel is full this
// thread waits, and so the child's own writes wait once its pipes are full.
void pump(int out_fd, int err_fd, pid_t pid, std::shared_ptr<ProcessEvents> events) {
    LineCutter lines(*events);
    std::vector<char> buf(64 * 1024);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            deliver(*events, ProcessError{last_os_error()});
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) deliver(*events, ProcessError{last_os_error()});
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            if (i == 1) deliver(*events, StderrChunk{std::string(buf.data(), static_cast<std::size_t>(n))});
            else lines.add(buf.data(), static_cast<std::size_t>(n));
        }
    }
    lines.finish();
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        if (WIFEXITED(status)) deliver(*events, Terminated{WEXITSTATUS(status), 0});
        else if (WIFSIGNALED(status)) deliver(*events, Terminated{-1, WTERMSIG(status)});
    } else {
        deliver(*events, ProcessError{last_os_error()});
    }
    events->close();
}

}  // namespace

Result<std::string> current_exe_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return fail(os_error_text(ENOENT));
    path.resize(std::char_traits<char>::length(path.c_str()));
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return fail(last_os_error());
    return std::string(resolved);
#else
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(last_os_error());
    return std::string(buf, static_cast<std::size_t>(n));
#endif
}

Result<std::string> current_exe_dir() {
    auto exe = current_exe_path();
    if (!exe) return exe;
    const auto slash = exe->rfind('/');
    if (slash == std::string::npos) return fail("the running executable has no directory");
    return exe->substr(0, slash == 0 ? 1 : slash);
}

Result<SidecarCommand> sidecar_command(std::string_view name) {
    auto dir = current_exe_dir();
    if (!dir) return fail(dir.error());
    return SidecarCommand{*dir + "/" + std::string(name), {}};
}

Result<SpawnedChild> spawn_piped(const SidecarCommand& command, std::chrono::milliseconds stdin_timeout) {
    Pipes p;
    if (cloexec_pipe(p.in) != 0 || cloexec_pipe(p.out) != 0 || cloexec_pipe(p.err) != 0) {
        auto e = last_os_error();
        p.close_all();
        return fail(e);
    }
    SpawnAttrs sa;
    sa.reset_signals(0);
    posix_spawn_file_actions_adddup2(&sa.actions, p.in[0], 0);
    posix_spawn_file_actions_adddup2(&sa.actions, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&sa.actions, p.err[1], 2);
    auto argv = argv_of(command.program, command.args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) {
        p.close_all();
        return fail(os_error_text(rc));
    }
    ::close(p.in[0]);
    ::close(p.out[1]);
    ::close(p.err[1]);
    // Only our end is non-blocking; the child's end is another open file and stays as it was.
    ::fcntl(p.in[1], F_SETFL, ::fcntl(p.in[1], F_GETFL) | O_NONBLOCK);
    SpawnedChild child;
    child.stdin_writer = std::make_unique<FdStdin>(p.in[1], stdin_timeout);
    child.events = std::make_shared<ProcessEvents>(kProcessEventsCapacity);
    child.pid = pid;
    try {
        std::thread(pump, p.out[0], p.err[0], pid, child.events).detach();
    } catch (const std::system_error& e) {
        ::close(p.out[0]);
        ::close(p.err[0]);
        child.events->send(ProcessError{e.what()});
        child.events->close();
    }
    return child;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, bool new_session,
                      DetachedExit on_exit, int* started_pid) {
    SpawnAttrs sa;
    short extra = 0;
#if defined(POSIX_SPAWN_SETSID)
    if (new_session) extra |= POSIX_SPAWN_SETSID;
#else
    (void)new_session;
#endif
    sa.reset_signals(extra);
    sa.inherit_standard_streams();
    auto argv = argv_of(program, args);
    pid_t pid = 0;
    const int rc = program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ)
                       : ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return fail(os_error_text(rc));
    if (started_pid != nullptr) *started_pid = static_cast<int>(pid);
    // Reap it in the background so it leaves no zombie, and tell whoever asked how it ended.
    std::thread([pid, on_exit = std::move(on_exit)] {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (!on_exit || r != pid) return;
        if (WIFEXITED(st)) on_exit(WEXITSTATUS(st), 0);
        else if (WIFSIGNALED(st)) on_exit(-1, WTERMSIG(st));
    }).detach();
    return {};
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args, int stdin_fd) {
    SpawnAttrs sa;
    sa.reset_signals(0);
    if (stdin_fd >= 0) {
        // The copy on descriptor 0 is the child's alone; ours stays close-on-exec.
        posix_spawn_file_actions_adddup2(&sa.actions, stdin_fd, 0);
        sa.inherit_standard_streams(1);
    } else {
        sa.inherit_standard_streams();
    }
    auto argv = argv_of(program, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return fail(os_error_text(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(last_os_error());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnik
