#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "app/command_table.hpp"
#include "fakes.hpp"

namespace tarnik {
namespace {

using testing::FakeShell;
using testing::RecordingStdin;

struct Fixture {
    EngineState engine;
    FakeShell shell;
    CommandContext ctx{engine, shell};
    std::vector<std::string> lines;
    Fixture() { engine.handle = std::make_unique<RecordingStdin>(&lines); }

    // Dispatches and waits for the one reply, whichever thread gives it.
    Result<Json> call(std::string_view name, const Json& args) {
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto f = answer->get_future();
        dispatch(command_table(), ctx, name, args, [answer](Result<Json> r) { answer->set_value(std::move(r)); });
        return f.get();
    }
};

TEST(CommandTable, HoldsTheCommandsWithTheirExecutionModes) {
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& c : command_table()) got.emplace_back(std::string(c.name), c.async);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"start_engine", false},
                                                              {"engine_logout", false},
                                                              {"engine_retry", false},
                                                              {"select_org", false},
                                                              {"list_orgs", false},
                                                              {"app_version", false},
                                                              {"change_workspace", true},
                                                              {"google_login", true},
                                                              {"cancel_google_login", false},
                                                              {"check_update", true},
                                                              {"install_update", true}}));
}

TEST(Dispatch, MissingOptionalsAreWrittenAsNull) {
    Fixture f;
    EXPECT_EQ(*f.call("start_engine", {{"jwt", "t"}}), Json(nullptr));
    EXPECT_EQ(*f.call("select_org", {{"orgId", "o"}, {"orgLocale", nullptr}}), Json(nullptr));
    EXPECT_EQ(f.lines, (std::vector<std::string>{
                           "{\"cmd\":\"session\",\"email\":null,\"jwt\":\"t\",\"name\":null}\n",
                           "{\"cmd\":\"selectOrg\",\"orgId\":\"o\",\"orgLocale\":null,\"orgName\":null}\n"}));
}

struct Rejection {
    const char* command;
    const char* args;
    const char* error;
};

TEST(Dispatch, RejectsBadCallsWithItsOwnTextBeforeAnyHandlerRuns) {
    const Rejection cases[] = {
        {"start_engine", R"({"jwt":5})",
         "invalid args `jwt` for command `start_engine`: invalid type: integer `5`, expected a string"},
        {"start_engine", R"({})",
         "invalid args `jwt` for command `start_engine`: command start_engine missing required key jwt"},
        {"start_engine", R"({"jwt":null})",
         "invalid args `jwt` for command `start_engine`: command start_engine missing required key jwt"},
        {"start_engine", R"({"jwt":"t","email":true})",
         "invalid args `email` for command `start_engine`: invalid type: boolean `true`, expected a string"},
        {"select_org", R"({"orgId":"o","orgName":["x"],"orgLocale":1})",
         "invalid args `orgName` for command `select_org`: invalid type: sequence, expected a string"},
        {"Start_Engine", R"({"jwt":"t"})", "command Start_Engine not found"},
        {"spawn", R"({})", "command spawn not found"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.call(c.command, Json::parse(c.args));
        ASSERT_FALSE(r) << c.command << " " << c.args;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(f.lines.empty()) << "nothing is written for " << c.args;
    }
}

TEST(Dispatch, EngineCommandsWithoutAnEngineAnswerNotRunning) {
    for (const char* name : {"engine_logout", "engine_retry", "list_orgs"}) {
        EngineState none;
        FakeShell shell;
        CommandContext ctx{none, shell};
        std::optional<Result<Json>> got;
        dispatch(command_table(), ctx, name, Json::object(), [&](Result<Json> r) { got = std::move(r); });
        ASSERT_TRUE(got) << "synchronous commands answer before dispatch returns";
        EXPECT_EQ(got->error(), "엔진이 실행 중이 아닙니다.") << name;
    }
}

// The version the bundle declares to the system in its Info.plist.
std::string bundle_version() {
    std::ifstream in(TARNIK_INFO_PLIST);
    const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    static const std::regex kShortVersion(R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>)");
    return std::regex_search(plist, m, kShortVersion) ? m[1].str() : std::string();
}

TEST(Dispatch, AppVersionAnswersTheVersionTheBundleDeclaresWithoutTheEngine) {
    const std::string declared = bundle_version();
    ASSERT_TRUE(std::regex_match(declared, std::regex(R"(\d+\.\d+\.\d+([-+].*)?)"))) << "Info.plist: " << declared;
    EngineState none;
    FakeShell shell;
    CommandContext ctx{none, shell};
    std::optional<Result<Json>> got;
    dispatch(command_table(), ctx, "app_version", Json::object(), [&](Result<Json> r) { got = std::move(r); });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Json(declared));
}

TEST(Dispatch, AsynchronousCommandsAnswerFromAnotherThread) {
    Fixture f;
    f.shell.folder_answer = "/srv/data";
    const auto caller = std::this_thread::get_id();
    auto answer = std::make_shared<std::promise<std::thread::id>>();
    auto result = std::make_shared<Result<Json>>();
    dispatch(command_table(), f.ctx, "change_workspace", Json::object(), [answer, result](Result<Json> r) {
        *result = std::move(r);
        answer->set_value(std::this_thread::get_id());
    });
    EXPECT_TRUE(answer->get_future().get() != caller);
    EXPECT_EQ(**result, Json("/srv/data"));
    EXPECT_EQ(f.lines, std::vector<std::string>{"{\"cmd\":\"setRoot\",\"path\":\"/srv/data\"}\n"});
}

TEST(Dispatch, ABodyThatThrowsAnswersItsCallWithTheErrorText) {
    // Synchronous and asynchronous alike: a call left unanswered keeps the page waiting for ever.
    const std::vector<Command> table = {
        {"sync_throws",
         {},
         false,
         [](CommandContext&, const Args&) -> Result<Json> { throw std::runtime_error("disk on fire"); }},
        {"async_throws",
         {},
         true,
         [](CommandContext&, const Args&) -> Result<Json> { throw std::runtime_error("network on fire"); }},
        {"async_throws_other", {}, true, [](CommandContext&, const Args&) -> Result<Json> { throw 42; }},
    };
    const std::pair<const char*, const char*> cases[] = {
        {"sync_throws", "disk on fire"}, {"async_throws", "network on fire"}, {"async_throws_other", "unknown error"}};
    for (const auto& [name, error] : cases) {
        EngineState none;
        FakeShell shell;
        CommandContext ctx{none, shell};
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto f = answer->get_future();
        try {
            dispatch(table, ctx, name, Json::object(), [answer](Result<Json> r) { answer->set_value(std::move(r)); });
        } catch (...) {
            ADD_FAILURE() << name << ": the exception left the dispatch";
            continue;
        }
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name << " was never answered";
        const auto r = f.get();
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), error) << name;
    }
}

}  // namespace
}  // namespace tarnik
