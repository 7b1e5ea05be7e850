"""The launcher used as a person uses it: signing in through the browser, choosing a workspace and
a data root folder, the modal of a refused sign-in, and the window coming back from the tray.

Clicks and keys go through the X server; the page is read as a screen reader reads it; the
engine's side is seen in the lines it receives (spy engine) or in the state it keeps (reference
engine); the browser is headless Chromium started by the desktop's opener.
"""

import re
import time

from conftest import (START_DEADLINE, is_shown_and_focused, is_viewable, run_x, stays, wait_for, window_title,
                      windows_of, wm_state)
from flows import BRAND_BLUE, EMAIL, FOLDER_PICKER_TITLE, NAME, SIGNED_IN, TEXTS, WHITE, children_running
from flows import flow  # noqa: F401  (the fixture)

KO, JA = TEXTS["ko"], TEXTS["ja"]
KO_ENGINE_STOPPED = "엔진이 멈췄습니다. 런처를 다시 시작해 주세요."
HANGUL = re.compile(r"[\u1100-\u11ff\u3130-\u318f\uac00-\ud7af]")


def close_window(flow, wid):
    run_x(flow.sandbox, ["wmctrl", "-i", "-c", hex(wid)])


def is_hidden(flow, wid):
    return not is_viewable(flow.sandbox, wid) and wm_state(flow.sandbox, wid) == "Withdrawn"


def near(colour, reference, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, reference))


# ---------------------------------------------------------------------------------------------


def test_signing_in_travels_through_the_browser_and_ends_on_the_status_the_engine_reports(flow):
    root = flow.sandbox.home / "TARNIK"
    root.mkdir()
    # An earlier run chose the data root; nobody is signed in.
    flow.save_engine_state(root=str(root))
    flow.start_services(update_dir=flow.current_version_site(), auto_account=EMAIL, browser_language="ja")
    flow.desktop.install_bundle(engine="real")
    launcher = flow.launch()
    wid = launcher.wait_window()

    screen = flow.wait_view(launcher, "login", START_DEADLINE)
    assert window_title(flow.sandbox, wid) == KO["launcherTitle"]
    assert screen.texts() == ["TARNIK", KO["launcherTitle"], KO["continueApple"], KO["continueGoogle"],
                              "계속하면 이용약관 및 개인정보처리방침에 동의합니다."]
    flow.shot("sign-in", wid)

    flow.click(screen.buttons()[KO["continueGoogle"]], wid)

    # The browser went to the authorisation page, which sent it on to the launcher's loopback
    # listener; the page it ended on is in the browser's own language.
    html, picture = flow.browser.wait_page()
    opened = flow.browser.opened()
    assert len(opened) == 1
    port = re.search(r"redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2F&", opened[0])
    assert opened[0].startswith(flow.stand_ins.settings["TARNIK_GOOGLE_AUTH_ENDPOINT"] + "?") and port, opened[0]
    assert '<html lang="ja">' in html
    assert "<title>ログイン完了 · TARNIK</title>" in html
    assert "<h1>ログイン完了</h1>" in html and "<p>このウィンドウを閉じて TARNIK に戻ってください。</p>" in html
    flow.shot("browser-signed-in", source=picture)

    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"],
                              "the status view, checked for updates")
    assert screen.texts() == ["TARNIK", KO["launcherTitle"], f"{KO['dbRootLabel']} {root}", KO["latestVersion"],
                              KO["workspacePlaceholder"], EMAIL, KO["logout"], f"v{flow.stand_ins.version}"]
    assert window_title(flow.sandbox, wid) == KO["launcherTitle"]
    flow.shot("status", wid)

    # The code went to the back end once; the engine holds the session it issued.
    requests = [r for r in flow.devstack.requests() if r[0] == "auth"]
    assert requests == [("auth", "GET", "/o/oauth2/v2/auth", 302), ("auth", "POST", "/api/auth/google/desktop", 200)]
    state = flow.engine_state()
    assert (state["session"]["email"], state["session"]["name"]) == (EMAIL, NAME)
    assert state["session"]["jwt"].count(".") == 2, "the engine got the back end's token"
    assert state["root"] == str(root) and state["workspace"] is None


# The reference engine reports its state within milliseconds of its start, long before the page
# has loaded and subscribed to engine events: that first report must still reach the page.
def test_an_engine_signed_in_at_launch_shows_the_status_view_without_a_sign_in_step(flow):
    flow.save_engine_state(session={"jwt": "token-1", "email": EMAIL, "name": NAME},
                           workspace={"id": "ws-seoul", "name": "서울 스튜디오", "locale": "ko"})
    flow.start_services(update_dir=flow.current_version_site())
    flow.desktop.install_bundle(engine="real")
    launcher = flow.launch()
    launcher.wait_window()
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"],
                              "the status view of the signed-in engine", START_DEADLINE)
    assert screen.texts() == ["TARNIK", KO["launcherTitle"], f"{KO['dbRootLabel']} —", KO["latestVersion"],
                              "서울 스튜디오", EMAIL, KO["logout"], f"v{flow.stand_ins.version}"]


def sign_in_through_the_browser(flow, launcher, wid):
    screen = flow.wait_view(launcher, "login", START_DEADLINE)
    flow.click(screen.buttons()[KO["continueGoogle"]], wid)
    return flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the status view after signing in")


def test_a_workspace_with_another_locale_switches_the_title_and_every_text_and_the_tray_brings_the_same_page_back(
        flow):
    root = flow.sandbox.home / "data"
    root.mkdir()
    flow.save_engine_state(root=str(root))
    flow.start_services(update_dir=flow.current_version_site(), auto_account=EMAIL)
    flow.desktop.install_bundle(engine="real")
    launcher = flow.launch()
    wid = launcher.wait_window()
    screen = sign_in_through_the_browser(flow, launcher, wid)
    engine = children_running(launcher.pid, "halvorin-desk")
    assert len(engine) == 1

    flow.click(screen.find("combo box"), wid)
    screen = flow.wait_screen(launcher, lambda s: len(s.find_all("list item")) == 4, "the engine's workspace list")
    assert [n.label for n in screen.find_all("list item")] == ["서울 스튜디오", "London Office", "大阪ラボ", "台北工作室"]
    flow.shot("workspace-menu", wid)

    flow.click(screen.find("list item", "大阪ラボ"), wid)
    wait_for(lambda: window_title(flow.sandbox, wid) == JA["launcherTitle"], "the window title in Japanese")
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == JA["latestVersion"],
                              "the status view in Japanese")
    texts = screen.texts()
    assert texts == ["TARNIK", JA["launcherTitle"], f"{JA['dbRootLabel']} {root}", JA["latestVersion"], "大阪ラボ",
                     EMAIL, JA["logout"], f"v{flow.stand_ins.version}"]
    assert not [t for t in texts if HANGUL.search(t)], "a Korean text stayed"
    assert not screen.find_all("list item"), "the menu closed on the choice"
    assert flow.engine_state()["workspace"] == {"id": "ws-osaka", "name": "大阪ラボ", "locale": "ja"}
    flow.shot("status-ja", wid)

    # Closing the window keeps everything running; the tray brings the same page back.
    close_window(flow, wid)
    wait_for(lambda: is_hidden(flow, wid), "the window to be hidden")
    stays(lambda: launcher.running() and children_running(launcher.pid, "halvorin-desk") == engine,
          "the launcher or its engine ended with the window", duration=2)
    assert flow.desktop.tray_icons(), "the tray icon stays"
    flow.desktop.click_tray(button=1, repeat=2)
    wait_for(lambda: is_shown_and_focused(flow.sandbox, wid), "the window to be back")
    assert windows_of(flow.sandbox, launcher.pid) == [wid]
    assert flow.screen(launcher).texts() == texts
    assert window_title(flow.sandbox, wid) == JA["launcherTitle"]
    assert children_running(launcher.pid, "halvorin-desk") == engine, "the same engine runs on"


# ---------------------------------------------------------------------------------------------
# the data root folder, with the spy engine that shows every line it receives


def start_signed_in_with_spy(flow):
    launcher, wid = flow.start_signed_in()
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the update check")
    return launcher, wid, screen


def test_a_bundle_without_its_engine_says_once_that_the_app_must_be_reinstalled_and_starts_nothing(flow):
    flow.desktop.install_bundle(engine="missing")
    launcher = flow.launch()
    launcher.wait_window()
    missing = "엔진이 없습니다. 앱이 손상되었으니 TARNIK을 다시 설치해 주세요."
    screen = flow.wait_screen(launcher, lambda s: missing in s.texts(), "the note that the engine is missing")
    assert screen.texts().count(missing) == 1
    assert KO_ENGINE_STOPPED not in screen.texts(), "a restart of the launcher cannot help"
    # Restarts would come after one second, then two: none is tried, as the log shows.
    time.sleep(4)
    assert launcher.running()
    assert flow.screen(launcher).texts().count(missing) == 1
    log = "".join(p.read_text(errors="replace")
                  for p in (flow.sandbox.home / ".local" / "state" / "tarnik").glob("tarnik.log*"))
    assert log.count("엔진 기동 실패") == 1, log


def picker_window(flow, launcher):
    return next((w for w in windows_of(flow.sandbox, launcher.pid)
                 if window_title(flow.sandbox, w) == FOLDER_PICKER_TITLE), None)


def open_picker(flow, launcher, wid, screen):
    flow.click(screen.data_root_button(), wid)
    dialog = wait_for(lambda: picker_window(flow, launcher), "the folder picker")
    wait_for(lambda: flow.screen(launcher).window(FOLDER_PICKER_TITLE), "the folder picker to be on screen")
    return dialog


def test_a_folder_chosen_in_the_picker_reaches_the_engine_as_setroot_and_shows_when_the_engine_reports_it(flow):
    launcher, wid, screen = start_signed_in_with_spy(flow)
    chosen = flow.sandbox.home / "TARNIK 자료"
    chosen.mkdir()
    dialog = open_picker(flow, launcher, wid, screen)

    # As a person types a path: from the home folder, ctrl+L, the path, Enter.
    home = flow.screen(launcher).window(FOLDER_PICKER_TITLE).find("label", "Home")
    flow.click(home)
    flow.keys("ctrl+l")
    flow.type_text(str(chosen))
    flow.shot("folder-picker", dialog)

    def sent():
        if picker_window(flow, launcher) is not None:
            flow.keys("Return")  # the first Enter may only take the completion the entry offers
        return flow.desktop.spy.stdin_lines()

    lines = wait_for(sent, "the chosen folder to reach the engine", interval=1.0)
    assert lines == ['{"cmd":"setRoot","path":"' + str(chosen) + '"}']
    assert picker_window(flow, launcher) is None

    # The page shows the folder once the engine reports it.
    flow.desktop.spy.send_json(dict(SIGNED_IN, root=str(chosen)))
    flow.wait_screen(launcher, lambda s: s.data_root_button().label == f"{KO['dbRootLabel']} {chosen}",
                     "the new data root on the page")
    stays(lambda: len(flow.desktop.spy.stdin_lines()) == 1, "more lines reached the engine", duration=1.5)


def test_cancelling_the_folder_picker_sends_the_engine_nothing_and_gives_the_button_back(flow):
    launcher, wid, screen = start_signed_in_with_spy(flow)
    open_picker(flow, launcher, wid, screen)
    assert not flow.screen(launcher).data_root_button().enabled, "the button waits for the picker"

    def cancelled():
        if picker_window(flow, launcher) is not None:
            flow.keys("Escape")
        return picker_window(flow, launcher) is None

    wait_for(cancelled, "the picker to close", interval=1.0)
    flow.wait_screen(launcher, lambda s: s.data_root_button().enabled, "the data-root button to be enabled again")
    stays(lambda: flow.desktop.spy.stdin_bytes() == b"", "a cancelled picker wrote to the engine", duration=2)
    assert flow.screen(launcher).data_root_button().label == f"{KO['dbRootLabel']} —"


# ---------------------------------------------------------------------------------------------
# another PC holds the launcher


def card_is_shown(flow, wid):
    # Left of the middle of the window, inside the modal's white card and clear of its text; the
    # status view has only the blue background there.
    return near(flow.pixel(wid, 64, 320), WHITE)


def test_a_rejected_status_shows_the_modal_whose_retry_sends_retry_and_the_next_plain_status_removes_it(flow):
    launcher, wid, screen = start_signed_in_with_spy(flow)
    assert near(flow.pixel(wid, 64, 320), BRAND_BLUE)
    reason = "다른 PC(SEOUL-DESK-07)에서 이 계정으로 실행 중입니다."
    flow.desktop.spy.send_json(dict(SIGNED_IN, rejected=True, rejectReason=reason))

    screen = flow.wait_screen(launcher, lambda s: s.modal() is not None, "the modal")
    modal = screen.modal()
    assert modal.name == KO["rejectTitle"]
    assert screen.texts(modal) == [KO["rejectTitle"], reason, KO["retry"]]
    wait_for(lambda: card_is_shown(flow, wid), "the modal's white card on screen")
    flow.shot("reject-modal", wid)

    flow.click(screen.find("push button", KO["retry"]), wid)
    wait_for(lambda: flow.desktop.spy.stdin_lines() == ['{"cmd":"retry"}'], "the retry line")
    # The button comes back for another try; only a status removes the modal.
    flow.wait_screen(launcher, lambda s: s.find("push button", KO["retry"]) is not None and
                     s.find("push button", KO["retry"]).enabled, "the retry button to come back")
    assert flow.screen(launcher).modal() is not None, "only a status removes the modal"

    flow.desktop.spy.send_json(SIGNED_IN)
    flow.wait_screen(launcher, lambda s: s.modal() is None and s.view() == "status", "the modal to go")
    wait_for(lambda: near(flow.pixel(wid, 64, 320), BRAND_BLUE), "the card to leave the screen")
    assert flow.desktop.spy.stdin_lines() == ['{"cmd":"retry"}']
