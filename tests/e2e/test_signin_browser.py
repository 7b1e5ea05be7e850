"""Signing in where the browser does not simply come back with a code: the user declines at the
Google page, the browser asks the launcher's port for something else first, no browser can be
opened, or the user gives up and cancels. The desktop's browser is the project's stand-in browser,
as `make run` has it on a virtual display; the Google page and the back end are the devstack's.
"""

import json

from conftest import START_DEADLINE, stays
from flows import TEXTS, StandInBrowser
from flows import flow  # noqa: F401  (the fixture)

KO = TEXTS["ko"]
SIGNING_IN = "브라우저에서 로그인 중…"
CANCEL = "로그인 취소"
FAILED = "Google 로그인 실패: "
FIRST_ACCOUNT = "haneul.kim@example.com"


def start(flow):
    flow.start_services(update_dir=flow.current_version_site(), browser=StandInBrowser)
    flow.desktop.install_bundle(engine="spy")
    launcher = flow.launch()
    wid = launcher.wait_window()
    flow.desktop.spy.wait_started()
    flow.wait_view(launcher, "login", START_DEADLINE)
    return launcher, wid


def press_google(flow, launcher, wid):
    screen = flow.wait_screen(launcher, lambda s: KO["continueGoogle"] in s.buttons() and
                              s.buttons()[KO["continueGoogle"]].enabled, "an enabled Google button")
    flow.click(screen.buttons()[KO["continueGoogle"]], wid)


def google_back_with_message(flow, launcher, message):
    """The Google button ready again, the cancel link gone, and the failure under the button."""
    def ready(s):
        buttons = s.buttons()
        google = buttons.get(KO["continueGoogle"])
        return google is not None and google.enabled and CANCEL not in buttons and message in s.texts()
    return flow.wait_screen(launcher, ready, f"the Google button back, with {message!r}")


def exchanges(flow):
    return [r for r in flow.devstack.requests() if r[:3] == ("auth", "POST", "/api/auth/google/desktop")]


def signs_in(flow, launcher, wid, pages_before):
    """Presses the Google button with the browser choosing the first account, and sees it through."""
    flow.browser.act()
    press_google(flow, launcher, wid)
    html, _ = flow.browser.wait_pages(pages_before + 1)[-1]
    assert "<title>Signed in · TARNIK</title>" in html
    flow.wait_view(launcher, "status")
    sessions = [json.loads(line) for line in flow.desktop.spy.stdin_lines() if '"session"' in line]
    assert [s["email"] for s in sessions] == [FIRST_ACCOUNT]


def test_declining_at_google_shows_the_not_completed_page_and_gives_the_button_back(flow):
    launcher, wid = start(flow)
    flow.browser.act("--deny")
    press_google(flow, launcher, wid)

    # The browser is told the truth, in its own language.
    html, _ = flow.browser.wait_pages(1)[-1]
    assert '<html lang="en">' in html
    assert "<h1>Sign-in not completed</h1>" in html
    assert "Signed in" not in html

    # The launcher fails at once with the provider's error code, and asked the back end nothing.
    google_back_with_message(flow, launcher, FAILED + "로그인이 완료되지 않았습니다: access_denied")
    assert exchanges(flow) == []
    assert not [line for line in flow.desktop.spy.stdin_lines() if '"session"' in line]

    # The button works again: this time the user picks an account.
    signs_in(flow, launcher, wid, pages_before=1)


def test_a_request_for_another_path_first_does_not_end_the_sign_in(flow):
    launcher, wid = start(flow)
    flow.browser.act("--icon-first")
    press_google(flow, launcher, wid)
    html, icon_status = flow.browser.wait_pages(1)[-1]
    assert icon_status == 404
    assert "<title>Signed in · TARNIK</title>" in html
    flow.wait_view(launcher, "status")
    assert len(exchanges(flow)) == 1


def test_an_opener_that_finds_no_browser_gives_the_button_back_at_once(flow):
    launcher, wid = start(flow)
    flow.browser.act("--unavailable")
    press_google(flow, launcher, wid)
    google_back_with_message(flow, launcher, FAILED + "브라우저를 열지 못했습니다: xdg-open 종료 코드 3")
    assert len(flow.browser.opened()) == 1
    assert not flow.port_open(flow.browser.redirect_port())
    assert [r for r in flow.devstack.requests() if r[0] == "auth"] == []


def test_cancel_while_the_browser_is_out_frees_the_port_and_the_button(flow):
    launcher, wid = start(flow)
    flow.browser.act("--stay")  # the user leaves the Google page open and comes back to the launcher
    press_google(flow, launcher, wid)
    screen = flow.wait_screen(launcher, lambda s: CANCEL in s.buttons() and SIGNING_IN in s.buttons(),
                              "the pending button with its cancel link")
    assert not screen.buttons()[SIGNING_IN].enabled
    port = flow.browser.redirect_port()
    assert flow.port_open(port)
    stays(lambda: CANCEL in flow.screen(launcher).buttons(), "the attempt ended by itself", duration=1.0)

    flow.click(screen.buttons()[CANCEL], wid)
    google_back_with_message(flow, launcher, FAILED + "로그인을 취소했습니다.")
    assert not flow.port_open(port)
    assert exchanges(flow) == []

    signs_in(flow, launcher, wid, pages_before=0)
