"""The page drives the engine through the launcher's commands: a person's key presses in the real
window end up as command lines on the engine's standard input."""

import hashlib
import time

from conftest import DEADLINE, is_viewable, stays, wait_for, window_pixels, window_title, xdotool

SIGNED_IN = {"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
             "orgId": "ws-london", "orgName": "London Office", "orgLocale": "en", "root": "/tmp"}
WORKSPACES = {"evt": "orgSelect", "orgs": [{"id": "ws-seoul", "name": "서울 스튜디오", "locale": "ko"},
                                           {"id": "ws-osaka", "name": "大阪ラボ", "locale": "ja"}]}


def page_picture(desktop, wid):
    return hashlib.sha256(window_pixels(desktop.sandbox, wid)[2]).digest()


def wait_page_changes(desktop, wid, before, what):
    wait_for(lambda: page_picture(desktop, wid) != before, what, interval=0.3)


def signed_in_page(desktop):
    """A launcher whose page shows the status view of a signed-in engine."""
    launcher = desktop.launch()
    wid = launcher.wait_window()
    desktop.spy.wait_started()
    # The page subscribes to engine events only once it has loaded, so the status is repeated
    # until the page shows that it has taken it.
    deadline = time.monotonic() + DEADLINE
    while window_title(desktop.sandbox, wid) != "TARNIK Launcher":
        assert time.monotonic() < deadline, "the page never took the signed-in status"
        desktop.spy.send_json(SIGNED_IN)
        time.sleep(1.0)
    return launcher, wid


def keys(desktop, *names):
    xdotool(desktop.sandbox, "key", "--delay", 150, *names)


def test_the_workspace_menu_asks_the_engine_for_its_list_and_sends_the_chosen_workspace(desktop):
    launcher, wid = signed_in_page(desktop)
    assert desktop.spy.stdin_bytes() == b""
    keys(desktop, "shift+Tab", "shift+Tab", "Return")  # from the end of the page: log out, then the workspace button
    wait_for(lambda: desktop.spy.stdin_bytes() == b'{"cmd":"listOrgs"}\n', "the listOrgs line")

    before = page_picture(desktop, wid)
    desktop.spy.send_json(WORKSPACES)
    wait_page_changes(desktop, wid, before, "the workspace menu to open")
    keys(desktop, "Tab", "Tab", "Return")  # the second workspace
    expected = '{"cmd":"listOrgs"}\n{"cmd":"selectOrg","orgId":"ws-osaka","orgLocale":"ja","orgName":"大阪ラボ"}\n'
    wait_for(lambda: desktop.spy.stdin_bytes().decode() == expected, "the selectOrg line")


def test_the_log_out_link_sends_logout(desktop):
    launcher, wid = signed_in_page(desktop)
    keys(desktop, "shift+Tab", "Return")
    wait_for(lambda: desktop.spy.stdin_bytes() == b'{"cmd":"logout"}\n', "the logout line")


def test_the_data_root_button_opens_the_folder_picker_and_a_cancel_writes_nothing(desktop):
    launcher, wid = signed_in_page(desktop)
    keys(desktop, "Tab", "Return")  # the first control of the status view
    dialogs = wait_for(lambda: [w for w in launcher.windows() if w != wid and is_viewable(desktop.sandbox, w)],
                       "the folder picker")
    assert [window_title(desktop.sandbox, w) for w in dialogs] == ["작업 폴더(TARNIK 루트) 선택"]

    # The launcher keeps serving the page while the picker waits for the user.
    desktop.spy.send_json({**SIGNED_IN, "orgLocale": "ko"})
    wait_for(lambda: window_title(desktop.sandbox, wid) == "TARNIK 런처", "the page to take a status meanwhile")

    keys(desktop, "Escape")
    wait_for(lambda: not [w for w in launcher.windows() if w != wid and is_viewable(desktop.sandbox, w)],
             "the folder picker to close")
    stays(lambda: desktop.spy.stdin_bytes() == b"", "a cancelled picker wrote to the engine", duration=2)
    assert launcher.running()
