// The engine's supervisor with real processes: small shell scripts stand in for the engine, and
// the restart pauses are a few milliseconds. Each wait is on what the supervisor reports, never
// on a guessed time.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "fakes.hpp"
#include "support/log.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

constexpr RestartLimits kQuick{.first_delay = 5ms, .max_delay = 20ms, .max_starts = 5, .window = 60s};

// Each engine says who it is in a status line, then does what `rest` says.
SidecarCommand engine_script(const std::string& rest) {
    return {"/bin/sh", {"-c", "echo '{\"evt\":\"status\",\"pid\":'$$'}'; " + rest}};
}

// Waits for the supervisor to reach `done` (checked under its lock at each of its steps).
template <class Done>
bool wait_supervisor(EngineState& state, Done done) {
    auto& s = *state.supervision;
    std::unique_lock<std::mutex> g(s.lock);
    return s.changed.wait_for(g, 20s, [&] { return done(s); });
}

std::set<long long> status_pids(FakeShell& shell) {
    std::lock_guard<std::mutex> g(shell.m);
    std::set<long long> pids;
    for (const auto& [name, payload] : shell.events)
        if (name == "engine-status") pids.insert(payload.at("pid").get<long long>());
    return pids;
}

class Supervision : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        // No engine of a test outlives it: nothing restarts, the last one's input closes, and
        // the supervisor has seen it end before the shell it reports to goes.
        stop_restarting(state);
        {
            std::lock_guard<std::mutex> g(state.lock);
            if (state.handle) state.handle->reset();
        }
        EXPECT_TRUE(wait_supervisor(state, [](auto& s) { return s.ends >= s.starts; }));
    }
    EngineState state;
    FakeShell shell;
};

TEST_F(Supervision, AnEngineThatKeepsCrashingIsRestartedUntilTheFifthStartThenThePageIsTold) {
    spawn_engine_with(state, shell, engine_script("kill -KILL $$"), kQuick);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count(kEngineStoppedEvent) == 1; }));
    EXPECT_EQ(status_pids(shell).size(), 5u) << "each start's own status lines reach the page";
    ASSERT_TRUE(wait_supervisor(state, [](auto& s) { return s.ends == 5; }));
    EXPECT_EQ(state.supervision->starts, 5);
    EXPECT_FALSE(state.supervision->restart_pending);
    EXPECT_EQ(shell.events.back().second, Json::object());
}

TEST_F(Supervision, AnEngineKilledFromOutsideRunsAgainAndTakesCommands) {
    spawn_engine_with(state, shell, engine_script("exec cat >/dev/null"), kQuick);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 1; }));
    const long long first = *status_pids(shell).begin();
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 2; }));
    EXPECT_EQ(status_pids(shell).size(), 2u);
    EXPECT_TRUE(send_engine(state, Json{{"cmd", "listOrgs"}})) << "the new engine's input took the old one's place";
}

TEST_F(Supervision, AnEngineEndedOnPurposeIsNotStartedAgain) {
    const struct {
        const char* name;
        std::string rest;
        bool quit_from_tray;
        std::vector<int> exits;
    } cases[] = {
        {"its own kill line", "echo '{\"evt\":\"kill\"}'; exit 0", false, {0}},
        {"quit from the tray", "read line; exit 0", true, {}},
    };
    for (const auto& c : cases) {
        EngineState st;
        FakeShell sh;
        spawn_engine_with(st, sh, engine_script(c.rest), kQuick);
        ASSERT_TRUE(sh.wait_until([&] { return sh.count("engine-status") == 1; })) << c.name;
        if (c.quit_from_tray) {
            stop_restarting(st);
            ASSERT_TRUE(send_engine(st, Json{{"cmd", "quit"}})) << c.name;
        }
        ASSERT_TRUE(wait_supervisor(st, [](auto& s) { return s.ends == 1; })) << c.name;
        EXPECT_FALSE(st.supervision->restart_pending) << c.name;
        EXPECT_EQ(st.supervision->starts, 1) << c.name;
        EXPECT_EQ(sh.exits, c.exits) << c.name;
    }
}

TEST_F(Supervision, AStopCallsOffARestartThatWaitsForItsPause) {
    spawn_engine_with(state, shell, engine_script("exit 1"),
                      RestartLimits{.first_delay = 1h, .max_delay = 1h, .max_starts = 5, .window = 60s});
    ASSERT_TRUE(wait_supervisor(state, [](auto& s) { return s.restart_pending; }));
    stop_restarting(state);
    ASSERT_TRUE(wait_supervisor(state, [](auto& s) { return !s.restart_pending; }));
    EXPECT_EQ(state.supervision->starts, 1);
}

TEST_F(Supervision, AnEngineThatEndsWhileAnUpdateHoldsRestartsIsStartedWhenTheHoldGoes) {
    spawn_engine_with(state, shell, engine_script("read line; exit 0"), kQuick);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 1; }));
    {
        EngineRestartHold hold(state);
        ASSERT_TRUE(send_engine(state, Json{{"cmd", "logout"}}));  // the engine ends on its first line
        ASSERT_TRUE(wait_supervisor(state, [](auto& s) { return s.ends == 1; }));
        EXPECT_FALSE(state.supervision->restart_pending);
        EXPECT_EQ(state.supervision->starts, 1);
    }
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 2; }));
    EXPECT_EQ(state.supervision->starts, 2);
}

TEST_F(Supervision, AStalledCommandGetsAFixedTextAndTheLinkRecoversWithAFreshEngine) {
    // The engine reads nothing for a second, then everything until its input ends.
    spawn_engine_with(state, shell, engine_script("sleep 1; exec cat >/dev/null"), kQuick, 200ms);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 1; }));
    const Json long_line{{"cmd", "setRoot"}, {"path", std::string(200000, 'l')}};
    EXPECT_EQ(send_engine(state, long_line).error(), kEngineStalled);
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), kEngineNotRunning)
        << "the cut link is not written to again";
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 2; }));
    // The fresh engine reads after its first second; the pipe takes a short line at once.
    EXPECT_TRUE(send_engine(state, Json{{"cmd", "logout"}}));
    EXPECT_EQ(state.supervision->starts, 2);
}

TEST_F(Supervision, AStalledEngineThatIgnoresTheEndOfItsInputIsEndedAndReplaced) {
    // The first engine never reads and stays when its input closes; the second one reads. The
    // first leaves its mark before it says its status, so that however late it is ended, the
    // engine after it is the reading one.
    const auto dir = std::filesystem::temp_directory_path() / ("tarnik-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string first = "'" + (dir / "first").string() + "'";
    const std::string status = "echo '{\"evt\":\"status\",\"pid\":'$$'}'";
    state.supervision->stall_end_grace = 300ms;
    spawn_engine_with(
        state, shell,
        SidecarCommand{"/bin/sh",
                       {"-c", "if [ -e " + first + " ]; then " + status + "; exec cat >/dev/null; fi; touch " + first +
                                  "; trap '' TERM HUP; " + status + "; exec sleep 600"}},
        kQuick, 200ms);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 1; }));
    const Json long_line{{"cmd", "setRoot"}, {"path", std::string(200000, 'l')}};
    EXPECT_EQ(send_engine(state, long_line).error(), kEngineStalled);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count("engine-status") == 2; }))
        << "the stalled engine was never replaced";
    EXPECT_EQ(state.supervision->starts, 2);
    EXPECT_TRUE(send_engine(state, Json{{"cmd", "logout"}})) << "the fresh engine takes commands";
    EXPECT_EQ(status_pids(shell).size(), 2u);
    std::filesystem::remove_all(dir);
}

TEST_F(Supervision, AMissingEngineIsReportedOnceWithItsOwnReasonAndNeverRetried) {
    std::vector<std::string> logged;
    std::mutex logged_lock;
    auto previous = set_log_sink([&](std::string_view m) {
        std::lock_guard<std::mutex> g(logged_lock);
        logged.emplace_back(m);
    });
    spawn_engine_with(state, shell, SidecarCommand{"/nonexistent/halvorin-desk", {"--headless"}}, kQuick);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count(kEngineStoppedEvent) == 1; }));
    EXPECT_TRUE(wait_supervisor(state, [](auto& s) { return s.ends >= 1; }));
    // Long enough for several of kQuick's restart pauses: none may start an engine.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state.supervision->starts, 1);
    EXPECT_EQ(shell.count(kEngineStoppedEvent), 1);
    {
        std::lock_guard<std::mutex> g(shell.m);
        for (const auto& [name, payload] : shell.events) {
            if (name == kEngineStoppedEvent) EXPECT_EQ(payload, (Json{{"reason", "engine.missing"}}));
        }
    }
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), kEngineNotRunning);
    set_log_sink(previous);
    std::lock_guard<std::mutex> g(logged_lock);
    EXPECT_EQ(
        std::count_if(logged.begin(), logged.end(),
                      [](const std::string& m) { return m.find("missing from the bundle") != std::string::npos; }),
        1);
}

TEST_F(Supervision, AnEngineThatExistsButCannotBeStartedIsTriedLikeOneThatEnded) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarnik-noexec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto program = dir / "halvorin-desk";
    std::ofstream(program) << "not a program\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    spawn_engine_with(state, shell, SidecarCommand{program.string(), {"--headless"}}, kQuick);
    ASSERT_TRUE(shell.wait_until([&] { return shell.count(kEngineStoppedEvent) == 1; }));
    EXPECT_EQ(state.supervision->starts, 5);
    {
        std::lock_guard<std::mutex> g(shell.m);
        for (const auto& [name, payload] : shell.events) {
            if (name == kEngineStoppedEvent) EXPECT_EQ(payload, Json::object());
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnik
