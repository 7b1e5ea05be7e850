// The launcher's state file: what survives a restart (versions that could not start, the journal
// of an unfinished install), and what a missing or damaged file reads as.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "test_only.hpp"
#include "update/state_file.hpp"
#include "update_fixtures.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The two bundle identities share their first number and differ in the second, so a reader that
// mixed up old and new would break the equality check in the round trip test.
InstallJournal sample_journal(std::string bundle = "/Applications/TARNIK.app") {
    return InstallJournal{.phase = InstallJournal::Phase::swapping,
                          .bundle = std::move(bundle),
                          .pid = 4242,
                          .from_version = "0.1.111",
                          .to_version = "0.1.112",
                          .old_bundle = {1, 2},
                          .new_bundle = {1, 3}};
}

TEST(StateFile, AMissingOrDamagedFileReadsAsEmptyAndIsWrittenAnew) {
    const struct {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {
        {"no file", nullptr},
        {"empty", ""},
        {"not JSON", "{\"failedVersions\": [\"0.1.112\""},
        {"not an object", "[\"0.1.112\"]"},
        {"members of the wrong type", "{\"failedVersions\": \"0.1.112\", \"install\": 5}"},
        {"binary garbage", "\x89PNG\r\n\x1a\n\xff\xfe"},
    };
    // Each case gets its own scratch folder, so a version recorded for one cannot show up in the
    // next.
    for (const auto& c : cases) {
        ScratchDir scratch;
        const StateFile file(scratch / "tarnik");
        if (c.content != nullptr) write_file(file.path(), c.content);
        EXPECT_EQ(file.load(), LauncherState{}) << c.name;
        // This version stands in several of the damaged texts, among them the array that is cut
        // off before its closing brackets. A reader that salvaged it, or took the bare string for
        // a list, would fail here.
        EXPECT_FALSE(file.failed("0.1.112")) << c.name;
        ASSERT_TRUE(record_failed(file, "0.1.113")) << c.name;
        EXPECT_TRUE(file.failed("0.1.113")) << c.name;
        // A different version was recorded, so a list of exactly one entry shows that nothing of
        // the damaged content was carried into the new file.
        EXPECT_EQ(file.load().failed_versions, std::vector<std::string>{"0.1.113"}) << c.name;
    }
}

TEST(StateFile, AJournalOfTheWrongShapeReadsAsNoneAndKeepsTheRest) {
    // The list of failed versions is valid in every text; the fault lies in the journal. In order:
    // members missing, an unknown phase, a relative bundle path, a negative device number, and
    // three hex digits, which do not make whole bytes.
    const char* damaged[] = {
        R"({"failedVersions":["0.1.112"],"install":{"phase":"swapping"}})",
        R"({"failedVersions":["0.1.112"],"install":{"phase":"finished","bundle":"/A/T.app","pid":1,"from":"a","to":"b","oldBundle":{"dev":1,"ino":2},"newBundle":{"dev":1,"ino":3}}})",
        R"({"failedVersions":["0.1.112"],"install":{"phase":"trial","bundle":"relative/T.app","pid":1,"from":"a","to":"b","oldBundle":{"dev":1,"ino":2},"newBundle":{"dev":1,"ino":3}}})",
        R"({"failedVersions":["0.1.112"],"install":{"phase":"trial","bundle":"/A/T.app","pid":1,"from":"a","to":"b","oldBundle":{"dev":-1,"ino":2},"newBundle":{"dev":1,"ino":3}}})",
        R"({"failedVersions":["0.1.112"],"install":{"phase":"trial","bundleHex":"2f4","pid":1,"from":"a","to":"b","oldBundle":{"dev":1,"ino":2},"newBundle":{"dev":1,"ino":3}}})",
    };
    for (const char* text : damaged) {
        const LauncherState state = read_state_text(text);
        EXPECT_FALSE(state.install.has_value()) << text;
        EXPECT_EQ(state.failed_versions, std::vector<std::string>{"0.1.112"}) << text;
    }
}

TEST(StateFile, TheLoginItemOfferComesBackAsWrittenAndOnlyATrueBooleanCounts) {
    LauncherState offered;
    offered.login_item_offered = true;
    EXPECT_TRUE(read_state_text(state_text(offered)).login_item_offered);
    EXPECT_FALSE(read_state_text(state_text(LauncherState{})).login_item_offered);
    for (const char* text :
         {R"({"loginItemOffered":"true"})", R"({"loginItemOffered":1})", R"({"loginItemOffered":false})"})
        EXPECT_FALSE(read_state_text(text).login_item_offered) << text;
}

TEST(StateFile, TheJournalComesBackAsWrittenEvenForAPathThatIsNotUtf8) {
    // In the second path the byte 0xf6 is followed by a slash, which is not valid UTF-8, so JSON
    // text cannot carry it as it is. The third holds a valid three-byte character.
    for (const std::string& bundle :
         {std::string("/Users/jo/Programme/TARNIK.app"), std::string("/Users/j\xf6/Apps/TARNIK.app"),
          std::string("/home/\xec\xa7\x80/TARNIK.app")}) {
        ScratchDir scratch;
        const StateFile file(scratch / "tarnik");
        const InstallJournal journal = sample_journal(bundle);
        ASSERT_TRUE(file.update([&](LauncherState& s) { s.install = journal; }));
        const auto loaded = file.load();
        // Stops the test on an empty optional, which the next line would dereference.
        ASSERT_TRUE(loaded.install.has_value()) << bundle;
        EXPECT_EQ(*loaded.install, journal) << bundle;
        ASSERT_TRUE(file.update([](LauncherState& s) { s.install.reset(); }));
        EXPECT_FALSE(file.load().install.has_value());
    }
}

TEST(StateFile, IsOwnerOnlyKeepsWhatALaterLauncherWroteAndHoldsNoMoreThanTheNewestFailures) {
    ScratchDir scratch;
    const StateFile file(scratch / "state" / "tarnik");
    write_file(file.path(), R"({"failedVersions":[],"rollout":{"position":0.25}})");
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(record_failed(file, "0.2." + std::to_string(i)));
    ASSERT_TRUE(record_failed(file, "0.2.5"));  // again: it moves to the end, once
    const auto failed = file.load().failed_versions;
    ASSERT_EQ(failed.size(), kMaxFailedVersions);
    // The 40 records leave 0.2.8 to 0.2.39. By then 0.2.5 has dropped out, so recording it again
    // appends it and pushes out 0.2.8. What remains is 0.2.9 to 0.2.39 and then 0.2.5, 32 entries
    // in all.
    EXPECT_EQ(failed.front(), "0.2.9");
    EXPECT_EQ(failed.back(), "0.2.5");
    EXPECT_FALSE(file.failed("0.2.0")) << "the oldest went first";
    EXPECT_TRUE(file.failed(" 0.2.5 ")) << "compared without surrounding white space";
    // By now the file has been through 41 records, so the unknown member must survive each
    // rewrite, not just the first.
    EXPECT_NE(read_file(file.path()).find("\"rollout\""), std::string::npos) << "another launcher's member is kept";
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the file itself and its lock: no temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.path().parent_path()))
        names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.lock"}));
}

// Two launchers of one user write the file at once; neither loses the other's record.
TEST(StateFile, TwoWritersAtOnceLoseNothing) {
    ScratchDir scratch;
    const StateFile file(scratch / "tarnik");
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        // The child reports through its exit status, since a failed expectation would be noted in
        // its own copy of the test only. It leaves by _exit, which skips destructors and exit
        // handlers; otherwise it would go on running the parent's tests.
        if (children[c] == 0) {
            for (int i = 0; i < 12; ++i)
                if (!record_failed(file, std::to_string(c) + "." + std::to_string(i))) ::_exit(1);
            ::_exit(0);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two children with 12 distinct versions each make 24, which stays below the limit on
    // remembered failures. A lower count therefore means a lost write, not trimming; raising the
    // loop count past that limit would blur the two.
    EXPECT_EQ(file.load().failed_versions.size(), 24u);
}

TEST(StateFile, LivesInTheUsersStateFolder) {
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied before the first setenv, which may invalidate what getenv returned. From then on the
    // two pointers only tell whether a variable was set.
    const std::string keep_state = saved_state ? saved_state : "", keep_home = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/jo", 1);
#if defined(__APPLE__)
    EXPECT_EQ(launcher_state_dir(), fs::path("/home/jo/Library/Application Support/com.fenwright.halvorinlauncher"));
#else
    ::setenv("XDG_STATE_HOME", "/var/jo-state", 1);
    EXPECT_EQ(launcher_state_dir(), fs::path("/var/jo-state/tarnik"));
    ::setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(launcher_state_dir(), fs::path("/home/jo/.local/state/tarnik"));
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(launcher_state_dir(), fs::path("/home/jo/.local/state/tarnik"));
#endif
    ::unsetenv("HOME");
#if !defined(__APPLE__)
    // With neither variable set there is no base folder, and the result is an empty path, not a
    // relative one.
    EXPECT_TRUE(launcher_state_dir().empty());
#endif
    // Later tests in this process see the same environment. A variable that was unset is removed
    // again, as an empty value is not the same as none. The checks above are EXPECTs, so a failure
    // does not return before this point.
    if (saved_state)
        ::setenv("XDG_STATE_HOME", keep_state.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    if (saved_home)
        ::setenv("HOME", keep_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace tarnik
