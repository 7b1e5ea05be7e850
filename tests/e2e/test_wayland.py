"""The launcher in a Wayland session (Weston's headless back end, no X display): the window shows,
and the tray is the StatusNotifierItem. A headless Weston has no input device, so what needs a
pointer (the drag that moves the window, the close button) cannot be tried here."""

from conftest import wait_for, wayland_screen_pixels
from sni import Host, start_watcher
from test_tray_sni import MENU_TEXTS, TOOLTIP

PAGE_BLUE = (0x09, 0x15, 0xFF)
WINDOW_AREA = 420 * 640


def page_blue_pixels(sandbox):
    _, _, rgb = wayland_screen_pixels(sandbox)
    return sum(1 for i in range(0, len(rgb), 3)
               if all(abs(rgb[i + k] - PAGE_BLUE[k]) <= 24 for k in range(3)))


def test_under_wayland_the_window_shows_and_the_tray_is_the_status_notifier_item(wayland_desktop):
    desktop = wayland_desktop
    assert "DISPLAY" not in desktop.sandbox.env()
    start_watcher(desktop)
    host = Host(desktop.sandbox)
    try:
        launcher = desktop.launch()
        engine = desktop.spy.wait_started()["pid"]
        # Most of the window is the page's blue; the desktop behind it is not.
        wait_for(lambda: page_blue_pixels(desktop.sandbox) > WINDOW_AREA // 2, "the window on the Wayland screen", 60)
        item = host.wait_item()
        props = host.item_properties(item)
        assert props["ToolTip"][2] == TOOLTIP
        layout = host.menu_layout(item)
        assert [p["label"] for _, p in layout] == MENU_TEXTS
        host.menu_click(item, layout[-1][0])  # the quit item
        assert launcher.wait_exit() == 0
        assert desktop.spy.stdin_bytes(engine) == b'{"cmd":"quit"}\n'
    finally:
        host.close()
