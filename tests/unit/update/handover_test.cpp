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
#include <optional>
#include <thread>

#include "ports/handover.hpp"
#include "update/manifest.hpp"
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

TEST_F(Handover, TheNewInstanceLearnsHowToStartAndItsProofNamesItsVersion) {
    auto wait = SuccessorWait::open(path, state);
    ASSERT_TRUE(wait.has_value()) << wait.error();
    std::optional<HandoverState> learnt;
    std::thread successor([&] {
        auto link = PredecessorLink::meet(path);
        if (!link) return;
        learnt = link->state();
        link->prove("0.1.112");
    });
    EXPECT_EQ(wait->wait(30s), (ProofResult{Proof::proved, "0.1.112"}));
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
        {"it drops the connection (ends or crashes) before proving", [](auto& link) { link.reset(); }, false,
         Proof::ended},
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
        EXPECT_EQ(wait->wait(deadline, [&] { return c.started_ended; }).proof, c.expected) << c.name;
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
        if (link) link->prove("0.1.112");
    });
    EXPECT_EQ(wait->wait(30s).proof, Proof::proved);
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
            if (link) link->prove("0.1.112");
        });
        EXPECT_EQ(wait->wait(30s).proof, Proof::proved);
        successor.join();
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    {
        ::unlink(path.c_str());
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value());
        EXPECT_EQ(wait->wait(100ms).proof, Proof::silent);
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
    EXPECT_EQ(wait->wait(1s).proof, Proof::silent);
    EXPECT_EQ(wait->successor_pid(), child);
    // Reaped as soon as it ends, as its real parent would.
    int status = 0;
    std::thread reaper([&] { ::waitpid(child, &status, 0); });
    wait->end_successor();
    reaper.join();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// After its proof the new instance is on trial: the old process holds the connection and learns
// how the trial ends.
TEST_F(Handover, TheTrialEndsWithTheNewInstancesGoodbyeItsEndOrThePeriod) {
    const struct {
        const char* name;
        std::function<void(PredecessorLink&)> after_proof;
        std::chrono::milliseconds period;
        TrialOutcome expected;
    } cases[] = {
        {"it quits in an orderly way", [](PredecessorLink& link) { link.goodbye(); }, 30s, TrialOutcome::goodbye},
        {"it crashes: the connection drops without a goodbye", [](PredecessorLink&) {}, 30s, TrialOutcome::ended},
        {"it stays up through the period", [](PredecessorLink&) { std::this_thread::sleep_for(1500ms); }, 300ms,
         TrialOutcome::passed},
    };
    for (const auto& c : cases) {
        ::unlink(path.c_str());
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value()) << wait.error();
        std::thread successor([&] {
            auto link = PredecessorLink::meet(path);
            if (!link) return;
            link->prove("0.1.112");
            c.after_proof(*link);
        });  // the link goes (its socket closes) when the thread ends
        ASSERT_EQ(wait->wait(30s).proof, Proof::proved) << c.name;
        EXPECT_EQ(wait->trial(c.period), c.expected) << c.name;
        successor.join();
    }
}

// A goodbye before the proof is no proof, and a quit asked of the old process ends its wait at
// once, before the proof or during the trial.
TEST_F(Handover, AGoodbyeBeforeTheProofIsAnEndAndAQuitEndsTheWaitAndTheTrial) {
    {
        auto wait = SuccessorWait::open(path, state);
        ASSERT_TRUE(wait.has_value());
        std::thread successor([&] {
            if (auto link = PredecessorLink::meet(path)) link->goodbye();
        });
        EXPECT_EQ(wait->wait(30s).proof, Proof::ended);
        successor.join();
    }
    int quit[2];
    ASSERT_EQ(::pipe(quit), 0);
    ::unlink(path.c_str());
    auto wait = SuccessorWait::open(path, state);
    ASSERT_TRUE(wait.has_value());
    std::optional<PredecessorLink> link;
    std::thread successor([&] { link = PredecessorLink::meet(path); });
    std::thread quitter([&] {
        std::this_thread::sleep_for(300ms);
        (void)!::write(quit[1], "q", 1);
    });
    EXPECT_EQ(wait->wait(30s, nullptr, quit[0]).proof, Proof::quit);
    quitter.join();
    successor.join();
    ASSERT_TRUE(link.has_value());
    link->prove("0.1.112");
    EXPECT_EQ(wait->trial(30s, quit[0]), TrialOutcome::quit) << "the quit is still pending";
    ::close(quit[0]);
    ::close(quit[1]);
}

TEST(SameVersion, HoldsWhereNeitherVersionIsNewerThanTheOther) {
    EXPECT_TRUE(same_version("0.1.112", "0.1.112"));
    EXPECT_TRUE(same_version(" v0.1.112 ", "0.1.112"));
    EXPECT_TRUE(same_version("0.1.112", "0.1.112.0"));
    EXPECT_FALSE(same_version("0.1.112", "0.1.113"));
    EXPECT_FALSE(same_version("0.1.113", "0.1.112"));
}

// The new instance proves itself only once its page has run its start and its engine has stayed up.
TEST(ProofGate, ProvesOnlyOnceThePageRanItsStartAndTheSameEngineStayedUp) {
    const struct {
        const char* name;
        bool asks_version, checks_update, engine_started, engine_stays;
        bool proved;
    } cases[] = {
        {"everything", true, true, true, true, true},
        {"the page's script failed before its first update check", true, false, true, true, false},
        {"the page never asked for the version", false, true, true, true, false},
        {"no engine was started", true, true, false, false, false},
        {"the engine ended (or was started again) within the settling time", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        std::atomic<int> proofs{0};
        std::atomic<bool> asked{false};
        {
            ProofGate gate([&] { ++proofs; }, 500ms);
            if (c.engine_started)
                gate.engine_started([&] {
                    asked = true;
                    return c.engine_stays;
                });
            gate.page_called("list_orgs");  // other commands do not count
            if (c.asks_version) gate.page_called("app_version");
            if (c.checks_update) gate.page_called("check_update");
            if (c.checks_update) gate.page_called("check_update");  // nor twice
            EXPECT_FALSE(gate.proved()) << c.name << ": before the engine settled";
            for (int i = 0; i < 200 && !(c.engine_started ? asked.load() : true); ++i)
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(gate.proved(), c.proved) << c.name;
        }
        EXPECT_EQ(proofs.load(), c.proved ? 1 : 0) << c.name;
    }
}

}  // namespace
}  // namespace tarnik
