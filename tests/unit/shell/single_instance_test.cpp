#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "portable_fd.hpp"
#include "shell/single_instance.hpp"

namespace tarnik {
namespace {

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
        if (saved_tmpdir_) setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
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

// Process CPU time (all threads) in milliseconds.
long cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000L;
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

    const long before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long spent = cpu_ms() - before;

    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A spinning listener burns the whole second (or its share of a busy machine); one that backs
    // off uses a few milliseconds.
    EXPECT_LT(spent, 150) << "the listener spun on a failing accept()";

    const std::string message = R"({"args":["queued"],"cwd":"/"})" "\n";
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
