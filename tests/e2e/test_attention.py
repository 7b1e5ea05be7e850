"""What the launcher tells a user whose window is hidden: the tray's status (the StatusNotifierItem's
tooltip, status, icons and its menu's first line) and system notifications, posted to the tests'
own notification server (notification_recorder.py) for exact checks and to dunst, a desktop's
server from Debian's packages. And a tray host that goes while the window is hidden: the window
comes back, minimised."""

import json
import os
import select
import shutil
import signal
import subprocess
import time

import pytest
from gi.repository import Gio, GLib

from conftest import (HERE, START_DEADLINE, is_shown_and_focused, run_x, start_dunst, stays, wait_for, window_pixels,
                      wm_state)
from flows import SIGNED_IN, TEXTS
from flows import flow, next_release  # noqa: F401  (the fixtures)
from sni import Host, start_watcher
from test_self_update import hide_in_tray, start_up_to_date
from test_tray import close_window, is_hidden, is_minimised
from test_update_trial import release_that_crashes_after_8_s  # noqa: F401  (the fixture)

STOPPED = "엔진이 멈췄습니다"
RECORDER = "org.tarnik.tests.NotificationRecorder"


class Recorder:
    """The tests' notification server on the desktop's session bus, and what it was sent."""

    def __init__(self, desktop):
        self.sandbox = desktop.sandbox
        self.file = desktop.sandbox.root / "notifications.jsonl"
        proc = desktop.procs.start("notifications", ["/usr/bin/python3", str(HERE / "notification_recorder.py"),
                                                     str(self.file)], desktop.sandbox.logs,
                                   env=desktop.sandbox.env(), stdout=subprocess.PIPE)
        deadline = time.monotonic() + START_DEADLINE
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([proc.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise AssertionError("the notification recorder did not take its name")
            chunk = os.read(proc.stdout.fileno(), 64)
            if not chunk:
                raise AssertionError("the recorder ended: " + (desktop.sandbox.logs / "notifications.log").read_text())
            line += chunk

    def notices(self):
        return [json.loads(line) for line in self.file.read_text().splitlines() if line.strip()]

    def wait_notices(self, count, timeout=START_DEADLINE):
        return wait_for(lambda: len(self.notices()) >= count and self.notices(), f"{count} notification(s)", timeout)

    def click(self, host, notice):
        host.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", RECORDER, "Click",
                  GLib.Variant("(us)", (notice["id"], "default")))


@pytest.fixture
def host(desktop):
    h = Host(desktop.sandbox)
    yield h
    h.close()


def assert_posted_as_the_launcher(notice, summary, body, open_label="런처 열기"):
    assert (notice["app_name"], notice["summary"], notice["body"]) == ("TARNIK", summary, body)
    # The one action is the default one: a click on the notification itself shows the window.
    assert notice["actions"] == ["default", open_label]
    assert notice["image_size"] == [32, 32, 128, 32 * 32 * 4]


def started_hidden(desktop, host):
    """The launcher with its item in the tests' watcher, its window hidden in the tray."""
    start_watcher(desktop)
    launcher = desktop.launch()
    wid = launcher.wait_window()
    item = host.wait_item()
    desktop.spy.wait_started()
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden in the tray")
    return launcher, wid, item


def headline(host, item):
    return host.menu_layout(item)[0][1]


def test_an_engine_that_keeps_failing_turns_the_tray_to_the_stopped_state_and_posts_one_notification(desktop, host):
    recorder = Recorder(desktop)
    launcher, wid, item = started_hidden(desktop, host)
    normal_icon = host.item_properties(item)["IconPixmap"]
    host.watch_item_signals(item)
    # Five starts within five minutes, each ending at once; the pauses between them are 1, 2, 4, 8 s.
    for start in range(1, 6):
        pid = desktop.spy.wait_started(start, timeout=START_DEADLINE)["pid"]
        desktop.spy.exit(1, pid)
    wait_for(lambda: host.item_properties(item)["ToolTip"][2] == f"TARNIK — {STOPPED}",
             "the item's tooltip to say the engine stopped", START_DEADLINE)
    props = host.item_properties(item)
    assert props["Status"] == "NeedsAttention"
    assert props["IconPixmap"] == props["AttentionIconPixmap"] != normal_icon, "the icon shows its attention variant"
    assert headline(host, item)["label"] == STOPPED and headline(host, item)["enabled"] is False
    # A host hears of each change, as a panel that caches the item's properties needs to.
    names = {(interface, name) for interface, name, _ in host.item_signals()}
    assert {("org.kde.StatusNotifierItem", n) for n in ("NewToolTip", "NewIcon", "NewAttentionIcon")} <= names
    assert ("org.kde.StatusNotifierItem", "NewStatus", ("NeedsAttention",)) in host.item_signals()
    assert ("com.canonical.dbusmenu", "LayoutUpdated") in names

    (notice,) = recorder.wait_notices(1)
    assert_posted_as_the_launcher(notice, STOPPED, "런처를 다시 시작해 주세요.")
    stays(lambda: len(recorder.notices()) == 1, "the engine's end was told more than once", duration=2)
    assert len(desktop.spy.starts()) == 5 and launcher.running()

    recorder.click(host, notice)
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the notification's click to show the window")


def test_a_sign_out_in_the_workspaces_language_is_told_while_hidden_and_not_while_shown(desktop, host):
    recorder = Recorder(desktop)
    launcher, wid, item = started_hidden(desktop, host)
    desktop.spy.send_json(dict(SIGNED_IN, orgLocale="en_US"))
    wait_for(lambda: host.item_properties(item)["ToolTip"][2] == "TARNIK — Running in the background",
             "the tray to speak the workspace's language")
    desktop.spy.send_json(dict(SIGNED_IN, loggedIn=False, orgLocale="en_US"))
    (notice,) = recorder.wait_notices(1)
    assert_posted_as_the_launcher(notice, "You have been signed out", "Open the launcher to sign in again.",
                                  "Open launcher")
    wait_for(lambda: host.item_properties(item)["Status"] == "NeedsAttention", "the item to ask for attention")
    assert host.item_properties(item)["ToolTip"][2] == "TARNIK — Signed out — sign-in needed"
    assert headline(host, item)["label"] == "Signed out — sign-in needed"

    # Shown, the page says it itself.
    recorder.click(host, notice)
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to be shown")
    desktop.spy.send_json(dict(SIGNED_IN, orgLocale="en_US"))
    wait_for(lambda: host.item_properties(item)["Status"] == "Active", "the item to be calm again")
    desktop.spy.send_json(dict(SIGNED_IN, loggedIn=False, orgLocale="en_US"))
    wait_for(lambda: host.item_properties(item)["Status"] == "NeedsAttention", "the second sign-out")
    stays(lambda: len(recorder.notices()) == 1, "a sign-out was told while the window was shown", duration=2)


def badge_shown(desktop):
    """Whether the XEmbed icon shows the attention badge's red."""
    icon = desktop.wait_tray_icon()[0]
    _, _, rgb = window_pixels(desktop.sandbox, icon)
    return any(rgb[i] > 200 and rgb[i + 1] < 90 and rgb[i + 2] < 90 for i in range(0, len(rgb), 3))


def test_dunst_shows_the_launchers_notification_and_its_default_action_shows_the_window(tray_desktop):
    start_dunst(tray_desktop.sandbox, tray_desktop.procs)
    launcher = tray_desktop.launch()
    wid = launcher.wait_window()
    tray_desktop.wait_tray_icon()  # the XEmbed icon: no watcher runs
    assert not badge_shown(tray_desktop)
    tray_desktop.spy.wait_started()
    tray_desktop.spy.send_json(dict(SIGNED_IN, orgLocale="ja"))
    close_window(tray_desktop, wid)
    wait_for(lambda: is_hidden(tray_desktop, wid), "the window to be hidden in the tray")
    tray_desktop.spy.send_json(dict(SIGNED_IN, loggedIn=False, orgLocale="ja"))

    def history():
        # dunst's own D-Bus call, which `dunstctl history` makes with busctl: a system without
        # systemd has no busctl.
        bus = Gio.DBusConnection.new_for_address_sync(
            tray_desktop.sandbox.env()["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            reply = bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.dunstproject.cmd0", "NotificationListHistory", None, None,
                                  Gio.DBusCallFlags.NONE, 30000, None)
        finally:
            bus.close_sync(None)
        (notifications,) = reply.unpack()
        return notifications

    def shown():
        done = subprocess.run(["dunstctl", "count", "displayed"], env=tray_desktop.sandbox.env(), capture_output=True,
                              timeout=30)
        return done.stdout.strip() == b"1"

    wait_for(shown, "dunst to show one notification")
    wait_for(lambda: badge_shown(tray_desktop), "the XEmbed icon to show its attention variant")
    # dunst draws it on the display, and acts on it as a click with its default settings would.
    subprocess.run(["dunstctl", "action", "0"], env=tray_desktop.sandbox.env(), check=True, timeout=30)
    wait_for(lambda: is_shown_and_focused(tray_desktop.sandbox, wid), "dunst's action to show the window")
    wait_for(lambda: history(), "the notification to go to dunst's history")
    (notice,) = history()
    assert (notice["appname"], notice["summary"], notice["body"]) == (
        "TARNIK", "サインアウトされました", "ランチャーを開いて、もう一度サインインしてください。")


def test_the_log_folder_item_hands_the_log_folder_made_anew_to_the_platforms_opener(desktop, host):
    opened = desktop.sandbox.root / "opened.txt"
    opener = desktop.sandbox.bin / "xdg-open"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#" "$@" >> "{opened}"\n')
    opener.chmod(0o755)
    start_watcher(desktop)
    launcher = desktop.launch()
    launcher.wait_window()
    item = host.wait_item()
    folder = desktop.sandbox.home / ".local" / "state" / "tarnik"
    shutil.rmtree(folder, ignore_errors=True)
    logs = next(i for i, p in host.menu_layout(item) if p["label"] == "로그 폴더 열기")
    host.menu_click(item, logs)
    wait_for(lambda: opened.exists() and opened.read_text().splitlines() == ["1", str(folder)],
             "the opener to be given the log folder as its one argument")
    assert folder.is_dir() and launcher.running()


@pytest.mark.parametrize("tray_host", ["StatusNotifierWatcher", "XEmbed tray"])
def test_a_tray_host_killed_while_the_window_is_hidden_brings_the_window_back_minimised(desktop, host, tray_host):
    if tray_host == "XEmbed tray":
        desktop.start_tray()
        launcher = desktop.launch()
        wid = launcher.wait_window()
        desktop.wait_tray_icon()
        gone = desktop.tray_pid
    else:
        watcher = start_watcher(desktop)
        launcher = desktop.launch()
        wid = launcher.wait_window()
        host.wait_item()
        gone = watcher.pid
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden in the tray")
    os.killpg(gone, signal.SIGKILL)
    wait_for(lambda: is_minimised(desktop, wid), "the window to come back minimised")
    assert launcher.running()
    # On the task bar, from where the user takes it back.
    run_x(desktop.sandbox, ["xdotool", "windowactivate", hex(wid)])
    wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to come back from the task bar")


def test_a_tray_host_that_hands_the_icon_over_leaves_the_hidden_window_hidden(desktop, host):
    # The watcher goes, and the XEmbed host that runs beside it takes the icon at once.
    desktop.start_tray()
    watcher = start_watcher(desktop)
    launcher = desktop.launch()
    wid = launcher.wait_window()
    host.wait_item()
    close_window(desktop, wid)
    wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden in the tray")
    os.killpg(watcher.pid, signal.SIGKILL)
    desktop.wait_tray_icon()
    stays(lambda: wm_state(desktop.sandbox, wid) == "Withdrawn", "the window came back though a host shows the icon",
          duration=3)


def test_an_update_rolled_back_while_the_window_was_hidden_posts_one_notification(
        flow, release_that_crashes_after_8_s):  # noqa: F811
    release = release_that_crashes_after_8_s
    recorder = Recorder(flow.desktop)
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    hide_in_tray(flow, wid)
    release.copy_to(site)
    flow.desktop.spy.send_json({"evt": "selfUpdate"})
    (notice,) = recorder.wait_notices(1, timeout=3 * START_DEADLINE)
    ko = TEXTS["ko"]
    assert_posted_as_the_launcher(notice, ko["updateFailed"],
                                  ko["updateRolledBack"].format(new=release.version, kept=flow.stand_ins.version))
    stays(lambda: len(recorder.notices()) == 1, "the rollback was told more than once", duration=3)
    assert launcher.running()
