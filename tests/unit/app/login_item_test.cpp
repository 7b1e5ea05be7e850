// Opening at login on Linux: the XDG autostart entry, written so that any bundle path survives the
// desktop's reading of it, and the system's own file as the only record of the choice.
#include "app/login_item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "support/process.hpp"

namespace tarnik {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, not as an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream is a temporary that closes at the end of the statement,
// so the text is on file before the next line reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class LoginItemFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side out of each other's folders.
        // An old folder of the same name is cleared first, since a process id can come round
        // again.
        dir_ = fs::temp_directory_path() / ("tarnik-login-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(AutostartEntryPath, FollowsXdgConfigHomeOnlyWhenItIsAbsolute) {
    struct Case {
        const char* config;
        const char* home;
        // Empty when neither variable gives an absolute folder to start from.
        std::optional<fs::path> expected;
    };
    // A relative or empty XDG_CONFIG_HOME is passed over as if it were not set, and .config under
    // the home folder is used. With a relative home as well there is no path at all, so nothing
    // gets written relative to the current folder.
    const std::array<Case, 5> cases{{
        {"/cfg", "/home/mina", fs::path("/cfg/autostart/app.id.desktop")},
        {"relative/cfg", "/home/mina", fs::path("/home/mina/.config/autostart/app.id.desktop")},
        {"", "/home/mina", fs::path("/home/mina/.config/autostart/app.id.desktop")},
        {nullptr, "/home/mina", fs::path("/home/mina/.config/autostart/app.id.desktop")},
        {nullptr, "relative-home", std::nullopt},
    }};
    for (const auto& c : cases)
        EXPECT_EQ(autostart_entry_path("app.id", c.config, c.home), c.expected)
            << (c.config ? c.config : "(unset)") << " / " << c.home;
}

// Quotation marks, dollar signs, backticks, backslashes and percent signs have a meaning of their
// own in an Exec line, so the writer must escape them and the reader must undo exactly that. This
// round trip shows that the two agree; the test with the desktop's validator checks the format
// from outside.
TEST(AutostartEntry, CarriesAnyBundlePathBackUnchanged) {
    for (const std::string path : {"/opt/TARNIK.app/Contents/MacOS/tarnik-launcher",
                                   "/home/mina/My Apps/TARNIK.app/Contents/MacOS/tarnik-launcher",
                                   R"(/home/mi"na/$HOME/`id`/back\slash/100%/it's/tarnik-launcher)",
                                   "/home/미나/앱/tarnik-launcher", "/tmp/a;b&c|d>e<f~g*h?i#j(k)l/tarnik-launcher"}) {
        const auto text = autostart_entry_text(path);
        ASSERT_TRUE(text) << path;
        EXPECT_EQ(autostart_entry_executable(*text), fs::path(path)) << *text;
    }
}

// Relative paths, line breaks, tabs and bytes that are not valid UTF-8 give no text at all, so a
// damaged entry is never written in their place.
TEST(AutostartEntry, RefusesPathsAnEntryCannotCarry) {
    for (const std::string& path : {std::string("relative/tarnik-launcher"), std::string("/tmp/line\nbreak/x"),
                                    std::string("/tmp/tab\there/x"), std::string("/tmp/\xff\xfe/x")})
        EXPECT_FALSE(autostart_entry_text(path)) << path;
}

TEST(AutostartEntry, IsNotOursWhenTheDesktopSwitchedItOffOrItStartsSomethingElse) {
    const std::string ours = *autostart_entry_text("/opt/TARNIK.app/Contents/MacOS/tarnik-launcher");
    // Shows that the unchanged text is accepted, so the next two refusals are down to the appended
    // line alone. Appending works because the text ends with a newline and with the entry's own
    // group still open.
    EXPECT_TRUE(autostart_entry_executable(ours));
    EXPECT_FALSE(autostart_entry_executable(ours + "Hidden=true\n"));
    EXPECT_FALSE(autostart_entry_executable(ours + "X-GNOME-Autostart-enabled=false\n"));
    EXPECT_FALSE(autostart_entry_executable("[Desktop Entry]\nType=Application\nName=TARNIK\nExec=/bin/sh -c evil\n"));
    // The path and the argument are right, but one more argument follows. The command has to match
    // as a whole, not just at its beginning.
    EXPECT_FALSE(autostart_entry_executable(
        "[Desktop Entry]\nType=Application\nName=TARNIK\nExec=\"/opt/tarnik-launcher\" --tarnik-login-start --more\n"));
    // The same keys under another group are not the entry's.
    EXPECT_FALSE(autostart_entry_executable("[Other]\nType=Application\nExec=\"/x\" --tarnik-login-start\n"));
}

TEST_F(LoginItemFolder, TheEntryValidatesForTheDesktop) {
    const std::string validator = "/usr/bin/desktop-file-validate";
    // The validator is an outside program, so its absence skips the test and does not fail it.
    if (!fs::exists(validator))
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
    const fs::path entry = dir_ / "autostart" / "com.example.launcher.desktop";
    XdgLoginItem item(entry, R"(/home/mi"na/My Apps/100%/TARNIK.app/Contents/MacOS/tarnik-launcher)");
    ASSERT_TRUE(item.enable());
    auto child = spawn_piped({validator, {entry.string()}});
    ASSERT_TRUE(child) << child.error().text;
    // Closes the child's input so that it cannot sit waiting for more of it.
    child->stdin_writer.reset();
    std::string said;
    std::optional<Terminated> end;
    // Reads until the channel gives nothing more and does not stop at Terminated, so that output
    // delivered after that event would still be collected.
    while (auto event = child->events->receive()) {
        if (auto* out = std::get_if<StdoutLine>(&*event)) said += out->bytes;
        if (auto* err = std::get_if<StderrChunk>(&*event)) said += err->bytes;
        if (auto* t = std::get_if<Terminated>(&*event)) end = *t;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 0) << said;
    // The validator can print warnings and still exit with 0, so it must also have said nothing.
    EXPECT_EQ(said, "");
}

TEST_F(LoginItemFolder, SwitchingOnWritesTheEntryAndOffRemovesItWithNothingElseKept) {
    // SetUp creates only dir_. The autostart folder is not there yet, so enable has to create it.
    const fs::path entry = dir_ / "autostart" / "com.example.launcher.desktop";
    XdgLoginItem item(entry, "/opt/TARNIK.app/Contents/MacOS/tarnik-launcher");
    EXPECT_FALSE(item.enabled());
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.enabled());
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    // The mask strips the file type and leaves the permission bits: the owner may write, everyone
    // may read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::is_empty(entry.parent_path())) << "no temporary file or copy stays behind";
    EXPECT_TRUE(item.disable()) << "switching off what is off is no failure";
    // The desktop's own switch counts: an entry it marked hidden is off.
    ASSERT_TRUE(item.enable());
    // Plays the part of the desktop's settings, which switch an entry off by marking it and leave
    // the file in place.
    write(entry, read(entry) + "Hidden=true\n");
    EXPECT_FALSE(item.enabled());
}

TEST_F(LoginItemFolder, AMovedBundleGetsItsEntryRewrittenAndNothingElseIsTouched) {
    const fs::path entry = dir_ / "com.example.launcher.desktop";
    // Two items share one entry file but name different executables, as the same launcher would
    // before and after its bundle is moved.
    XdgLoginItem before(entry, "/old/place/TARNIK.app/Contents/MacOS/tarnik-launcher");
    ASSERT_TRUE(before.enable());
    XdgLoginItem after(entry, "/new/place/TARNIK.app/Contents/MacOS/tarnik-launcher");
    ASSERT_TRUE(after.follow_move());
    EXPECT_EQ(autostart_entry_executable(read(entry)),
              fs::path("/new/place/TARNIK.app/Contents/MacOS/tarnik-launcher"));
    // Off stays off, and a hidden entry stays the desktop's.
    ASSERT_TRUE(after.disable());
    // With no entry on file, follow_move succeeds and creates none. Otherwise a mere start would
    // switch the setting back on.
    ASSERT_TRUE(before.follow_move());
    EXPECT_FALSE(fs::exists(entry));
    ASSERT_TRUE(before.enable());
    write(entry, read(entry) + "Hidden=true\n");
    // The whole text is compared, so even a rewrite that kept the hidden mark but changed the path
    // would be noticed.
    const std::string hidden = read(entry);
    ASSERT_TRUE(after.follow_move());
    EXPECT_EQ(read(entry), hidden);
}

// The system's record as a test sees it.
class FakeLoginItem final : public LoginItem {
public:
    // The state and the counter belong to the test and must outlive the item. Because the state
    // lies outside, it survives the policy that owns the item, just as a system record survives a
    // run of the launcher.
    explicit FakeLoginItem(LoginItemState* state, bool approval_needed = false, int* settings_opened = nullptr)
        : state_(state), approval_needed_(approval_needed), settings_opened_(settings_opened) {}
    LoginItemState state() const override { return *state_; }
    // Switching off always gives off. Switching on gives needs_approval when approval is required
    // and on otherwise, and the call itself succeeds in each case.
    Status set(bool on) override {
        *state_ = !on ? LoginItemState::off : approval_needed_ ? LoginItemState::needs_approval : LoginItemState::on;
        return {};
    }
    Status follow_move() override { return {}; }
    void open_approval_settings() override {
        // Only tests that count the openings pass a counter; for the others it is null.
        if (settings_opened_ != nullptr) ++*settings_opened_;
    }

private:
    LoginItemState* state_;
    bool approval_needed_;
    int* settings_opened_;
};

// Stands for the stored mark that the automatic switch-on has already been done. The functions
// from marks capture this, so a Marked must stay in place for as long as a policy uses it.
struct Marked {
    bool offered = false;
    int reads = 0;
    LoginPolicy::Marks marks() {
        // The comma expression first counts the read and then returns offered, which lets a test
        // see how often the mark was looked up.
        return {.offered = [this] { return ++reads, offered; }, .offer = [this] { offered = true; }};
    }
};

TEST(LoginPolicy, TheFirstSignInSwitchesOpeningAtLoginOnOnceAndNeverOverrulesTheUser) {
    LoginItemState state = LoginItemState::off;
    Marked mark;
    {
        // The inner scope is one run of the launcher. The policy ends with it, while state and
        // mark carry over to the next one.
        LoginPolicy policy(std::make_unique<FakeLoginItem>(&state), false, mark.marks());
        EXPECT_FALSE(policy.engine_status(false));
        EXPECT_EQ(state, LoginItemState::off) << "signed out: the engine has nothing to do at login";
        // The sign-in changes the record, but the return value is false because it answers another
        // question: whether the window should now be shown.
        EXPECT_FALSE(policy.engine_status(true));
        EXPECT_EQ(state, LoginItemState::on);
        EXPECT_TRUE(mark.offered);
        policy.toggle();  // the user switches it off from the tray
        EXPECT_FALSE(policy.on());
        // Further signed-in statuses must not undo the user's choice. Without the mark, each of
        // them would look like a first sign-in to a record that is off.
        for (int i = 0; i < 5; ++i) policy.engine_status(true);
        EXPECT_EQ(state, LoginItemState::off);
        EXPECT_EQ(mark.reads, 1) << "the mark is read once a run, not at every status";
    }
    // The next start: signed in again, still off.
    LoginPolicy next(std::make_unique<FakeLoginItem>(&state), false, mark.marks());
    // A new policy remembers nothing of the last run, so only the stored mark keeps this sign-in
    // from switching the record on again.
    next.engine_status(true);
    EXPECT_EQ(state, LoginItemState::off);
    next.toggle();
    EXPECT_TRUE(next.on());
}

TEST(LoginPolicy, ARecordHeldBackForApprovalShowsOnAndOpensWhereTheUserAllowsIt) {
    LoginItemState state = LoginItemState::off;
    int opened = 0;
    Marked mark;
    LoginPolicy policy(std::make_unique<FakeLoginItem>(&state, true, &opened), false, mark.marks());
    // From off, the first toggle leads to needs_approval, which counts as on, and opens the
    // settings once. The second toggle therefore switches off, and there is nothing to approve, so
    // opened stays at 1.
    policy.toggle();
    EXPECT_EQ(state, LoginItemState::needs_approval);
    EXPECT_TRUE(policy.on());
    EXPECT_EQ(opened, 1);
    policy.toggle();
    EXPECT_EQ(state, LoginItemState::off);
    EXPECT_EQ(opened, 1);
}

// After a start at login the window stays hidden unless there is no tray to reach the launcher by
// or the user is signed out. An ordinary start gets false from both calls, whatever the tray and
// the sign-in say.
TEST(LoginPolicy, AStartAtLoginShowsTheWindowOnlyWhenTheUserMustAct) {
    struct Case {
        const char* what;
        bool at_login;
        bool tray_shown;
        bool first_signed_in;
        bool shown_by_tray;    // tray_known's answer
        bool shown_by_status;  // the first status's answer
    };
    const std::array<Case, 5> cases{{
        {"at login, signed in, with a tray", true, true, true, false, false},
        {"at login, signed out", true, true, false, false, true},
        {"at login, no tray host", true, false, true, true, false},
        {"at login, no tray host and signed out: shown once", true, false, false, true, false},
        {"an ordinary start, signed out, no tray", false, false, false, false, false},
    }};
    for (const auto& c : cases) {
        LoginItemState state = LoginItemState::on;
        // The mark is already set, so the signed-in cases do not set off the automatic switch-on
        // as well.
        Marked mark{.offered = true};
        LoginPolicy policy(std::make_unique<FakeLoginItem>(&state), c.at_login, mark.marks());
        // The tray's answer comes first here. In the case with neither tray nor sign-in it already
        // shows the window, so the status after it answers false and the window is not shown
        // twice.
        EXPECT_EQ(policy.tray_known(c.tray_shown), c.shown_by_tray) << c.what;
        EXPECT_EQ(policy.engine_status(c.first_signed_in), c.shown_by_status) << c.what;
        EXPECT_FALSE(policy.engine_status(false)) << c.what << ": only the first status decides";
    }
}

TEST(LoginPolicy, WithoutAPlaceForARecordTheSwitchShowsOffAndDoesNothing) {
    Marked mark;
    // A null item means that there is nowhere to keep a record. Each call must cope with that.
    LoginPolicy policy(nullptr, false, mark.marks());
    EXPECT_FALSE(policy.on());
    policy.toggle();
    EXPECT_FALSE(policy.on());
    policy.engine_status(true);
    // The mark stays unset because nothing was switched on. Setting it would use up the one
    // automatic switch-on without any effect.
    EXPECT_FALSE(mark.offered);
}

// The argument must match in full: neither the form with "=1" nor the bare word "login" counts,
// and a start without arguments is an ordinary one.
TEST(LoginStart, IsToldByTheEntrysOwnArgumentOnly) {
    const char* plain[] = {"tarnik-launcher"};
    const char* login[] = {"tarnik-launcher", "--tarnik-login-start"};
    const char* other[] = {"tarnik-launcher", "--tarnik-login-start=1", "login"};
    EXPECT_FALSE(started_at_login(1, plain));
    EXPECT_TRUE(started_at_login(2, login));
    EXPECT_FALSE(started_at_login(3, other));
}

}  // namespace
}  // namespace tarnik
