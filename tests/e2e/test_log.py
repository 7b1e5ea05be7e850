"""The diagnostics log a support person is sent, seen from the files the launcher leaves: after a
sign-in and an engine crash it tells what the engine said on its standard error, that it ended and
was started again, and that the user signed in, one time-stamped line each, and no file in its
folder holds the session token, not even where the engine itself repeated it."""

import json
import os
import re
import signal
import stat

from conftest import ENGINE_NAME, HERE, START_DEADLINE, bundle_bin, wait_for
from flows import TEXTS, StandInBrowser
from flows import flow  # noqa: F401  (the fixture)

KO = TEXTS["ko"]
LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|ERROR) \S.*")


def install_talking_spy(desktop):
    """The spy engine, which also says on its standard error that it is there, and repeats there
    every byte it is sent: the session line, token and all, as a careless engine might."""
    source = (HERE / "spy_engine.py").read_text().replace("@SPY_DIR@", str(desktop.sandbox.spy))
    announced = 'record("events.log", f"start {pid}\\n".encode())'
    received = 'record(f"stdin-{pid}.log", chunk)'
    assert announced in source and received in source, "the spy engine changed; update this test's variant"
    source = source.replace(announced, announced + '; os.write(2, f"spy engine {pid} is here\\n".encode())')
    source = source.replace(received, received + '; os.write(2, b"spy engine was sent " + chunk)')
    engine = bundle_bin(desktop.bundle) / ENGINE_NAME
    engine.write_text(source)
    engine.chmod(0o755)


def log_folder(sandbox):
    # The test's environment sets no XDG_STATE_HOME: the folder is the one under the home.
    return sandbox.home / ".local" / "state" / "tarnik"


def log_text(sandbox):
    """Every log file, oldest first, as one text."""
    folder = log_folder(sandbox)
    if not folder.is_dir():
        return ""
    files = sorted(folder.iterdir(), key=lambda p: -int(p.suffix[1:]) if p.suffix[1:].isdigit() else 0)
    return "".join(p.read_bytes().decode("utf-8", errors="replace") for p in files)


def wait_logged(sandbox, pattern, what):
    return wait_for(lambda: re.search(pattern, log_text(sandbox), re.M), f"the log to hold {what}", START_DEADLINE)


def test_the_log_holds_the_engines_standard_error_and_its_restart_and_never_the_session_token(flow):
    sandbox = flow.sandbox
    spy = flow.desktop.spy
    flow.start_services(update_dir=flow.current_version_site(), browser=StandInBrowser)
    flow.desktop.install_bundle(engine="spy")
    install_talking_spy(flow.desktop)
    launcher = flow.launch()
    wid = launcher.wait_window()
    first = spy.wait_started()["pid"]
    flow.wait_view(launcher, "login", START_DEADLINE)

    # The user signs in with the first account; the page hands the token to the engine.
    flow.browser.act()
    screen = flow.wait_screen(launcher, lambda s: KO["continueGoogle"] in s.buttons() and
                              s.buttons()[KO["continueGoogle"]].enabled, "an enabled Google button")
    flow.click(screen.buttons()[KO["continueGoogle"]], wid)
    flow.browser.wait_pages(1)
    session = wait_for(lambda: next((json.loads(line) for line in spy.stdin_lines(first) if '"session"' in line),
                                    None), "the session line to reach the engine", START_DEADLINE)
    token = session["jwt"]
    assert len(token) > 40 and token.count(".") == 2

    wait_logged(sandbox, r" INFO engine stderr: spy engine was sent .*\"session\"", "the echoed session line")
    wait_logged(sandbox, r" INFO sign-in: signed in$", "the sign-in")

    # The engine crashes and is started again.
    os.kill(first, signal.SIGKILL)
    second = spy.wait_started(2)["pid"]
    wait_logged(sandbox, rf" INFO engine stderr: spy engine {second} is here$", "the new engine's first words")

    text = log_text(sandbox)
    print(text)
    assert re.search(rf" INFO engine started \(pid {first}\)$", text, re.M)
    assert re.search(rf" INFO engine stderr: spy engine {first} is here$", text, re.M)
    assert re.search(r" INFO engine ended \(signal 9\)$", text, re.M)
    assert re.search(r" INFO engine will be started again in \d+ ms$", text, re.M)
    assert re.search(rf" INFO engine started \(pid {second}\)$", text, re.M)
    # Events in the order they happened.
    order = [text.index(f"engine started (pid {first})"), text.index("sign-in: signed in"),
             text.index("engine ended (signal 9)"), text.index(f"engine started (pid {second})")]
    assert order == sorted(order)
    # One event to a line, each with its time stamp and level.
    for line in text.splitlines():
        assert LINE.fullmatch(line), line
    # The engine repeated the token on its standard error: the log has it redacted.
    echoed = [line for line in text.splitlines() if "engine stderr: spy engine was sent" in line and "session" in line]
    assert echoed and all('"jwt":"[redacted]"' in line for line in echoed), echoed

    # No file in the folder holds the token, nor any of its three parts.
    folder = log_folder(sandbox)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    files = list(folder.iterdir())
    assert files
    for path in files:
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, path
        data = path.read_bytes()
        assert token.encode() not in data, path
        for part in token.split("."):
            assert part.encode() not in data, (path, part)
