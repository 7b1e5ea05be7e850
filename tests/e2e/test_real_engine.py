"""The launcher with the reference engine that ships in the bundle, end to end."""

import json
import os
import stat

from conftest import ENGINE_NAME, pid_alive, wait_for, window_title

SHOW_ITEM, QUIT_ITEM = 1, 4


def engine_children(pid):
    """Processes started by `pid` that run the bundle's engine."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{entry}/exe")
        except (FileNotFoundError, ProcessLookupError, PermissionError, IndexError):
            continue
        if ppid == pid and os.path.basename(exe) == ENGINE_NAME:
            found.append(int(entry))
    return found


def test_a_signed_in_engine_is_shown_after_a_relaunch_and_quits_with_the_launcher(tray_desktop):
    desktop = tray_desktop
    desktop.install_bundle(engine="real")
    # What an earlier run left behind after signing in and choosing an English workspace.
    state = desktop.sandbox.data / "halvorin-desk" / "state.json"
    state.parent.mkdir(mode=0o700, parents=True)
    saved = {"format": 1, "root": str(desktop.sandbox.home),
             "session": {"jwt": "token-1", "email": "mina@example.com", "name": "Mina"},
             "workspace": {"id": "ws-london", "name": "London Office", "locale": "en"}}
    state.write_text(json.dumps(saved))
    state.chmod(0o600)

    for run in (1, 2):
        launcher = desktop.launch()
        wid = launcher.wait_window()
        wait_for(lambda: window_title(desktop.sandbox, wid) == "TARNIK Launcher",
                 f"run {run}: the page to follow the signed-in engine's workspace language")
        engines = wait_for(lambda: engine_children(launcher.pid), f"run {run}: the engine beside the launcher")
        assert len(engines) == 1
        desktop.choose_tray_item(QUIT_ITEM)
        assert launcher.wait_exit() == 0
        wait_for(lambda: not pid_alive(engines[0]), f"run {run}: the engine to end on quit")
        assert json.loads(state.read_text()) == saved, "quitting keeps the session"
        assert stat.S_IMODE(state.stat().st_mode) == 0o600
