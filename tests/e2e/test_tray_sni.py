"""The tray as a StatusNotifierItem, seen from a tray host on the test's own session bus (the tests'
watcher, sni_watcher.py), and the window's reach when no tray host shows the icon at all."""

import pytest

from conftest import is_shown_and_focused, is_viewable, net_wm_state, stays, wait_for, xdotool
from sni import Host, start_watcher, stop_watcher
from test_tray import BRAND_BLUE, close_window, is_hidden, is_minimised

TOOLTIP = "TARNIK — 백그라운드 실행 중"
HEADLINE = "백그라운드 실행 중"
SHOW_TEXT, LOGS_TEXT, QUIT_TEXT = "런처 열기", "로그 폴더 열기", "종료"
LOGIN_TEXT = "로그인 시 열기"
MENU_TEXTS = [HEADLINE, SHOW_TEXT, LOGIN_TEXT, LOGS_TEXT, QUIT_TEXT]


@pytest.fixture
def host(desktop):
    h = Host(desktop.sandbox)
    yield h
    h.close()


def started_with_item(desktop, host):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    return launcher, wid, host.wait_item()


def test_the_item_registers_with_the_watcher_with_the_icon_tooltip_and_menu_of_the_tray(tray_desktop, host):
    # An XEmbed tray host runs too: with a watcher on the bus, the icon is shown once, as the item.
    start_watcher(tray_desktop)
    launcher, wid, item = started_with_item(tray_desktop, host)
    assert item[0].startswith("org.kde.StatusNotifierItem-") and item[1] == "/StatusNotifierItem"
    props = host.item_properties(item)
    assert props["Title"] == "TARNIK"
    assert props["ToolTip"][2] == TOOLTIP
    assert props["ItemIsMenu"] is False, "a left click activates; it does not open the menu"
    assert props["Status"] == "Active"
    (width, height, argb), = props["IconPixmap"]
    assert (width, height, len(argb)) == (32, 32, 32 * 32 * 4)
    pixels = {tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i] > 200}
    assert any(all(abs(p[k] - BRAND_BLUE[k]) <= 24 for k in range(3)) for p in pixels), \
        "no opaque brand blue in the item's icon (ARGB in network byte order)"
    menu = host.menu_layout(item)
    assert [p["label"] for _, p in menu] == MENU_TEXTS
    assert [p["enabled"] for _, p in menu] == [False, True, True, True, True], "the headline is never chosen"
    assert [p.get("toggle-type") for _, p in menu] == [None, None, "checkmark", None, None], "opening at login is a switch"
    stays(lambda: not tray_desktop.tray_icons(), "the XEmbed icon was shown beside the item", duration=1.5)


@pytest.mark.parametrize("how", ["Activate", "the show item"])
def test_a_hidden_window_is_shown_and_focused_from_the_item(desktop, host, how):
    start_watcher(desktop)
    launcher, wid, item = started_with_item(desktop, host)
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden while a tray host shows the item")
    if how == "Activate":
        host.item_call(item, "Activate", 10, 10)
    else:
        show_id = next(i for i, p in host.menu_layout(item) if p["label"] == SHOW_TEXT)
        host.menu_click(item, show_id)
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to be shown and focused")
    assert launcher.windows() == [wid]


@pytest.mark.parametrize("method", ["SecondaryActivate", "ContextMenu", "Scroll"])
def test_the_items_other_presses_leave_a_hidden_window_hidden(desktop, host, method):
    start_watcher(desktop)
    launcher, wid, item = started_with_item(desktop, host)
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden")
    if method == "Scroll":
        host.item_call(item, method, 120, "vertical")
    else:
        host.item_call(item, method, 10, 10)
    stays(lambda: is_hidden(desktop, wid), f"{method} showed the window", duration=1.5)
    assert launcher.running()


def test_the_quit_item_sends_one_quit_line_and_ends_the_launcher_with_status_0(desktop, host):
    start_watcher(desktop)
    launcher, wid, item = started_with_item(desktop, host)
    pid = desktop.spy.wait_started()["pid"]
    quit_id = next(i for i, p in host.menu_layout(item) if p["label"] == QUIT_TEXT)
    host.menu_click(item, quit_id)
    assert launcher.wait_exit() == 0
    assert desktop.spy.stdin_bytes(pid) == b'{"cmd":"quit"}\n'
    wait_for(lambda: not host.registered_items(), "the item to leave the watcher")


def reachable_when_closed(desktop, wid):
    """Closes the window; it must end up minimised (on the task bar), not hidden beyond reach."""
    close_window(desktop, wid)
    wait_for(lambda: is_minimised(desktop, wid), "the window to be minimised")
    assert "_NET_WM_STATE_SKIP_TASKBAR" not in net_wm_state(desktop.sandbox, wid)


@pytest.mark.parametrize("hosts", ["none", "a watcher with no tray host"])
def test_with_no_tray_host_a_closed_window_is_minimised_and_comes_back(desktop, host, hosts):
    if hosts != "none":
        start_watcher(desktop, host=False)
    launcher = desktop.launch()
    wid = launcher.wait_window()
    if hosts != "none":
        host.wait_item()
    reachable_when_closed(desktop, wid)
    assert launcher.running()
    # What a task bar does with a click on it.
    xdotool(desktop.sandbox, "windowactivate", hex(wid))
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to come back from the task bar")


def test_a_tray_host_that_appears_later_takes_over(desktop, host):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    reachable_when_closed(desktop, wid)
    xdotool(desktop.sandbox, "windowactivate", hex(wid))
    wait_for(lambda: is_viewable(desktop.sandbox, wid), "the window to come back")
    start_watcher(desktop)
    item = host.wait_item()
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden once a tray host shows the item")
    host.item_call(item, "Activate", 0, 0)
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to be shown and focused")


def test_when_the_watcher_goes_the_xembed_icon_takes_over(tray_desktop, host):
    watcher = start_watcher(tray_desktop)
    launcher, wid, item = started_with_item(tray_desktop, host)
    assert not tray_desktop.tray_icons()
    stop_watcher(watcher)
    tray_desktop.wait_tray_icon()
    close_window(tray_desktop, wid)
    wait_for(lambda: is_hidden(tray_desktop, wid), "the window to be hidden while the XEmbed icon is shown")
    tray_desktop.click_tray(button=1, repeat=2)
    wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "the window to be shown and focused")
    # A watcher that comes back gets the item again, and the XEmbed icon goes.
    start_watcher(tray_desktop)
    host.wait_item()
    wait_for(lambda: not tray_desktop.tray_icons(), "the XEmbed icon to go")
