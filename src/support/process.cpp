#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/posix/pipe.hpp"
#include "support/posix/spawn.hpp"

extern char** environ;

namespace tarnik {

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
    FdStdin(Fd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}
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
            const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
            if (n >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(n));
                if (n > 0) deadline = std::chrono::steady_clock::now() + timeout_;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(Reason::child_input_stalled, std::string(kChildStdinStalled));
            pollfd p{fd_.get(), POLLOUT, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
            if (rc < 0 && errno != EINTR) return fail(last_os_error());
        }
        return {};
    }

    Fd fd_;
    std::chrono::milliseconds timeout_;
    std::string cut_error_;  // set once a line was cut: the pipe holds a fragment for good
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
                    deliver(events_, ProcessError{"standard output line longer than " + std::to_string(kMaxStdoutLine) +
                                                  " bytes dropped"});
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
void pump(Fd out, Fd err, pid_t pid, std::shared_ptr<ProcessEvents> events) {
    LineCutter lines(*events);
    std::vector<char> buf(64 * 1024);
    Fd* streams[2] = {&out, &err};
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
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
                streams[i]->reset();
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            if (i == 1)
                deliver(*events, StderrChunk{std::string(buf.data(), static_cast<std::size_t>(n))});
            else
                lines.add(buf.data(), static_cast<std::size_t>(n));
        }
    }
    lines.finish();
    out.reset();
    err.reset();
    if (const auto ended = wait_for_exit(pid))
        deliver(*events, Terminated{ended->code, ended->signal});
    else
        deliver(*events, ProcessError{ended.error().text});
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
    auto in = cloexec_pipe();
    if (!in) return fail(in.error());
    auto out = cloexec_pipe();
    if (!out) return fail(out.error());
    auto err = cloexec_pipe();
    if (!err) return fail(err.error());
    SpawnPlan plan;
    plan.give(in->read_end.get(), 0);
    plan.give(out->write_end.get(), 1);
    plan.give(err->write_end.get(), 2);
    auto argv = argv_of(command.program, command.args);
    const auto pid = plan.spawn(command.program, argv.data(), environ);
    if (!pid) return fail(pid.error());
    // The child's ends are the child's alone now: its input ends, and its output is seen to end,
    // only once every copy is closed.
    in->read_end.reset();
    out->write_end.reset();
    err->write_end.reset();
    // Only our end is non-blocking; the child's end is another open file and stays as it was.
    const int stdin_fd = in->write_end.get();
    ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
    SpawnedChild child;
    child.stdin_writer = std::make_unique<FdStdin>(std::move(in->write_end), stdin_timeout);
    child.events = std::make_shared<ProcessEvents>(kProcessEventsCapacity);
    child.pid = *pid;
    try {
        // Should the thread not start, the descriptors handed to it are closed with its arguments.
        std::thread(pump, std::move(out->read_end), std::move(err->read_end), *pid, child.events).detach();
    } catch (const std::system_error& e) {
        child.events->send(ProcessError{e.what()});
        child.events->close();
    }
    return child;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, bool new_session,
                      DetachedExit on_exit, int* started_pid) {
    short extra = 0;
#if defined(POSIX_SPAWN_SETSID)
    if (new_session) extra |= POSIX_SPAWN_SETSID;
#else
    (void)new_session;
#endif
    SpawnPlan plan(extra);
    plan.keep_standard_streams();
    auto argv = argv_of(program, args);
    const auto spawned = plan.spawn(program, argv.data(), environ, program.find('/') == std::string::npos);
    if (!spawned) return fail(spawned.error());
    const pid_t pid = *spawned;
    if (started_pid != nullptr) *started_pid = static_cast<int>(pid);
    // Reap it in the background so it leaves no zombie, and tell whoever asked how it ended.
    std::thread([pid, on_exit = std::move(on_exit)] {
        const auto ended = wait_for_exit(pid);
        if (on_exit && ended) on_exit(ended->code, ended->signal);
    }).detach();
    return {};
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args, int stdin_fd) {
    SpawnPlan plan;
    if (stdin_fd >= 0) {
        // The copy on descriptor 0 is the child's alone; ours stays close-on-exec.
        plan.give(stdin_fd, 0);
        plan.keep_standard_streams(1);
    } else {
        plan.keep_standard_streams();
    }
    auto argv = argv_of(program, args);
    const auto pid = plan.spawn(program, argv.data(), environ);
    if (!pid) return fail(pid.error());
    const auto ended = wait_for_exit(*pid);
    if (!ended) return fail(ended.error());
    return ended->code;
}

}  // namespace tarnik
