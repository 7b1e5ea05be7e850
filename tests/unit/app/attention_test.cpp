/*
 * Feeds an AttentionHub with engine events and command results, and checks the tray states and
 * notices that come out. Input enters through the port that engine_port returns and through
 * command_called and command_answered. The hub hands its work to a queue that the test holds, so
 * tests drain that queue with run_ui before they look at the results. Tray states and notices then
 * stand in two vectors, in the order the hub sent them. The hub reads window_shown through a
 * callback, so a test sets it ahead of the step it is meant to affect.
 */
#include "app/attention.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "fakes.hpp"

namespace tarnik {
namespace {

// The hub as the launcher wires it, with the UI thread's queue run by hand and a window whose
// state the test sets.
struct Wired {
    // The callbacks capture this, so a Wired must stay where it was built: after a copy or a move
    // the hub would still write to the old object.
    Wired() {
        hub = AttentionHub::create({
            .on_ui = [this](std::function<void()> task) { queue.push_back(std::move(task)); },
            .window_shown = [this] { return window_shown; },
            .show_tray = [this](const TrayStatus& status) { trays.push_back(status); },
            .notify = [this](const Notice& notice) { notices.push_back(notice); },
        });
    }
    // Each task leaves the queue before it runs. A task may queue another one, and that push_back
    // could move the vector's elements while one of them is still executing. The loop goes on
    // until tasks queued along the way have run too.
    void run_ui() {
        while (!queue.empty()) {
            auto task = std::move(queue.front());
            queue.erase(queue.begin());
            task();
        }
    }
    // What the engine's reader does with a status line, then the UI thread's turn.
    void status(const std::string& json) {
        hub->engine_port(page).emit_json_text("engine-status", json);
        run_ui();
    }
    void signed_in(bool in, const std::string& locale = "ko") {
        // The status is pasted together as text: signed_in(false, "ja") sends
        // {"evt":"status","loggedIn":false,"orgLocale":"ja"}. The locale is not escaped, so it
        // must hold no quotation mark or backslash.
        status(R"({"evt":"status","loggedIn":)" + std::string(in ? "true" : "false") + R"(,"orgLocale":")" + locale +
               R"("})");
    }
    void engine_gave_up() {
        hub->engine_port(page).emit(kEngineStoppedEvent, Json::object());
        run_ui();
    }
    // Plays a whole update check. The answer is either a success holding a version, bare or inside
    // an object, or a failure.
    void checked(Result<Json> answer) {
        hub->command_called("check_update", Json::object());
        hub->command_answered("check_update", answer);
        run_ui();
    }
    // Begin and end are both reported before the UI thread gets its turn. The tray must still pass
    // through the installing state, which the count of three in a test below relies on.
    void install(Result<Json> answer) {
        install_begins();
        hub->command_answered("install_update", answer);
        run_ui();
    }
    // Leaves the queue undrained, so the caller can change the window or report the answer first.
    // Call run_ui to see the tray while the install is under way.
    void install_begins() { hub->command_called("install_update", Json{{"mode", "unattended"}}); }
    // Gives the last state sent, or a default one when nothing has been sent yet. It is a copy, so
    // it stays valid when trays grows.
    TrayStatus tray() const { return trays.empty() ? TrayStatus{} : trays.back(); }

    // Declared ahead of hub and so destroyed after it, because the port from engine_port passes
    // events on to this page.
    testing::FakeShell page;
    std::shared_ptr<AttentionHub> hub;
    std::vector<std::function<void()>> queue;
    bool window_shown = false;
    std::vector<TrayStatus> trays;
    std::vector<Notice> notices;
};

// The two details fill in the user's message: "2.4.0" and "2.3.1" become "Version 2.4.0 could not
// start. Version 2.3.1 was kept." The failure's own Korean text does not appear in it.
Failure rolled_back(const std::string& fresh, const std::string& kept) {
    return Failure(Reason::install_rolled_back, "새 버전 시작 실패 — 이전 버전을 유지합니다.")
        .with_detail("new", fresh)
        .with_detail("kept", kept);
}

// Case, outer spaces and the choice between "-" and "_" make no difference, so " VI-vn " is read
// as vi. Chinese needs the region or script as well: "zh_HK" gives zh_tw, while "zh", "zh-" and
// "zh-Hans" give zh_cn. Whatever is not recognised falls back to Korean, including "e", which is
// no short form of "en", and bytes that are not valid UTF-8.
TEST(AttentionLocale, FollowsThePagesNormalisationOfTheWorkspaceLocale) {
    const struct {
        std::string_view given;
        AttentionLocale expected;
    } cases[] = {
        {"", AttentionLocale::ko},         {"en", AttentionLocale::en},         {"en_US", AttentionLocale::en},
        {" VI-vn ", AttentionLocale::vi},  {"ja-JP", AttentionLocale::ja},      {"zh-Hant-TW", AttentionLocale::zh_tw},
        {"zh_HK", AttentionLocale::zh_tw}, {"zh-Hans", AttentionLocale::zh_cn}, {"zh", AttentionLocale::zh_cn},
        {"ZH-TW", AttentionLocale::zh_tw}, {"th", AttentionLocale::th},         {"id-ID", AttentionLocale::id},
        {"ms_MY", AttentionLocale::ms},    {"de-DE", AttentionLocale::ko},      {"e", AttentionLocale::ko},
        {"\xff\xfe", AttentionLocale::ko}, {"-", AttentionLocale::ko},          {"zh-", AttentionLocale::zh_cn},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_locale(c.given), c.expected) << "locale \"" << c.given << "\"";
}

TEST(AttentionTray, SaysWhatIsGoingOnInTheWorkspacesLanguageAndStandsOutWhileTheUserMustAct) {
    Wired w;
    // Before anything happened the tray keeps the text it always had.
    EXPECT_EQ(w.hub->tray_status(), (TrayStatus{"TARNIK — 백그라운드 실행 중", "백그라운드 실행 중", false, {}}));

    w.signed_in(true, "en_US");
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — Running in the background", "Running in the background", false, {}}));

    // The answer to the check supplies the version that the installing text names, since
    // install_begins passes none.
    w.checked(Json{{"version", "2.4.0"}, {"notes", {{"en", "Faster sign-in."}}}});
    w.install_begins();
    w.run_ui();
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — Installing version 2.4.0", "Installing version 2.4.0", false, {}}));

    w.hub->command_answered("install_update", fail(rolled_back("2.4.0", "2.3.1")));
    w.run_ui();
    // The result of a rollback stays in the tray after the install has ended, but without the mark
    // that asks the user to act.
    const std::string kept = "Version 2.4.0 could not start. Version 2.3.1 was kept.";
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — " + kept, kept, false, {}}));

    // Being signed out ranks above the rollback text and sets the mark. The new locale applies at
    // once.
    w.signed_in(false, "ja");
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — サインアウトしました — サインインが必要です",
                                    "サインアウトしました — サインインが必要です",
                                    true,
                                    {}}));

    // The engine's end outranks everything else, and nothing after it changes that.
    w.engine_gave_up();
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — エンジンが停止しました", "エンジンが停止しました", true, {}}));
    // The sign-in only changes the language here: the text still tells of the stopped engine and
    // the mark stays set.
    w.signed_in(true, "ko");
    EXPECT_EQ(w.tray(), (TrayStatus{"TARNIK — 엔진이 멈췄습니다", "엔진이 멈췄습니다", true, {}}));
}

TEST(AttentionTray, AnInstallThatNoCheckNamedAndOneThatEndsLeaveTheStatusAsItWas) {
    Wired w;
    w.signed_in(true);
    // Without a version from a check there is nothing to name, so neither the start nor the end of
    // this install changes the tray.
    w.install(Json(nullptr));  // no check offered a version first
    w.checked(Json("3.0.0"));
    w.install(fail(Failure(Reason::download_failed, "다운로드 실패")));
    EXPECT_EQ(w.tray().headline, "백그라운드 실행 중");
    // The tray was told of the install and of its end, and of nothing that did not change it.
    for (std::size_t i = 1; i < w.trays.size(); ++i) EXPECT_NE(w.trays[i], w.trays[i - 1]);
    // The first sign-in gives "running". The unnamed install and the check add nothing, the second
    // install adds "installing 3.0.0", and its failed download brings "running" back.
    EXPECT_EQ(w.trays.size(), 3u) << "running, installing 3.0.0, running";
}

// Only the JSON value true counts as signed in; the text "true" and the number 1 do not. Text that
// does not parse, such as "{", is treated the same way and must not leave the earlier status
// standing.
TEST(AttentionTray, AStatusThatIsNotASignedInObjectCountsAsSignedOutInKorean) {
    for (const std::string payload :
         {R"("text")", R"([1,2])", R"({"loggedIn":"true"})", R"({"loggedIn":1})", "{", "\xff"}) {
        Wired w;
        // Starts out in English, so that the Korean text afterwards shows that the earlier locale
        // was dropped along with the sign-in.
        w.signed_in(true, "en");
        w.status(payload);
        EXPECT_EQ(w.tray().headline, "로그아웃됨 — 로그인이 필요합니다") << payload;
        EXPECT_TRUE(w.tray().needs_attention) << payload;
    }
}

TEST(AttentionNotices, ASignOutIsToldAtEachTurnFromSignedInAndOnlyWhileTheWindowIsHidden) {
    Wired w;
    w.signed_in(false);  // never signed in: nothing was lost
    EXPECT_TRUE(w.notices.empty());
    w.signed_in(true, "en");
    w.signed_in(false, "en");
    // The repeated signed-out status is no new turn, so the count stays at one. The next sign-in
    // makes a later sign-out count again.
    w.signed_in(false, "en");
    ASSERT_EQ(w.notices.size(), 1u);
    EXPECT_EQ(w.notices[0].title, "You have been signed out");
    EXPECT_EQ(w.notices[0].body, "Open the launcher to sign in again.");
    EXPECT_EQ(w.notices[0].open_label, "Open launcher");
    w.signed_in(true, "ko");
    w.signed_in(false, "ko");
    ASSERT_EQ(w.notices.size(), 2u);
    EXPECT_EQ(w.notices[1].title, "로그아웃되었습니다");
    w.window_shown = true;
    w.signed_in(true);
    // A real turn from signed in to signed out, but with the window shown, so the count stays at
    // two.
    w.signed_in(false);
    EXPECT_EQ(w.notices.size(), 2u) << "the page says it while the window is shown";
}

TEST(AttentionNotices, AnEngineThatGaveUpIsToldOnceAndNotWhileTheWindowIsShown) {
    Wired hidden;
    hidden.signed_in(true, "zh-TW");
    hidden.engine_gave_up();
    hidden.engine_gave_up();
    ASSERT_EQ(hidden.notices.size(), 1u);
    EXPECT_EQ(hidden.notices[0].title, "引擎已停止");
    EXPECT_EQ(hidden.notices[0].body, "請重新啟動啟動器。");

    // The stop seen with the window shown uses up the one telling. Hiding the window and sending
    // the event again brings no late notice, though the tray still asks for attention.
    Wired shown;
    shown.window_shown = true;
    shown.engine_gave_up();
    shown.window_shown = false;
    shown.engine_gave_up();
    EXPECT_TRUE(shown.notices.empty());
    EXPECT_TRUE(shown.tray().needs_attention);
}

TEST(AttentionNotices, ARollbackIsToldWhenTheInstallBeganOrEndedUnseen) {
    // The notice is left out only when the window was shown both at the start and at the end;
    // being hidden at either point is enough to tell the user.
    const struct {
        bool shown_at_start, shown_at_end;
        bool told;
    } cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
    for (const auto& c : cases) {
        Wired w;
        w.signed_in(true, "en");
        w.checked(Json("2.4.0"));
        w.window_shown = c.shown_at_start;
        w.install_begins();
        // The queue is drained before window_shown changes, so that work queued at the start sees
        // the window as it was then.
        w.run_ui();
        // The rollback itself shows the window again.
        w.window_shown = c.shown_at_end;
        w.hub->command_answered("install_update", fail(rolled_back("2.4.0", "2.3.1")));
        w.run_ui();
        ASSERT_EQ(w.notices.size(), c.told ? 1u : 0u) << c.shown_at_start << c.shown_at_end;
        if (c.told) {
            EXPECT_EQ(w.notices[0].title, "Update failed");
            EXPECT_EQ(w.notices[0].body, "Version 2.4.0 could not start. Version 2.3.1 was kept.");
        }
    }
}

TEST(AttentionNotices, ARefusalTheUserCanActOnIsToldOncePerVersionAndNoOtherFailureIsTold) {
    Wired w;
    w.signed_in(true, "en");
    w.checked(Json("2.4.0"));
    const Failure not_writable(Reason::place_not_writable, "쓸 수 없음");
    w.install(fail(not_writable));
    // Another reason for the same version adds no notice: what has been told is remembered by
    // version, not by reason.
    w.install(fail(Failure(Reason::place_no_space, "공간 없음")));
    ASSERT_EQ(w.notices.size(), 1u);
    EXPECT_EQ(w.notices[0].title, "Update failed");
    EXPECT_EQ(w.notices[0].body, "TARNIK may not write to its folder. Ask an administrator to update it.");
    w.checked(Json("2.5.0"));
    w.install(fail(not_writable));
    EXPECT_EQ(w.notices.size(), 2u) << "a new version is told again";

    for (Reason reason : {Reason::install_busy, Reason::download_failed, Reason::signature_invalid,
                          Reason::install_no_arm64, Reason::channel_unreachable, Reason::unspecified}) {
        // Each reason gets a version of its own, such as "9.0.0-" followed by the reason's name.
        // Silence then comes from the reason itself and not from the rule of one notice per
        // version.
        w.checked(Json("9.0.0-" + std::string(reason_name(reason))));
        w.install(fail(Failure(reason, "실패")));
    }
    // A rollback without the versions it names says nothing it could not fill in.
    w.install(fail(Failure(Reason::install_rolled_back, "새 버전 시작 실패")));
    EXPECT_EQ(w.notices.size(), 2u);

    // A check refused because of the system's version is told once per version it needs.
    const auto needs = [](const char* macos) {
        return fail(Failure(Reason::channel_needs_macos, "macOS").with_detail("version", macos));
    };
    w.checked(needs("14.0"));
    w.checked(needs("14.0"));
    w.checked(needs("15.0"));
    // Two notices stood before these checks. The first for 14.0 adds one, its repeat adds none and
    // 15.0 adds one, which makes four.
    ASSERT_EQ(w.notices.size(), 4u);
    EXPECT_EQ(w.notices[2].body, "The new version needs macOS 14.0 or later.");
}

TEST(AttentionHub, TheEnginesEventsReachThePageUnchangedAndAFloodOfStatusesIsReadOnce) {
    Wired w;
    ShellPort& port = w.hub->engine_port(w.page);
    for (int i = 0; i < 100; ++i)
        port.emit_json_text("engine-status", R"({"loggedIn":true,"orgLocale":"th","n":)" + std::to_string(i) + "}");
    port.emit_json_text("engine-org-select", R"({"orgs":[]})");
    port.emit("engine-stopped", Json::object());
    // While a turn for statuses is waiting, further statuses queue no other, so a flood cannot
    // make the queue grow with it.
    EXPECT_EQ(w.queue.size(), 2u) << "one turn for the statuses, one for the end";
    w.run_ui();
    // The page gets each event, 100 statuses, one organisation choice and one stop, although the
    // hub reads the statuses in a single turn. The last status carries n = 99 at index 99, so the
    // order is kept.
    ASSERT_EQ(w.page.events.size(), 102u);
    EXPECT_EQ(w.page.events[99].first, "engine-status");
    EXPECT_EQ(w.page.events[99].second["n"], 99);
    EXPECT_EQ(w.page.events[100].first, "engine-org-select");
    EXPECT_EQ(w.page.events[101].first, "engine-stopped");
    ASSERT_EQ(w.notices.size(), 1u);
    // The Thai title shows that the locale from the statuses was already known when the stop was
    // told.
    EXPECT_EQ(w.notices[0].title, "เอนจินหยุดทำงานแล้ว");
}

TEST(AttentionHub, ASignOutInTheSameFloodAsTheSignInIsStillTold) {
    // The engine's reader can hand over a sign-in and the sign-out after it before the UI thread
    // reads either: the turn between them is what the user must hear of.
    Wired w;
    ShellPort& port = w.hub->engine_port(w.page);
    for (const char* in : {"true", "true", "false", "false"})
        port.emit_json_text("engine-status", std::string(R"({"loggedIn":)") + in + R"(,"orgLocale":"en"})");
    EXPECT_EQ(w.queue.size(), 1u);
    w.run_ui();
    // Looking at the newest status alone would miss this. The hub began without a sign-in, and a
    // plain signed-out status then brings no notice, so the turn from the second status to the
    // third has to be remembered until the UI thread runs.
    ASSERT_EQ(w.notices.size(), 1u);
    EXPECT_EQ(w.notices[0].title, "You have been signed out");
}

}  // namespace
}  // namespace tarnik
