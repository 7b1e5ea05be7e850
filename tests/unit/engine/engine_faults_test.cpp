// Engines that misbehave: through the real pipes, with small shell scripts standing in for the
// engine. What the launcher must do is stay bounded and keep every good line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/engine.hpp"
#include "fakes.hpp"

namespace tarnik {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

struct Collected {
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::optional<Terminated> end;
};

Collected collect(ProcessEvents& events) {
    Collected c;
    while (auto event = events.receive()) {
        if (auto* out = std::get_if<StdoutLine>(&*event))
            c.lines.push_back(out->bytes);
        else if (auto* err = std::get_if<ProcessError>(&*event))
            c.errors.push_back(err->text);
        else if (auto* t = std::get_if<Terminated>(&*event))
            c.end = *t;
    }
    return c;
}

SpawnedChild spawn_sh(const std::string& script, std::chrono::milliseconds stdin_timeout = kChildStdinTimeout) {
    signal(SIGPIPE, SIG_IGN);
    auto child = spawn_piped({"/bin/sh", {"-c", script}}, stdin_timeout);
    if (!child) throw std::runtime_error(child.error().text);
    return std::move(*child);
}

const std::string kDropped = "standard output line longer than 1048576 bytes dropped";

TEST(EngineOutputLimits, ALineOverOneMebibyteIsDroppedAndTheLinesAroundItArrive) {
    auto child = spawn_sh(
        "printf 'first\\n'; head -c 1048576 /dev/zero | tr '\\0' a; printf '\\n';"
        "head -c 1048577 /dev/zero | tr '\\0' b; printf '\\nlast\\n'");
    const Collected c = collect(*child.events);
    ASSERT_EQ(c.lines.size(), 3u);
    EXPECT_EQ(c.lines[0], "first\n");
    EXPECT_EQ(c.lines[1], std::string(1048576, 'a') + "\n") << "a line of exactly the limit is kept";
    EXPECT_EQ(c.lines[2], "last\n");
    EXPECT_EQ(c.errors, std::vector<std::string>{kDropped});
}

TEST(EngineOutputLimits, AnEndlessLineIsDroppedAsItComesAndTheNextLineCounts) {
    // 64 MiB without a line end, then a line: the launcher never holds more than the limit.
    auto child = spawn_sh("head -c 67108864 /dev/zero | tr '\\0' x; printf '\\n{\"evt\":\"status\",\"n\":2}\\n'");
    FakeShell shell;
    run_engine_reader(child.events, shell);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].second["n"], 2);
}

TEST(EngineOutputLimits, AnUnfinishedLineOverTheLimitAtTheEndIsNotDelivered) {
    auto child = spawn_sh("printf 'one\\n'; head -c 2000000 /dev/zero | tr '\\0' x");
    const Collected c = collect(*child.events);
    EXPECT_EQ(c.lines, std::vector<std::string>{"one\n"});
    EXPECT_EQ(c.errors, std::vector<std::string>{kDropped});
    ASSERT_TRUE(c.end);
    EXPECT_EQ(c.end->code, 0);
}

TEST(EngineOutputLimits, AFloodWaitsInTheEnginesOwnPipeUntilTheReaderTakesIt) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarnik-flood-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto done = dir / "done";
    // 20 MB of 100-byte lines, then a mark that the engine got rid of all of them.
    auto child = spawn_sh("yes " + std::string(99, 'z') + " | head -n 200000; touch '" + done.string() + "'");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(std::filesystem::exists(done)) << "nobody read, yet the engine could write 20 MB";
    const Collected c = collect(*child.events);
    EXPECT_EQ(c.lines.size(), 200000u);
    EXPECT_TRUE(std::filesystem::exists(done));
    std::filesystem::remove_all(dir);
}

TEST(EngineOutputLimits, InvalidUtf8InALineLosesThatLineOnly) {
    auto child = spawn_sh("printf '{\"evt\":\"status\",\"n\":1,\"a\":\"\\377\"}\\n{\"evt\":\"status\",\"n\":2}\\n'");
    FakeShell shell;
    run_engine_reader(child.events, shell);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].second["n"], 2);
}

TEST(EngineCrash, TheLinesBeforeACrashCountTheReaderEndsAndLaterCommandsGetTheWriteError) {
    auto child = spawn_sh("printf '{\"evt\":\"status\",\"n\":1}\\n{\"evt\":\"status\",\"n\":'; kill -SEGV $$");
    EngineState state;
    state.handle = std::move(child.stdin_writer);
    FakeShell shell;
    run_engine_reader(child.events, shell);  // returns: the channel ended with the engine
    ASSERT_EQ(shell.events.size(), 1u) << "the line cut short by the crash is not JSON and is skipped";
    EXPECT_EQ(shell.events[0].second["n"], 1);
    EXPECT_EQ(send_engine(state, Json{{"cmd", "listOrgs"}}).error(), "Broken pipe (os error 32)");
    EXPECT_NE(::kill(child.pid, 0), 0) << "the crashed engine was reaped";
}

TEST(EngineStdin, AnEngineThatStopsReadingFailsTheWriteAfterTheDeadlineInsteadOfBlocking) {
    auto child = spawn_sh("exec sleep 60", 300ms);
    EngineState state;
    state.handle = std::move(child.stdin_writer);
    const Json line{{"cmd", "setRoot"}, {"path", std::string(1000, 'p')}};
    Status last;
    int written = 0;
    while ((last = send_engine(state, line)) && written < 10000) ++written;
    EXPECT_EQ(last.error(), kEngineStalled);
    EXPECT_GT(written, 0) << "the pipe took lines until it was full";
    EXPECT_EQ(send_engine(state, line).error(), kEngineNotRunning) << "the stalled link was closed";
    ::kill(child.pid, SIGKILL);
    collect(*child.events);
}

TEST(EngineStdin, ACommandCutByTheDeadlineIsNeverDeliveredLaterAndTheLinkIsClosed) {
    // The engine reads nothing for a while, then echoes everything.
    auto child = spawn_sh("sleep 1; exec cat", 200ms);
    EngineState state;
    state.handle = std::move(child.stdin_writer);
    const std::string cut_line = to_compact(Json{{"cmd", "setRoot"}, {"path", std::string(200000, 'l')}}) + "\n";
    EXPECT_EQ(send_engine(state, Json{{"cmd", "setRoot"}, {"path", std::string(200000, 'l')}}).error(), kEngineStalled)
        << "more than the pipe holds";
    // Whatever followed the fragment would be glued to it: the link is closed, so the engine
    // reaches the end of its input once it reads again, and nothing more is written to it.
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), kEngineNotRunning);
    const Collected c = collect(*child.events);
    ASSERT_EQ(c.lines.size(), 1u) << "only the fragment, ended by the end of input";
    EXPECT_LT(c.lines[0].size(), cut_line.size());
    EXPECT_TRUE(cut_line.starts_with(c.lines[0])) << "the failed command never arrives whole";
}

TEST(EngineStdin, ALongLineToAnEngineThatReadsSlowlyButSteadilyGoesOutWhole) {
    // 8 KiB every 50 ms: the line takes far longer than the time-out, yet the engine never stalls
    // for that long.
    auto child = spawn_sh(
        "i=0; while [ $i -lt 40 ]; do dd bs=8192 count=1 status=none; sleep 0.05; i=$((i+1)); done; exec cat", 300ms);
    EngineState state;
    state.handle = std::move(child.stdin_writer);
    const Json message{{"cmd", "setRoot"}, {"path", std::string(200000, 's')}};
    EXPECT_TRUE(send_engine(state, message));
    ASSERT_TRUE(send_engine(state, Json{{"cmd", "logout"}}));
    state.handle.reset();
    const Collected c = collect(*child.events);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0], to_compact(message) + "\n");
    EXPECT_EQ(c.lines[1], "{\"cmd\":\"logout\"}\n");
}

}  // namespace
}  // namespace tarnik
