"""The tray icon in a real tray host, its menu, and the window's life: close hides, the tray and a
second launch bring it back, the quit item ends the launcher."""

import subprocess

import pytest

from conftest import (active_window, is_shown_and_focused, is_viewable, mapped_popup_menus, net_wm_state, run_x,
                      stays, wait_for, window_pixels, window_title, wm_state, xdotool)

BRAND_BLUE = (0x09, 0x15, 0xFF)
# Below the menu's headline, which says what is going on.
SHOW_ITEM, QUIT_ITEM = 1, 4


def close_window(desktop, wid):
    """Asks the window manager to close the window, as its close button does."""
    run_x(desktop.sandbox, ["wmctrl", "-i", "-c", hex(wid)])


def is_hidden(desktop, wid):
    # Hidden by its program: unmapped and withdrawn, unlike a minimised (iconic) window.
    return not is_viewable(desktop.sandbox, wid) and wm_state(desktop.sandbox, wid) == "Withdrawn"


def is_minimised(desktop, wid):
    return not is_viewable(desktop.sandbox, wid) and wm_state(desktop.sandbox, wid) == "Iconic"


def start_and_hide(desktop):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    desktop.wait_tray_icon()
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden")
    return launcher, wid


def test_the_tray_icon_appears_in_the_tray_host_showing_the_application_mark(tray_desktop):
    launcher = tray_desktop.launch()
    launcher.wait_window()
    icon, _, _, w, h = tray_desktop.wait_tray_icon()
    assert len(tray_desktop.tray_icons()) == 1
    width, height, rgb = window_pixels(tray_desktop.sandbox, icon)
    pixels = {tuple(rgb[i:i + 3]) for i in range(0, len(rgb), 3)}
    # Drawn in full colour: the brand blue of the mark is there, not a monochrome template.
    assert any(all(abs(p[k] - BRAND_BLUE[k]) <= 24 for k in range(3)) for p in pixels), \
        f"no brand blue in the {width}x{height} tray icon"


@pytest.mark.parametrize("how", ["double click", "show item"])
def test_a_hidden_window_is_shown_and_focused_from_the_tray(tray_desktop, how):
    launcher, wid = start_and_hide(tray_desktop)
    if how == "double click":
        tray_desktop.click_tray(button=1, repeat=2)
    else:
        tray_desktop.choose_tray_item(SHOW_ITEM)
    wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "the window to be shown and focused")
    assert launcher.windows() == [wid], "the same window comes back; no new one is made"


def test_a_double_click_with_another_button_also_shows_the_window(tray_desktop):
    launcher, wid = start_and_hide(tray_desktop)
    tray_desktop.click_tray(button=2, repeat=2)
    wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "the window to be shown and focused")


def test_a_double_click_on_a_shown_window_that_lost_the_focus_gives_it_the_focus_back(tray_desktop):
    launcher = tray_desktop.launch()
    wid = launcher.wait_window()
    # Another program's window takes the focus; ours stays on screen behind it.
    other = subprocess.Popen(["xmessage", "-name", "other-program", "-title", "other-program", "other program"],
                             env=tray_desktop.sandbox.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: active_window(tray_desktop.sandbox) not in (None, wid), "another window to take the focus")
        assert is_viewable(tray_desktop.sandbox, wid) and not is_shown_and_focused(tray_desktop.sandbox, wid)
        tray_desktop.click_tray(button=1, repeat=2)
        wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "the window to be shown and focused")
        assert launcher.windows() == [wid]
    finally:
        other.kill()
        other.wait()


def test_a_single_click_neither_shows_the_window_nor_opens_the_menu(tray_desktop):
    launcher, wid = start_and_hide(tray_desktop)
    tray_desktop.click_tray(button=1)
    # Longer than any double-click interval, so a late second click cannot be what is tested.
    stays(lambda: is_hidden(tray_desktop, wid) and not mapped_popup_menus(tray_desktop.sandbox),
          "a single click showed the window or opened the menu", duration=2.5)
    assert launcher.running()


@pytest.mark.parametrize("engine", ["spy", "missing"])
def test_the_quit_item_sends_one_quit_line_and_ends_the_launcher_with_status_0(tray_desktop, engine):
    tray_desktop.install_bundle(engine=engine)
    launcher = tray_desktop.launch()
    launcher.wait_window()
    if engine == "spy":
        pid = tray_desktop.spy.wait_started()["pid"]
    tray_desktop.choose_tray_item(QUIT_ITEM)
    assert launcher.wait_exit() == 0
    if engine == "spy":
        assert tray_desktop.spy.stdin_bytes(pid) == b'{"cmd":"quit"}\n'
    wait_for(lambda: not tray_desktop.tray_icons(), "the tray icon to go")


def test_the_quit_item_ends_the_launcher_while_its_window_is_hidden(tray_desktop):
    launcher, wid = start_and_hide(tray_desktop)
    tray_desktop.choose_tray_item(QUIT_ITEM)
    assert launcher.wait_exit() == 0


def test_a_close_request_hides_the_window_and_keeps_the_launcher_and_engine_running(tray_desktop):
    launcher = tray_desktop.launch()
    wid = launcher.wait_window()
    engine = tray_desktop.spy.wait_started()["pid"]
    close_window(tray_desktop, wid)
    wait_for(lambda: is_hidden(tray_desktop, wid), "the window to be hidden")
    stays(lambda: launcher.running() and tray_desktop.spy.alive(engine) and not tray_desktop.spy.saw_eof(engine),
          "the launcher or its engine ended after the window was closed", duration=3)
    assert tray_desktop.spy.stdin_bytes(engine) == b"", "closing the window tells the engine nothing"
    assert tray_desktop.tray_icons(), "the tray icon stays"


def test_the_page_of_a_hidden_window_keeps_receiving_engine_events(tray_desktop):
    launcher, wid = start_and_hide(tray_desktop)
    tray_desktop.spy.wait_started()
    tray_desktop.spy.send_json({"evt": "status", "loggedIn": True, "email": "mina@example.com", "name": "Mina",
                                "orgId": "ws-london", "orgName": "London Office", "orgLocale": "en", "root": "/tmp",
                                "rejected": False})
    # The page re-titles its window in the workspace's language, hidden or not.
    wait_for(lambda: window_title(tray_desktop.sandbox, wid) == "TARNIK Launcher", "the hidden page to take the status")
    assert is_hidden(tray_desktop, wid)
    tray_desktop.click_tray(button=1, repeat=2)
    wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "the window to be shown and focused")
    assert window_title(tray_desktop.sandbox, wid) == "TARNIK Launcher"


def test_a_kill_line_while_the_window_is_hidden_ends_the_launcher_and_removes_the_icon(tray_desktop):
    launcher, wid = start_and_hide(tray_desktop)
    tray_desktop.spy.wait_started()
    tray_desktop.spy.send_json({"evt": "kill"})
    assert launcher.wait_exit() == 0
    wait_for(lambda: not tray_desktop.tray_icons(), "the tray icon to go")


@pytest.mark.parametrize("state", ["hidden", "minimised"])
def test_a_second_launch_brings_the_window_back_shown_unminimised_and_focused(desktop, state):
    if state == "hidden":
        desktop.start_tray()  # a window is hidden only while a tray host can bring it back
    first = desktop.launch()
    wid = first.wait_window()
    if state == "hidden":
        desktop.wait_tray_icon()
        close_window(desktop, wid)
        wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden")
    else:
        xdotool(desktop.sandbox, "windowminimize", hex(wid))
        wait_for(lambda: is_minimised(desktop, wid), "the window to be minimised")
    second = desktop.launch()
    assert second.wait_exit() == 0
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to be shown and focused")
    assert "_NET_WM_STATE_HIDDEN" not in net_wm_state(desktop.sandbox, wid)
    assert first.running()
