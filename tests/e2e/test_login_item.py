"""Opening at login on Linux, as a desktop session does it: the first sign-in writes an XDG
autostart entry for this bundle; the session's autostart (dex, as many window managers run it)
brings the launcher up with its tray icon and no window; the tray's switch removes the entry."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import LAUNCHER_NAME, bundle_bin, is_viewable, pid_alive, stays, wait_for, windows_of
from sni import Host, start_watcher

ENTRY_NAME = "com.fenwright.halvorinlauncher.desktop"
LOGIN_TEXT = "로그인 시 열기"
SIGNED_IN = {"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
             "orgId": "ws-1", "orgName": "Office", "orgLocale": "ko", "root": "/tmp"}


@pytest.fixture
def host(desktop):
    h = Host(desktop.sandbox)
    yield h
    h.close()


def autostart_dir(desktop):
    return pathlib.Path(desktop.sandbox.env()["XDG_CONFIG_HOME"]) / "autostart"


def launcher_pids(desktop):
    """The launchers running from this test's bundle, whoever started them."""
    exe = str(bundle_bin(desktop.bundle) / LAUNCHER_NAME)
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == exe:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def login_switch(host, item):
    return next(p for _, p in host.menu_layout(item) if p["label"] == LOGIN_TEXT)


def test_the_first_sign_in_opens_the_launcher_at_login_without_a_window_and_the_tray_switch_undoes_it(desktop, host):
    validator, dex = shutil.which("desktop-file-validate"), shutil.which("dex")
    if validator is None or dex is None:
        pytest.skip("desktop-file-validate or dex is not installed (Debian packages desktop-file-utils, dex)")
    start_watcher(desktop)
    entry = autostart_dir(desktop) / ENTRY_NAME
    launcher = desktop.launch()
    launcher.wait_window()
    item = host.wait_item()
    desktop.spy.wait_started()
    assert not entry.exists(), "nothing is written before anyone has signed in"
    assert login_switch(host, item)["toggle-state"] == 0

    desktop.spy.send_json(SIGNED_IN)
    wait_for(entry.exists, "the autostart entry after the first sign-in")
    done = subprocess.run([validator, str(entry)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout == "", done.stdout + done.stderr
    assert f'Exec="{bundle_bin(desktop.bundle) / LAUNCHER_NAME}" --tarnik-login-start' in entry.read_text()
    wait_for(lambda: login_switch(host, item)["toggle-state"] == 1, "the tray's switch to show its mark")

    # The session ends; at the next login its autostart starts the launcher.
    os.killpg(launcher.pid, signal.SIGKILL)
    launcher.wait_exit()
    wait_for(lambda: not launcher_pids(desktop), "the launcher to be gone")
    desktop.spy.say_at_start(SIGNED_IN)
    # dex hands its output on to what it starts: it goes to a file, not to a pipe that stays open.
    with open(desktop.sandbox.logs / "dex.log", "wb") as out:
        started = subprocess.run([dex, "--autostart", "--search-paths", str(autostart_dir(desktop))],
                                 env=desktop.sandbox.env(), stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, timeout=60, start_new_session=True)
    assert started.returncode == 0, (desktop.sandbox.logs / "dex.log").read_text(errors="replace")
    pid = wait_for(lambda: next(iter(launcher_pids(desktop)), None), "the launcher started at login")
    try:
        item = host.wait_item()
        desktop.spy.wait_started(count=2)
        # The tray host's grace and the engine's first status both pass without a window.
        stays(lambda: not any(is_viewable(desktop.sandbox, w) for w in windows_of(desktop.sandbox, pid)),
              "a start at login opened a window over the desktop", duration=5)
        assert pid_alive(pid)

        host.menu_click(item, next(i for i, p in host.menu_layout(item) if p["label"] == LOGIN_TEXT))
        wait_for(lambda: not entry.exists(), "the entry to go when the switch is turned off")
        wait_for(lambda: login_switch(host, item)["toggle-state"] == 0, "the switch's mark to go")
        # Signed in again: a user who switched it off is not overruled.
        desktop.spy.send_json(SIGNED_IN)
        time.sleep(1)
        assert not entry.exists()
    finally:
        # dex's own session holds the launcher, its engine and its web processes.
        os.killpg(os.getpgid(pid), signal.SIGKILL)
