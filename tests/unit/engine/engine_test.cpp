#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/engine.hpp"
#include "fakes.hpp"
#include "support/log.hpp"

namespace tarnik {
namespace {

using testing::FakeShell;
using testing::RecordingStdin;

// The name becomes the test's suffix through the generator at the end of the suite, so it must be
// unique and hold only letters, digits and underscores.
struct RouteCase {
    const char* name;
    std::string line;
    EngineAction action;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RouteCase.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteLine : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteLine, RoutesOnlyObjectsWithAKnownStringEvt) {
    const auto& c = GetParam();
    EXPECT_EQ(route_engine_line(c.line).action, c.action) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    EngineLines, RouteLine,
    ::testing::Values(RouteCase{"status", R"({"evt":"status","loggedIn":true})", EngineAction::emit_status},
                      RouteCase{"org_select", R"({"evt":"orgSelect","orgs":[]})", EngineAction::emit_org_select},
                      RouteCase{"self_update", R"({"evt":"selfUpdate"})", EngineAction::emit_self_update},
                      RouteCase{"kill", R"({"evt":"kill"})", EngineAction::exit},
                      RouteCase{"leading_blanks_and_cr", "   {\"evt\":\"status\"}\r", EngineAction::emit_status},
                      RouteCase{"unicode_white_space_around", "\xE3\x80\x80{\"evt\":\"status\"}\xC2\xA0\t",
                                EngineAction::emit_status},
                      RouteCase{"empty", "", EngineAction::none},
                      RouteCase{"white_space_only", " \t \r", EngineAction::none},
                      RouteCase{"array", R"([{"evt":"status"}])", EngineAction::none},
                      RouteCase{"number", "5", EngineAction::none},
                      RouteCase{"malformed", R"({"evt":"status")", EngineAction::none},
                      RouteCase{"extra_text_after_object", R"({"evt":"status"} x)", EngineAction::none},
                      RouteCase{"two_objects", R"({"evt":"status"}{"evt":"kill"})", EngineAction::none},
                      RouteCase{"evt_number", R"({"evt":5})", EngineAction::none},
                      RouteCase{"evt_capitalised", R"({"evt":"Status"})", EngineAction::none},
                      RouteCase{"evt_missing", R"({"status":true})", EngineAction::none},
                      RouteCase{"evt_unknown", R"({"evt":"hello"})", EngineAction::none},
                      RouteCase{"evt_null", R"({"evt":null})", EngineAction::none}),
    [](const auto& info) { return std::string(info.param.name); });

// The depth must be at least 2: at 1 the member x gets no value and the line is malformed, and at
// 0 the unsigned subtraction wraps. Depth 3 gives x the value [[]], two arrays inside the object.
std::string nested_status_line(std::size_t depth) {
    // The object itself is the first level.
    return "{\"evt\":\"status\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The limit counts the object too: 127 is the object plus 126 arrays, and one array more is
// refused.
TEST(RouteLineDepth, LinesNestedDeeperThanTheEnginesJsonAllowsAreSkipped) {
    EXPECT_EQ(route_engine_line(nested_status_line(127)).action, EngineAction::emit_status);
    EXPECT_EQ(route_engine_line(nested_status_line(128)).action, EngineAction::none);
    // Brackets inside strings do not count.
    EXPECT_EQ(route_engine_line("{\"evt\":\"status\",\"x\":\"" + std::string(500, '[') + "\\\"\"}").action,
              EngineAction::emit_status);
}

// A parser that recursed once per bracket would need 200000 nested calls here. The second line
// shows that the deep one is skipped alone and the chunk goes on.
TEST(EngineChunk, AVeryDeepLineIsSkippedWithoutExhaustingTheStack) {
    FakeShell shell;
    route_engine_chunk(nested_status_line(200000) + "\n{\"evt\":\"selfUpdate\"}\n", shell);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "engine-self-update");
}

TEST(EngineChunk, ForwardsTheWholeObjectUnchangedUnderItsPageEvent) {
    FakeShell shell;
    route_engine_chunk(R"({"evt":"status","loggedIn":true,"root":"/data","x":[1,{"y":null}]})"
                       "\n",
                       shell);
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "engine-status");
    EXPECT_EQ(shell.events[0].second,
              Json::parse(R"({"evt":"status","loggedIn":true,"root":"/data","x":[1,{"y":null}]})"));
}

TEST(EngineChunk, TwoLinesInOneChunkGiveTwoEventsInOrder) {
    FakeShell shell;
    route_engine_chunk("{\"evt\":\"orgSelect\",\"n\":1}\n{\"evt\":\"selfUpdate\",\"n\":2}\n", shell);
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events[0].first, "engine-org-select");
    EXPECT_EQ(shell.events[1].first, "engine-self-update");
    EXPECT_EQ(shell.events[1].second["n"], 2);
}

// The fake shell only records the exit, which is why the status after it can be observed. That
// last line has no line feed and is still routed.
TEST(EngineChunk, KillRequestsExitWithStatusZeroAndLaterLinesStillCount) {
    FakeShell shell;
    route_engine_chunk("{\"evt\":\"kill\"}\n{\"evt\":\"status\"}", shell);
    EXPECT_EQ(shell.exits, std::vector<int>{0});
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "engine-status");
}

// The first line is valid by itself, yet it is lost too: the encoding is judged for the chunk as a
// whole, before any line is routed.
TEST(EngineChunk, InvalidUtf8DiscardsTheWholeChunk) {
    FakeShell shell;
    route_engine_chunk("{\"evt\":\"status\"}\n{\"evt\":\"status\",\"bad\":\"\xFF\"}\n", shell);
    EXPECT_TRUE(shell.events.empty());
}

TEST(EngineChunk, AnEventThatCannotBeDeliveredDoesNotStopTheLinesAfterIt) {
    FakeShell shell;
    // The first emit fails, but the fake records the attempt as well, so three events are expected
    // and the checks start at index 1.
    shell.failing_emits = 1;
    route_engine_chunk("{\"evt\":\"status\",\"n\":1}\n{\"evt\":\"orgSelect\",\"n\":2}\n{\"evt\":\"kill\"}\n", shell);
    route_engine_chunk("{\"evt\":\"selfUpdate\",\"n\":3}\n", shell);
    ASSERT_EQ(shell.events.size(), 3u) << "every event after the failed one is still offered to the page";
    EXPECT_EQ(shell.events[1].first, "engine-org-select");
    EXPECT_EQ(shell.events[1].second["n"], 2);
    EXPECT_EQ(shell.events[2].first, "engine-self-update");
    EXPECT_EQ(shell.exits, std::vector<int>{0});
}

// The members are given as name, jwt, cmd, email and come out sorted. A single recorded entry
// means the text and its line feed are handed over together.
TEST(SendEngine, WritesOneCompactLineWithMembersInNameOrder) {
    EngineState state;
    std::vector<std::string> written;
    state.handle = std::make_unique<RecordingStdin>(&written);
    ASSERT_TRUE(send_engine(state, Json{{"name", nullptr}, {"jwt", "t"}, {"cmd", "session"}, {"email", "a@b"}}));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "{\"cmd\":\"session\",\"email\":\"a@b\",\"jwt\":\"t\",\"name\":null}\n");
}

// A line feed ends a command, so a raw one inside the path would give the engine two broken lines.
TEST(SendEngine, EscapesLineFeedsSoALineNeverSplits) {
    EngineState state;
    std::vector<std::string> written;
    state.handle = std::make_unique<RecordingStdin>(&written);
    ASSERT_TRUE(send_engine(state, Json{{"cmd", "setRoot"}, {"path", "a\nb\"c"}}));
    EXPECT_EQ(written[0], "{\"cmd\":\"setRoot\",\"path\":\"a\\nb\\\"c\"}\n");
}

TEST(SendEngine, WithoutAnEngineFailsWithTheNotRunningText) {
    EngineState state;
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), "엔진이 실행 중이 아닙니다.");
}

TEST(SendEngine, PassesTheWriteErrorOn) {
    EngineState state;
    std::vector<std::string> written;
    state.handle = std::make_unique<RecordingStdin>(&written, "Broken pipe (os error 32)");
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), "Broken pipe (os error 32)");
}

TEST(SpawnedEngine, AfterTheEngineEndedAWriteGivesTheOperatingSystemText) {
    signal(SIGPIPE, SIG_IGN);
    auto child = spawn_piped({"/bin/sh", {"-c", "exit 0"}});
    ASSERT_TRUE(child) << child.error();
    while (child->events->receive()) {}
    EngineState state;
    state.handle = std::move(child->stdin_writer);
    EXPECT_EQ(send_engine(state, Json{{"cmd", "logout"}}).error(), "Broken pipe (os error 32)");
}

TEST(SpawnedEngine, ConcurrentCallersNeverInterleaveOrSplitLines) {
    signal(SIGPIPE, SIG_IGN);
    // cat echoes every line back; each message is larger than the pipe's atomic write size.
    auto child = spawn_piped({"/bin/cat", {}});
    ASSERT_TRUE(child) << child.error();
    EngineState state;
    state.handle = std::move(child->stdin_writer);
    constexpr int kThreads = 6, kPerThread = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&state, t] {
            for (int i = 0; i < kPerThread; ++i)
                ASSERT_TRUE(
                    send_engine(state, Json{{"cmd", "setRoot"}, {"path", std::string(9000, char('a' + t))}, {"i", i}}));
        });
    // The echo is read while the callers write: the output channel is bounded, so a child whose
    // output nobody reads stops reading its input, as a real engine would.
    int lines = 0;
    std::vector<int> next(kThreads, 0);
    while (lines < kThreads * kPerThread) {
        auto event = child->events->receive();
        if (!event) break;
        auto* out = std::get_if<StdoutLine>(&*event);
        if (out == nullptr) continue;
        Json line = Json::parse(out->bytes, nullptr, false);
        const bool whole = out->bytes.back() == '\n' && line.is_object() && line["path"].is_string() &&
                           line["path"] == std::string(9000, line["path"].get<std::string>()[0]);
        EXPECT_TRUE(whole) << "a line came split or mixed: " << out->bytes.substr(0, 80);
        if (!whole) break;
        const int t = line["path"].get<std::string>()[0] - 'a';
        EXPECT_EQ(line["i"], next[t]++) << "a caller's lines arrive in its own order";
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kPerThread);
    for (auto& th : threads) th.join();
    state.handle.reset();  // closes cat's stdin; it ends
    while (child->events->receive()) {}
}

TEST(SpawnEngine, AMissingEngineIsReportedAndLeavesNoHandle) {
    // The test binary's folder has no halvorin-desk.
    std::vector<std::string> logged;
    std::mutex logged_lock;
    auto previous = set_log_sink([&](std::string_view m) {
        std::lock_guard<std::mutex> g(logged_lock);
        logged.emplace_back(m);
    });
    EngineState state;
    FakeShell shell;
    spawn_engine(state, shell);
    EXPECT_FALSE(state.handle.has_value());
    EXPECT_EQ(send_engine(state, Json{{"cmd", "listOrgs"}}).error(), "엔진이 실행 중이 아닙니다.");
    // The supervisor gives up at once and lets go of this test's state and shell.
    ASSERT_TRUE(shell.wait_until([&] { return shell.count(kEngineStoppedEvent) == 1; }));
    auto& s = *state.supervision;
    std::unique_lock<std::mutex> g(s.lock);
    ASSERT_TRUE(s.changed.wait_for(g, std::chrono::seconds(20), [&] { return s.ends >= s.starts; }));
    EXPECT_FALSE(s.restart_pending);
    g.unlock();
    set_log_sink(previous);
    std::lock_guard<std::mutex> lg(logged_lock);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0], "엔진 기동 실패: No such file or directory (os error 2)");
}

TEST(EngineReader, TheEnginesStandardErrorGoesToTheLogInWholeLinesWithItsEnd) {
    std::vector<std::string> logged;
    auto previous = set_log_sink([&](std::string_view m) { logged.emplace_back(m); });
    FakeShell shell;
    auto events = std::make_shared<ProcessEvents>();
    events->send(StderrChunk{"first li"});
    events->send(StderrChunk{"ne\nsecond\r\n\n"});
    events->send(StderrChunk{"cut short"});
    events->send(Terminated{-1, 9});
    events->close();
    run_engine_reader(events, shell);
    set_log_sink(previous);
    EXPECT_EQ(logged, (std::vector<std::string>{"engine stderr: first line", "engine stderr: second",
                                                "engine stderr: cut short", "engine ended (signal 9)"}));
    EXPECT_TRUE(shell.events.empty()) << "standard error is not the page's";
}

// The events are queued and the channel closed before the reader runs on this same thread; without
// the close it would wait forever. The stderr text is a valid status line, so the count of two
// shows it was not routed. The line after Terminated still counts: the closed channel ends the
// reader, not that event.
TEST(EngineReader, RoutesStdoutIgnoresTheRestAndEndsWithTheChannel) {
    FakeShell shell;
    auto events = std::make_shared<ProcessEvents>();
    events->send(StderrChunk{"{\"evt\":\"status\"}\n"});
    events->send(ProcessError{"oops"});
    events->send(StdoutLine{"{\"evt\":\"status\",\"n\":1}\n"});
    events->send(Terminated{0, 0});
    events->send(StdoutLine{"{\"evt\":\"orgSelect\"}"});
    events->close();
    run_engine_reader(events, shell);
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events[0].second["n"], 1);
    EXPECT_EQ(shell.events[1].first, "engine-org-select");
}

}  // namespace
}  // namespace tarnik
