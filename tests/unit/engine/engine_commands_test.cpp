#include <gtest/gtest.h>

#include "engine/commands.hpp"
#include "fakes.hpp"

namespace tarnik {
namespace {

using testing::FakeShell;
using testing::RecordingStdin;

struct Engine {
    EngineState state;
    std::vector<std::string> lines;
    Engine() { state.handle = std::make_unique<RecordingStdin>(&lines); }
};

TEST(EngineCommands, EachWritesItsOneLine) {
    Engine e;
    ASSERT_TRUE(start_engine(e.state, "jwt-1", std::nullopt, std::nullopt));
    ASSERT_TRUE(start_engine(e.state, "", "a@b.c", "Mina"));
    ASSERT_TRUE(select_org(e.state, "o1", std::nullopt, std::nullopt));
    ASSERT_TRUE(select_org(e.state, "o2", "Acme <&>", "en-US"));
    ASSERT_TRUE(engine_logout(e.state));
    ASSERT_TRUE(engine_retry(e.state));
    ASSERT_TRUE(list_orgs(e.state));
    send_quit(e.state);
    EXPECT_EQ(e.lines,
              (std::vector<std::string>{
                  "{\"cmd\":\"session\",\"email\":null,\"jwt\":\"jwt-1\",\"name\":null}\n",
                  "{\"cmd\":\"session\",\"email\":\"a@b.c\",\"jwt\":\"\",\"name\":\"Mina\"}\n",
                  "{\"cmd\":\"selectOrg\",\"orgId\":\"o1\",\"orgLocale\":null,\"orgName\":null}\n",
                  "{\"cmd\":\"selectOrg\",\"orgId\":\"o2\",\"orgLocale\":\"en-US\",\"orgName\":\"Acme <&>\"}\n",
                  "{\"cmd\":\"logout\"}\n",
                  "{\"cmd\":\"retry\"}\n",
                  "{\"cmd\":\"listOrgs\"}\n",
                  "{\"cmd\":\"quit\"}\n",
              }));
}

TEST(ChangeWorkspace, CancelGivesNullAndWritesNothing) {
    Engine e;
    FakeShell shell;
    auto r = change_workspace(e.state, shell);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(shell.picker_titles, std::vector<std::string>{"작업 폴더(TARNIK 루트) 선택"});
}

TEST(ChangeWorkspace, AChosenFolderIsSentAndReturnedWithInvalidUtf8Replaced) {
    Engine e;
    FakeShell shell;
    shell.folder_answer = std::string(
        "/home/u/\xFF"
        "data");
    auto r = change_workspace(e.state, shell);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r,
              "/home/u/\xEF\xBF\xBD"
              "data");
    EXPECT_EQ(e.lines, std::vector<std::string>{"{\"cmd\":\"setRoot\",\"path\":\"/home/u/\xEF\xBF\xBD"
                                                "data\"}\n"});
}

TEST(ChangeWorkspace, WithoutAnEngineTheDialogStillOpensAndTheSendErrorIsReturned) {
    EngineState none;
    FakeShell shell;
    shell.folder_answer = "/data";
    auto r = change_workspace(none, shell);
    EXPECT_EQ(shell.picker_titles.size(), 1u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "엔진이 실행 중이 아닙니다.");
}

}  // namespace
}  // namespace tarnik
