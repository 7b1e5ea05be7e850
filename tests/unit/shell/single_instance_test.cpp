#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portable_fd.hpp"
#include "ports/handover.hpp"
#include "shell/single_instance.hpp"

#if defined(__linux__)
extern char** environ;

namespace {

// A child started by another thread at the worst moment for a listener: just as accept() hands
// it a connection, before it has done anything more with it. While a test arms it, this binary's
// own accept and accept4 stand in for the C library's: each starts a child at that moment and
// notes which descriptors the child holds.
struct Witnessed {
    std::string connection;         // what /proc shows the accepted connection as
    std::vector<std::string> held;  // what the child held right after it started
};

std::atomic<bool> g_witness_armed{false};
// Every accept() and accept4() this binary made, armed or not.
std::atomic<long> g_accept_calls{0};
std::mutex g_witness_mutex;
std::vector<Witnessed> g_witnessed;

std::string proc_link(const std::string& path) {
    char target[256] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int witness(long accepted) {
    const int fd = static_cast<int>(accepted);
    if (fd < 0 || !g_witness_armed) return fd;
    const int saved_errno = errno;
    Witnessed seen;
    seen.connection = proc_link("/proc/self/fd/" + std::to_string(fd));
    // posix_spawn returns once the child has run exec, so its descriptors are the ones it keeps.
    char program[] = "/bin/sleep", arg[] = "30";
    char* argv[] = {program, arg, nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0) {
        const std::string dir = "/proc/" + std::to_string(child) + "/fd";
        if (DIR* d = ::opendir(dir.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') seen.held.push_back(proc_link(dir + "/" + e->d_name));
            ::closedir(d);
        }
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    }
    {
        std::lock_guard<std::mutex> g(g_witness_mutex);
        g_witnessed.push_back(std::move(seen));
    }
    errno = saved_errno;
    return fd;
}

}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    ++g_accept_calls;
    return witness(::syscall(SYS_accept4, fd, addr, len, 0));
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    ++g_accept_calls;
    return witness(::syscall(SYS_accept4, fd, addr, len, flags));
}
#endif

namespace tarnik {
namespace {

#if defined(__linux__)
// Runs `work` with every accepted connection witnessed by a child started at that moment, and
// checks that none of those children held the connection.
void expect_no_child_holds_an_accepted_connection(const std::function<void()>& work) {
    {
        std::lock_guard<std::mutex> g(g_witness_mutex);
        g_witnessed.clear();
    }
    g_witness_armed = true;
    work();
    g_witness_armed = false;
    std::lock_guard<std::mutex> g(g_witness_mutex);
    ASSERT_FALSE(g_witnessed.empty()) << "no connection was accepted";
    for (const Witnessed& seen : g_witnessed) {
        ASSERT_NE(seen.connection.find("socket:["), std::string::npos) << seen.connection;
        ASSERT_FALSE(seen.held.empty()) << "the child's descriptors could not be read";
        for (const std::string& held : seen.held)
            EXPECT_NE(held, seen.connection) << "a child started meanwhile holds the accepted connection";
    }
}
#endif

// The guard listens, and a later launch under the same identifier is handed over to it.
void expect_later_launches_handed_over(SingleInstance& primary) {
    std::promise<void> got;
    primary.listen([&](SecondLaunchInfo) {
        got.set_value();
        return true;
    });
    SingleInstance later;
    EXPECT_EQ(later.acquire("test.instance", {}), SingleInstance::Outcome::handed_over);
    got.get_future().get();
}

// Every test gets a runtime folder of its own.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarnik-si-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        if (const char* tmp = getenv("TMPDIR")) saved_tmpdir_ = tmp;
    }
    void TearDown() override {
        if (saved_tmpdir_)
            setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }
    std::string guard_dir() const { return dir_ + "/test.instance-" + std::to_string(getuid()); }
    std::string dir_;
    std::optional<std::string> saved_tmpdir_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    std::promise<SecondLaunchInfo> got;
    first.listen([&](SecondLaunchInfo info) {
        got.set_value(std::move(info));
        return true;
    });

    SingleInstance second;
    EXPECT_EQ(second.acquire("test.instance", {"--flag", "x y"}), SingleInstance::Outcome::handed_over);
    auto info = got.get_future().get();
    EXPECT_EQ(info.args, (std::vector<std::string>{"--flag", "x y"}));
    EXPECT_EQ(info.cwd, std::filesystem::current_path().string());

    struct stat st {};
    ASSERT_EQ(stat(guard_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the guard's folder is private to the user";
}

TEST_F(SingleInstanceTest, ReleasingOneGuardLeavesAnotherGuardOfTheSameProcessListening) {
    for (const bool release_the_first : {true, false}) {
        SCOPED_TRACE(release_the_first ? "the first released" : "the second released");
        SingleInstance first, second;
        ASSERT_EQ(first.acquire("test.first", {}), SingleInstance::Outcome::primary);
        auto first_got = std::make_shared<std::promise<SecondLaunchInfo>>();
        first.listen([first_got](SecondLaunchInfo info) {
            first_got->set_value(std::move(info));
            return true;
        });
        ASSERT_EQ(second.acquire("test.second", {}), SingleInstance::Outcome::primary);
        auto second_got = std::make_shared<std::promise<SecondLaunchInfo>>();
        second.listen([second_got](SecondLaunchInfo info) {
            second_got->set_value(std::move(info));
            return true;
        });
        (release_the_first ? first : second).release();

        const std::string kept = release_the_first ? "test.second" : "test.first";
        SingleInstance later;
        EXPECT_EQ(later.acquire(kept, {"again"}), SingleInstance::Outcome::handed_over);
        auto info = (release_the_first ? second_got : first_got)->get_future();
        ASSERT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(info.get().args, std::vector<std::string>{"again"});
    }
}

#if defined(__linux__)
TEST_F(SingleInstanceTest, AChildStartedWhileTheGuardAcceptsALaunchHoldsNoneOfItsConnection) {
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    first.listen([](SecondLaunchInfo) { return true; });
    expect_no_child_holds_an_accepted_connection([] {
        SingleInstance second;
        EXPECT_EQ(second.acquire("test.instance", {}), SingleInstance::Outcome::handed_over);
    });
}

TEST_F(SingleInstanceTest, AChildStartedWhileTheReplacedVersionAcceptsItsSuccessorHoldsNoneOfTheConnection) {
    const std::string path = dir_ + "/handover.sock";
    auto wait = SuccessorWait::open(path, HandoverState{.hidden = false, .from_version = "0.1.111"});
    ASSERT_TRUE(wait.has_value());
    expect_no_child_holds_an_accepted_connection([&] {
        std::thread successor([&] {
            auto link = PredecessorLink::meet(path);
            if (link) link->prove("0.1.112");
        });
        EXPECT_EQ(wait->wait(std::chrono::seconds(30)).proof, Proof::proved);
        successor.join();
    });
}
#endif

TEST_F(SingleInstanceTest, AReleasedGuardLetsTheNextLaunchBecomeTheInstance) {
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    first.listen([](SecondLaunchInfo) { return true; });
    first.release();
    SingleInstance next;
    EXPECT_EQ(next.acquire("test.instance", {}), SingleInstance::Outcome::primary);
}

TEST_F(SingleInstanceTest, ASocketLeftByADeadInstanceDoesNotBlockTheNextLaunch) {
    // A dead instance leaves its socket file but no lock holder and no listener.
    ASSERT_EQ(mkdir(guard_dir().c_str(), 0700), 0);
    const std::string path = guard_dir() + "/instance.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    SingleInstance next;
    EXPECT_EQ(next.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    expect_later_launches_handed_over(next);
}

TEST_F(SingleInstanceTest, AFolderOwnedByOthersOrOpenToThemIsNotTrustedBlindly) {
    ASSERT_EQ(mkdir(guard_dir().c_str(), 0777), 0);
    chmod(guard_dir().c_str(), 0777);
    SingleInstance first;
    EXPECT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    struct stat st {};
    ASSERT_EQ(stat(guard_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder whose guard socket path would not fit a socket address (at most 107 bytes on Linux,
// 103 on macOS, where the per-user temporary folder is /var/folders/xx/<28 characters>/T).
std::string long_folder(const std::string& parent) {
    std::string dir = parent + "/" + std::string(110, 'd');
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(SingleInstanceTest, AFolderTooLongForASocketPathStillKeepsOneInstance) {
    // The guard's folder comes from the runtime folder, else TMPDIR; either may be long.
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        SCOPED_TRACE(variable);
        const std::string base = long_folder(dir_ + "/" + variable);
        if (std::string(variable) == "TMPDIR") unsetenv("XDG_RUNTIME_DIR");
        setenv(variable, base.c_str(), 1);
        const std::string id = "test.instance." + std::to_string(getpid());

        SingleInstance first;
        ASSERT_EQ(first.acquire(id, {}), SingleInstance::Outcome::primary);
        EXPECT_LT(first.socket_path().size(), sizeof(sockaddr_un{}.sun_path));
        const std::filesystem::path guard_folder = std::filesystem::path(first.socket_path()).parent_path();
        std::promise<SecondLaunchInfo> got;
        first.listen([&](SecondLaunchInfo info) {
            got.set_value(std::move(info));
            return true;
        });

        SingleInstance second;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(second.acquire(id, {"again"}), SingleInstance::Outcome::handed_over);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
            << "the hand-over must not be the 5 s wait for a socket that never "
               "comes";
        auto info = got.get_future();
        ASSERT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(info.get().args, std::vector<std::string>{"again"});

        struct stat st {};
        ASSERT_EQ(stat(guard_folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the guard's folder is private to the user";

        first.release();
        SingleInstance next;
        EXPECT_EQ(next.acquire(id, {}), SingleInstance::Outcome::primary) << "the same folder is found again";
        EXPECT_EQ(next.socket_path(), first.socket_path());
        next.release();
        std::filesystem::remove_all(guard_folder);
    }
}

TEST_F(SingleInstanceTest, AListenerOutOfDescriptorsWaitsInsteadOfSpinningAndThenServesTheLaunch) {
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    std::promise<SecondLaunchInfo> got;
    first.listen([&](SecondLaunchInfo info) {
        got.set_value(std::move(info));
        return true;
    });

    // A later launch is waiting in the listen queue...
    const int client = tarnik::testing::cloexec_socket(AF_UNIX, SOCK_STREAM);
    ASSERT_GE(client, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", first.socket_path().c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // ...while the process has no descriptor left, so every accept() fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    const long before = g_accept_calls;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long tries = g_accept_calls - before;

    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A listener that retries at once calls accept() hundreds of thousands of times a second; one
    // that waits between tries, longer each time, a few dozen at most (that it keeps trying shows
    // below, when the launch is served once descriptors are back).
    EXPECT_LT(tries, 200) << "the listener retried a failing accept() at once, over and over";

    const std::string message = R"({"args":["queued"],"cwd":"/"})"
                                "\n";
    ASSERT_EQ(write(client, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    timeval tv{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[8] = {};
    EXPECT_EQ(read(client, reply, sizeof reply), 3);
    EXPECT_STREQ(reply, "ok\n");
    close(client);
    auto info = got.get_future();
    ASSERT_EQ(info.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(info.get().args, std::vector<std::string>{"queued"});
}

TEST_F(SingleInstanceTest, ALaunchDeclinedByAnInstanceOnItsWayOutStartsTheNextInstanceInsteadOfBeingLost) {
    SingleInstance first;
    ASSERT_EQ(first.acquire("test.instance", {}), SingleInstance::Outcome::primary);
    // Owned by the handler too: the listener may still be answering a launch when the test ends.
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto declined = std::make_shared<std::promise<void>>();
    auto was_asked = declined->get_future();
    first.listen([asked, declined](SecondLaunchInfo) {
        if ((*asked)++ == 0) declined->set_value();
        return false;  // exiting: the window it would show is about to go
    });
    // The first instance finishes exiting a little after it declined. Should it never be asked,
    // it exits all the same after a while, so that the test fails instead of hanging.
    std::atomic<bool> was_declined{false};
    std::atomic<bool> released{false};
    std::thread exiting([&] {
        was_declined = was_asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        first.release();
    });
    SingleInstance late;
    const auto outcome = late.acquire("test.instance", {});
    const bool first_gone = released.load();
    exiting.join();
    EXPECT_TRUE(was_declined.load()) << "the late launch never asked the running instance";
    EXPECT_EQ(outcome, SingleInstance::Outcome::primary);
    EXPECT_TRUE(first_gone) << "the late launch took over while the first instance still held the guard";
    // And it is a real guard: the launch after it is handed over to it.
    expect_later_launches_handed_over(late);
}

}  // namespace
}  // namespace tarnik
