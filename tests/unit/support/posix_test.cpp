// The launcher's POSIX pieces: descriptors no child inherits, whole writes, line reads with a
// deadline and a wake descriptor, and waiting for a child whatever signals arrive meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/os_error.hpp"
#include "support/posix/io.hpp"
#include "support/posix/pipe.hpp"
#include "support/posix/socket.hpp"
#include "support/posix/spawn.hpp"
#include "support/process.hpp"

// POSIX leaves this declaration to the program. start() passes it on, so children run with the
// test's own environment.
extern char** environ;

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two connected stream sockets, ours close-on-exec like every descriptor of the launcher.
struct SocketPair {
    // Each end closes on its own with reset(), which is how a test makes the peer go away.
    Fd ours, peer;
};
// EXPECT and not ASSERT, because a fatal gtest assertion works only in a function that returns
// void.
SocketPair socket_pair() {
    int fds[2] = {-1, -1};
#if defined(SOCK_CLOEXEC)
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
#else
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    return {Fd(fds[0]), Fd(fds[1])};
}

// The current flags are read first, so that O_NONBLOCK is added without clearing the others. A
// failed ASSERT here leaves only this helper; the calling test goes on.
void make_nonblocking(int fd) { ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// Keeps SIGPIPE at its default, which ends the process, for as long as it lives: a write that
// raised it would end the test run instead of failing.
class DefaultSigpipe {
public:
    // std::signal returns the handler it replaces, which the destructor puts back. The setting
    // belongs to the whole process, so later tests would see it too.
    DefaultSigpipe() : saved_(std::signal(SIGPIPE, SIG_DFL)) {}
    ~DefaultSigpipe() { std::signal(SIGPIPE, saved_); }

private:
    void (*saved_)(int);
};

#if defined(__linux__)
// What /proc shows a descriptor of ours as: "pipe:[1234]", "socket:[5678]".
std::string link_of(int fd) {
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string, which the caller has to rule out.
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Opens a descriptor of each kind, starts a child that lists its own descriptors, and looks for
// ours in that list. The number inside a link such as "pipe:[1234]" identifies the object itself,
// so a leak shows even if the child holds it under another descriptor number.
TEST(Descriptors, NoChildInheritsAPipeASocketOrAnAcceptedConnectionOfOurs) {
    auto pipe = cloexec_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    auto quiet_pipe = cloexec_pipe(true);
    ASSERT_TRUE(quiet_pipe) << quiet_pipe.error();
    Fd listener = cloexec_socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);
    // The port stays 0, so the system picks a free one at bind; getsockname below writes it back
    // into addr for the clients to connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog holds both connections until they are accepted, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Fd clients[2] = {cloexec_socket(AF_INET, SOCK_STREAM), cloexec_socket(AF_INET, SOCK_STREAM, true)};
    for (const Fd& client : clients) {
        ASSERT_TRUE(client.valid());
        const int rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The non-blocking client may report EINPROGRESS while its connection is still being set
        // up; that counts as success here.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    Fd accepted = cloexec_accept(listener.get());
    Fd quiet_accepted = cloexec_accept(listener.get(), true);
    ASSERT_TRUE(accepted.valid() && quiet_accepted.valid()) << std::strerror(errno);

    const struct {
        const char* name;
        int fd;
        bool nonblocking;
    } ours[] = {
        {"a pipe's reading end", pipe->read_end.get(), false},
        {"a pipe's writing end", pipe->write_end.get(), false},
        {"a non-blocking pipe's reading end", quiet_pipe->read_end.get(), true},
        {"a non-blocking pipe's writing end", quiet_pipe->write_end.get(), true},
        {"a listening socket", listener.get(), false},
        {"a connecting socket", clients[0].get(), false},
        {"a non-blocking connecting socket", clients[1].get(), true},
        {"an accepted connection", accepted.get(), false},
        {"a non-blocking accepted connection", quiet_accepted.get(), true},
    };

    // A child started as the launcher starts its children lists the descriptors it holds.
    auto child = spawn_piped({"/bin/ls", {"-l", "/proc/self/fd"}});
    ASSERT_TRUE(child) << child.error();
    std::string listing;
    while (auto event = child->events->receive())
        if (auto* line = std::get_if<StdoutLine>(&*event)) listing += line->bytes;
    // The checks below only look for things that are absent, so an empty or failed listing would
    // pass them all. The child's own output is a pipe, and finding it proves that the listing is
    // real.
    ASSERT_NE(listing.find(" 1 -> pipe:["), std::string::npos) << "the listing shows the child's own output:\n"
                                                               << listing;
    for (const auto& fd : ours) {
        SCOPED_TRACE(fd.name);
        const std::string link = link_of(fd.fd);
        // An empty link would be found at position 0 of any listing and be reported as a leak.
        ASSERT_FALSE(link.empty());
        // The closing bracket is part of the link, so "pipe:[123]" does not match "pipe:[1234]".
        EXPECT_EQ(listing.find(link), std::string::npos) << "the child holds our " << link << ":\n" << listing;
        EXPECT_EQ((::fcntl(fd.fd, F_GETFL) & O_NONBLOCK) != 0, fd.nonblocking);
    }
}
#endif

// 4 MiB is far more than the socket buffer holds, so the non-blocking socket refuses data midway,
// and send_all has to wait for room and carry on at the right byte.
TEST(SendAll, AWholeWriteReachesAPeerThatReadsSlowlyThroughAFullNonBlockingSocket) {
    auto [ours, peer] = socket_pair();
    make_nonblocking(ours.get());
    std::string data(4 << 20, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two. Losing one 16 KiB chunk
    // would shift it by 16384 % 251 = 69 places, so a lost, repeated or swapped chunk shows in the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    std::string got;
    // Only this thread touches `got` until the join, so it needs no lock.
    std::thread reader([&, fd = peer.get()] {
        char chunk[16 * 1024];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
            // Only the start is slowed down: with full 16 KiB chunks the reader sleeps after 16,
            // 32 and 48 KiB, and no more from 64 KiB on.
            if (got.size() < (64 << 10)) std::this_thread::sleep_for(1ms);  // the buffer fills meanwhile
        }
    });
    const Status sent = send_all(ours.get(), data);
    // Closing our end makes the reader's read return 0; without it the join would wait forever.
    // Both come before the ASSERT, since returning with an unjoined thread would terminate the
    // program.
    ours.reset();
    reader.join();
    ASSERT_TRUE(sent) << sent.error();
    // Compared as a bool, so that a failure does not print megabytes of data.
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes, or others";
}

TEST(SendAll, AWriteGivesUpWithTheSystemsTextWhenThePeerTakesNothingOrHasGone) {
    const DefaultSigpipe sigpipe;
    {
        auto [ours, peer] = socket_pair();
        make_nonblocking(ours.get());
        // The peer stays open but never reads, so the buffers fill up long before 8 MiB and the 50
        // ms run out.
        const Status sent = send_all(ours.get(), std::string(8 << 20, 'x'), 50ms);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), os_error_text(ETIMEDOUT)) << "a peer that never reads";
    }
    {
        auto [ours, peer] = socket_pair();
        peer.reset();
        const Status sent = send_all(ours.get(), "hello\n");
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), os_error_text(EPIPE)) << "a peer that has gone, without SIGPIPE";
    }
}

// Each case writes all its bytes up front, few enough for the socket buffer, and then compares
// successive read_line calls with `reads`.
TEST(ReadLine, TakesOneLineAtATimeAndEndsOnThePeersEndOrALineTooLong) {
    const struct {
        const char* name;
        std::string sent;
        bool peer_closes;
        std::vector<LineRead> reads;
    } cases[] = {
        {"two lines in one write: the second stays queued",
         "one\ntwo\n",
         true,
         {{LineEnd::line, "one"}, {LineEnd::line, "two"}, {LineEnd::ended, ""}}},
        {"an empty line", "\nx\n", false, {{LineEnd::line, ""}, {LineEnd::line, "x"}}},
        {"a line cut by the peer's end", "partial", true, {{LineEnd::ended, ""}}},
        {"the longest line taken", "12345678\n", false, {{LineEnd::line, "12345678"}}},
        {"a line one byte too long", "123456789\n", false, {{LineEnd::ended, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ours, peer] = socket_pair();
        ASSERT_EQ(::write(peer.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // Where the peer stays open, `ended` can come only from the length limit, not from the end
        // of the stream.
        if (c.peer_closes) peer.reset();
        for (const LineRead& want : c.reads) {
            // The limit of 8 does not count the newline: "12345678\n" passes with its 9 bytes,
            // "123456789\n" does not. No state is carried between calls except the descriptor, so
            // bytes after a newline must stay in the socket for the next call.
            const LineRead got = read_line(ours.get(), Clock::now() + 30s, -1, 8);
            EXPECT_EQ(got.end, want.end);
            EXPECT_EQ(got.line, want.line);
        }
    }
}

TEST(ReadLine, ALineArrivingInPiecesIsReadWhole) {
    auto [ours, peer] = socket_pair();
    std::thread writer([fd = peer.get()] {
        // The last piece runs past the newline; "rest" must not show up in the line.
        for (const std::string_view piece : {"ab", "c", "d\nrest"}) {
            (void)!::write(fd, piece.data(), piece.size());
            std::this_thread::sleep_for(5ms);
        }
    });
    const LineRead got = read_line(ours.get(), Clock::now() + 30s);
    // The writer uses the raw descriptor that `peer` owns, so it has to finish before `peer` goes
    // out of scope.
    writer.join();
    EXPECT_EQ(got.end, LineEnd::line);
    EXPECT_EQ(got.line, "abcd");
}

TEST(ReadLine, ASilentPeerEndsTheReadAtTheDeadlineOrWhenTheWakeDescriptorFires) {
    const struct {
        const char* name;
        bool peer_speaks;  // a whole line is ready too
        int wake;          // 0: none, -1: one that stays quiet, 1: a byte on it, 2: its writer gone
        LineEnd expected;
    } cases[] = {
        {"no wake descriptor: the deadline", false, 0, LineEnd::timed_out},
        {"a wake descriptor that stays quiet: the deadline", false, -1, LineEnd::timed_out},
        {"a byte on the wake descriptor", false, 1, LineEnd::woken},
        {"the wake descriptor's writer gone", false, 2, LineEnd::woken},
        {"the wake descriptor wins over a line ready at the same time", true, 1, LineEnd::woken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ours, peer] = socket_pair();
        if (c.peer_speaks) {
            ASSERT_EQ(::write(peer.get(), "hi\n", 3), 3);
        }
        auto wake = cloexec_pipe();
        ASSERT_TRUE(wake) << wake.error();
        if (c.wake == 1) {
            ASSERT_EQ(::write(wake->write_end.get(), "x", 1), 1);
        }
        // With its writer gone, the reading end reports end of file, which has to wake the reader
        // just as a byte does.
        if (c.wake == 2) wake->write_end.reset();
        // Where only the deadline can end the read it is short; elsewhere it must not be what ends it.
        const auto deadline = Clock::now() + (c.expected == LineEnd::timed_out ? 50ms : 30s);
        // The table's 0 becomes the descriptor -1, meaning none; the table's -1 passes a real pipe
        // on which nothing is ever written.
        const LineRead got = read_line(ours.get(), deadline, c.wake == 0 ? -1 : wake->read_end.get());
        EXPECT_EQ(got.end, c.expected);
        EXPECT_EQ(got.line, "");
    }
}

// Starts `argv` (argv[0] a path) as the launcher starts its children, with `stdin_fd` as its input.
pid_t start(std::vector<std::string> args, int stdin_fd = -1) {
    SpawnPlan plan;
    // A given input takes the child's descriptor 0, so the standard streams kept start at 1;
    // without one they start at 0.
    if (stdin_fd >= 0) plan.give(stdin_fd, 0);
    plan.keep_standard_streams(stdin_fd >= 0 ? 1 : 0);
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
    // done. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto pid = plan.spawn(args[0], argv.data(), environ);
    EXPECT_TRUE(pid) << pid.error();
    // Callers check for a pid above 0 before using it: to kill and waitpid, -1 means not one
    // process but many.
    return pid ? *pid : -1;
}

TEST(WaitForExit, GivesTheExitCodeOrTheSignalAndTheSystemsTextForNoChild) {
    const pid_t exits = start({"/bin/sh", "-c", "exit 3"});
    ASSERT_GT(exits, 0);
    EXPECT_EQ(wait_for_exit(exits).value(), (ExitStatus{3, 0}));

    // $$ is the shell's own pid, so it ends by the signal; the code is then -1 and the second
    // field holds the signal.
    const pid_t killed = start({"/bin/sh", "-c", "kill -TERM $$"});
    ASSERT_GT(killed, 0);
    EXPECT_EQ(wait_for_exit(killed).value(), (ExitStatus{-1, SIGTERM}));

    // A process is never its own child, so waiting for our own pid fails with ECHILD.
    const auto no_child = wait_for_exit(::getpid());
    ASSERT_FALSE(no_child);
    EXPECT_EQ(no_child.error(), os_error_text(ECHILD));
}

TEST(WaitForExit, WithADeadlineGivesNothingWhileTheChildRunsAndLeavesItToBeReaped) {
    const pid_t sleeper = start({"/bin/sleep", "30"});
    ASSERT_GT(sleeper, 0);
    const auto early = wait_for_exit(sleeper, Clock::now() + 20ms);
    ASSERT_TRUE(early) << early.error();
    // Running out of time is no error: the result is a success that holds an empty optional.
    EXPECT_FALSE(early->has_value());
    ASSERT_EQ(::kill(sleeper, SIGKILL), 0);
    // The early call must not have reaped the child, or this one would find no child instead of
    // its SIGKILL.
    const auto late = wait_for_exit(sleeper, Clock::now() + 30s);
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, (ExitStatus{-1, SIGKILL}));
}

// Atomic, because the handler runs on the waiting thread while the test's thread resets and reads
// the count.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { ++g_interruptions; }

TEST(WaitForExit, SignalsThatInterruptTheWaitDoNotEndIt) {
    // A handler installed without SA_RESTART makes a blocked waitpid fail with EINTR.
    struct sigaction action {
    }, saved{};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    // The pipe is close-on-exec, so the shell gets no copy of the writing end. With one, it would
    // hold its own input open and never see it end.
    auto input = cloexec_pipe();
    ASSERT_TRUE(input) << input.error();
    const pid_t child = start({"/bin/sh", "-c", "read line; exit 7"}, input->read_end.get());
    ASSERT_GT(child, 0);
    input->read_end.reset();
    g_interruptions = 0;
    std::optional<Result<ExitStatus>> result;
    std::thread waiter([&] { result = wait_for_exit(child); });
    // Nothing shows when the waiter has really blocked, so the signals are spread over about 100
    // ms. The child cannot end meanwhile, as its input is still open.
    for (int k = 0; k < 20; ++k) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    input->write_end.reset();  // the child's read ends, and so does the child
    waiter.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    // Without a handled signal the test would prove nothing.
    EXPECT_GT(g_interruptions.load(), 0);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(*result) << result->error();
    // The first * opens the optional that the thread filled, the second the Result. The shell goes
    // on to `exit 7` even though its read failed at end of file.
    EXPECT_EQ(**result, (ExitStatus{7, 0}));
}

}  // namespace
}  // namespace tarnik
