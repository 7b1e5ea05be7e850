"""The launcher under stress, seen from the desktop: exits that come while other threads are busy
(an engine that keeps talking after its "kill", a quit from the tray while a command waits), and
a command issued while the engine floods its output. In a sanitized build (make test
PRESET=sanitize) the launcher's log would carry the sanitizers' report of any memory touched
after it was freed; it must carry none, and the exit status must be the one asked for."""

import json
import re
import subprocess
import time

from conftest import (DEADLINE, ENGINE_NAME, HERE, START_DEADLINE, bundle_bin, is_viewable, wait_for, wait_repainted,
                      window_pixels, window_title, xdotool)

SHOW_ITEM, QUIT_ITEM = 1, 4
SIGNED_IN = {"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
             "orgId": "ws-1", "orgName": "Office", "orgLocale": "en", "root": "/tmp"}
# Any part of a sanitizer's report, also one cut short by the end of the process.
SANITIZER_REPORT = re.compile(r"^={20,}$|==\d+==|AddressSanitizer|LeakSanitizer|runtime error:", re.M)


def install_chatty_engine(desktop, **settings):
    """The engine of chatty_engine.py, with its settings (see there)."""
    desktop.install_bundle(engine="spy")
    source = (HERE / "chatty_engine.py").read_text().replace("@SPY_DIR@", str(desktop.sandbox.spy))
    engine = bundle_bin(desktop.bundle) / ENGINE_NAME
    engine.write_text(source)
    engine.chmod(0o755)
    (desktop.sandbox.spy / "chatty.json").write_text(json.dumps(settings))


def flood(desktop, on):
    mark = desktop.spy.dir / "flood"
    if on:
        mark.touch()
    else:
        mark.unlink(missing_ok=True)


def signed_in(desktop):
    """A launcher whose page shows the status view of a signed-in engine (in English)."""
    launcher = desktop.launch()
    wid = launcher.wait_window()
    pid = desktop.spy.wait_started(len(desktop.launchers))["pid"]
    # The page listens to the engine only once it has loaded: the status is repeated until it shows.
    deadline = time.monotonic() + START_DEADLINE
    while window_title(desktop.sandbox, wid) != "TARNIK Launcher":
        assert time.monotonic() < deadline, "the page never took the signed-in status"
        desktop.spy.send_json(SIGNED_IN)
        time.sleep(1.0)
    return launcher, wid, pid


def assert_ended_cleanly(launcher, what):
    status = launcher.wait_exit(START_DEADLINE)
    log = launcher.log()
    report = SANITIZER_REPORT.search(log)
    assert report is None, f"{what}: the launcher's log has a sanitizer report:\n{log[-6000:]}"
    assert status == 0, f"{what}: exit status {status}; log:\n{log[-3000:]}"


def keys(desktop, *names):
    xdotool(desktop.sandbox, "key", "--delay", 150, *names)


def test_a_kill_amid_an_endless_flood_of_status_lines_ends_the_launcher_with_status_0_every_time(desktop):
    # The engine goes on talking after its "kill": the launcher ends while its reader routes lines.
    install_chatty_engine(desktop, killAfter=16_000)
    for run in range(1, 9):
        flood(desktop, False)
        launcher, _, _ = signed_in(desktop)
        flood(desktop, True)
        assert_ended_cleanly(launcher, f"run {run}")


def test_quitting_from_the_tray_while_the_folder_picker_waits_ends_the_launcher_with_status_0_every_time(
        tray_desktop):
    # change_workspace waits on its task for the folder picker while the quit comes.
    desktop = tray_desktop
    desktop.install_bundle(engine="spy")
    for run in range(1, 5):
        launcher, wid, pid = signed_in(desktop)
        keys(desktop, "Tab", "Return")  # the first control of the status view: the data root folder
        wait_for(lambda: [w for w in launcher.windows() if w != wid and is_viewable(desktop.sandbox, w)],
                 f"run {run}: the folder picker")
        desktop.choose_tray_item(QUIT_ITEM)
        assert_ended_cleanly(launcher, f"run {run}")
        assert desktop.spy.stdin_bytes(pid) == b'{"cmd":"quit"}\n', f"run {run}: the engine got only the quit line"


def test_a_command_issued_during_a_flood_of_status_lines_reaches_the_engine_whole_while_the_window_answers(desktop):
    # The engine reads its input only while its output moves, and its input pipe holds less than
    # the command: the command goes through only if the launcher keeps taking the engine's output
    # while it waits to write.
    install_chatty_engine(desktop, stdinPipe=4096)
    launcher, wid, pid = signed_in(desktop)
    keys(desktop, "shift+Tab", "shift+Tab", "Return")  # the workspace button
    wait_for(lambda: desktop.spy.stdin_bytes(pid) == b'{"cmd":"listOrgs"}\n', "the listOrgs line")
    long_name = "W" * 6000
    before = window_pixels(desktop.sandbox, wid)
    desktop.spy.send_json({"evt": "orgSelect", "orgs": [{"id": "a", "name": "A", "locale": "en"},
                                                         {"id": "b", "name": long_name, "locale": "en"}]})
    wait_repainted(desktop.sandbox, wid, before, "the workspace menu to open")
    flood(desktop, True)
    # Every buffer between the engine and the page is full once the engine's own output pipe is.
    wait_for(lambda: f"stdout-full {pid}" in desktop.spy.events(), "the flood to fill every buffer", 60)
    keys(desktop, "Tab", "Tab", "Return")  # the second workspace
    line = json.dumps({"cmd": "selectOrg", "orgId": "b", "orgLocale": "en", "orgName": long_name},
                      separators=(",", ":")) + "\n"
    wait_for(lambda: desktop.spy.stdin_bytes(pid).decode(errors="replace") == '{"cmd":"listOrgs"}\n' + line,
             "the selectOrg line to reach the engine whole")
    # The window answers a close request while the flood goes on.
    subprocess.run(["wmctrl", "-i", "-c", hex(wid)], env=desktop.sandbox.env(), check=True)
    wait_for(lambda: not is_viewable(desktop.sandbox, wid), "the window to hide during the flood")
    assert launcher.running()
    assert desktop.spy.alive(pid), "the engine still floods"
    flood(desktop, False)
