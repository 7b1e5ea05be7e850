// The hand-over between an updated launcher and the one it replaces, with a fake new instance on
// the same socket: proof in time, an instance that ends or stays silent, and the deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "update/handover.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;

// A socket at `path` that accepts nothing: what a launcher that has ended leaves behind.
void leave_dead_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

class Handover : public ::testing::Test {
protected:
    testing::ScratchDir dir;
    std::string path = (dir.path() / "instance.sock").string();
    HandoverState state{.hidden = true, .from_version = "0.1.111"};
};

TEST_F(Handover, TheNewInstanceLearnsHowToStartAndItsProofEndsTheWait) {
    auto wait = SuccessorWait::open(path, state);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    std::optional<HandoverState> learnt;
    std::thread successor([&] {
        auto link = PredecessorLink::meet(path);
        if (!link) return;
        learnt = link->state();
        link->prove();
    });
    EXPECT_EQ(wait->wait(30s), Proof::proved);
    successor.join();
    ASSERT_TRUE(learnt.has_value());
    EXPECT_TRUE(learnt->hidden);
    EXPECT_EQ(learnt->from_version, "0.1.111");
    EXPECT_EQ(wait->successor_pid(), ::getpid());
}

TEST_F(Handover, WithoutProofTheWaitEndsAsTheNewInstanceDoes) {
    const struct {
        const char* name;
        std::function<void(std::optional<PredecessorLink>&)> successor;  // after meeting
        bool started_ended;
        Proof expected;
    } cases[] = {
        {"it drops the connection (ends or crashes) before proving", [](auto& link) { link.reset(); }, false, Proof::ended},
        {"it stays silent past the deadline", [](auto&) { std::this_thread::sleep_for(1500ms); }, false, Proof::silent},
        {"it never comes, and the process started for it has ended", nullptr, true, Proof::ended},
        {"it never comes", nullptr, false, Proof::silent},
    };
    for (const auto& c : cases) {
        ::unlink(path.c_str());
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value()) << wait.error();
        std::thread successor;
        if (c.successor)
            successor = std::thread([&] {
                auto link = PredecessorLink::meet(path);
                if (link) c.successor(link);
            });
        // The deadline is long where the outcome must come from the new instance, short where
        // only the deadline can end the wait.
        const auto deadline = c.expected == Proof::silent ? 500ms : std::chrono::milliseconds(30s);
        EXPECT_EQ(wait->wait(deadline, [&] { return c.started_ended; }), c.expected) << c.name;
        if (successor.joinable()) successor.join();
    }
}

TEST_F(Handover, OnlyAGreetingSuccessorIsTakenAndAnOrdinaryStartMeetsNoPredecessor) {
    EXPECT_FALSE(PredecessorLink::meet(path).has_value()) << "no socket";
    leave_dead_socket(path);
    EXPECT_FALSE(PredecessorLink::meet(path).has_value()) << "the socket of an instance that has ended";

    auto wait = SuccessorWait::open(path, state);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    std::thread callers([&] {
        // A later launch of an older kind hands over its arguments; it is not the successor.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string launch = "{\"args\":[],\"cwd\":\"/\"}\n";
            (void)!::write(fd, launch.data(), launch.size());
            char c;
            (void)!::read(fd, &c, 1);  // closed without an answer
        }
        ::close(fd);
        auto link = PredecessorLink::meet(path);
        if (link) link->prove();
    });
    EXPECT_EQ(wait->wait(30s), Proof::proved);
    callers.join();
}

// The new instance takes the socket path over (it unlinks it and binds its own); the old process
// must leave that socket alone when it goes.
TEST_F(Handover, TheOldProcessLeavesTheNewInstancesSocketInPlace) {
    {
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value());
        std::thread successor([&] {
            auto link = PredecessorLink::meet(path);
            ::unlink(path.c_str());
            leave_dead_socket(path);
            if (link) link->prove();
        });
        EXPECT_EQ(wait->wait(30s), Proof::proved);
        successor.join();
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    {
        ::unlink(path.c_str());
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value());
        EXPECT_EQ(wait->wait(100ms), Proof::silent);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "its own socket goes with it";
}

// A new instance that connected but stays silent is ended, so that the old one can take the guard
// back.
TEST_F(Handover, ASilentNewInstanceIsEndedBeforeTheGuardIsTakenBack) {
    auto wait = SuccessorWait::open(path, state);
    ASSERT_TRUE(wait.has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto link = PredecessorLink::meet(path);
        for (;;) ::pause();
    }
    EXPECT_EQ(wait->wait(1s), Proof::silent);
    EXPECT_EQ(wait->successor_pid(), child);
    // Reaped as soon as it ends, as its real parent would.
    int status = 0;
    std::thread reaper([&] { ::waitpid(child, &status, 0); });
    wait->end_unproved_successor();
    reaper.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace tarnik
