"""The built bundle at its foundations: the window, the engine link, single instance, ways of ending."""

import os
import pathlib
import shutil
import signal
from collections import Counter

from conftest import (START_DEADLINE, is_viewable, mapped_popup_menus, stays, wait_for, window_info, window_pixels,
                      window_title, wmctrl_maximize, xdotool)

TITLE = "TARNIK 런처"


def test_the_window_main_opens_titled_at_420_by_640_and_cannot_be_resized(desktop):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    assert window_title(desktop.sandbox, wid) == TITLE
    assert launcher.windows() == [wid], "the launcher shows exactly one window"
    info = wait_for(lambda: (lambda i: i if (i["width"], i["height"]) == (420, 640) else None)(
        window_info(desktop.sandbox, wid)), "a 420 x 640 client area", interval=0.2)
    assert (info["width"], info["height"]) == (420, 640)

    # Neither a resize request nor maximising changes its size.
    xdotool(desktop.sandbox, "windowsize", hex(wid), 800, 700)
    wmctrl_maximize(desktop.sandbox, wid)
    stays(lambda: (window_info(desktop.sandbox, wid)["width"], window_info(desktop.sandbox, wid)["height"])
          == (420, 640), "the window changed its size", duration=1.5)


PAGE_BLUE = bytes([0x09, 0x15, 0xFF])


def session_process(session, comm):
    """A process of the session `session` whose name is `comm`, or None."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
        except (OSError, ValueError):
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == comm and int(stat.rsplit(")", 1)[1].split()[3]) == session:
            return int(entry.name)
    return None


def test_the_window_is_the_pages_blue_before_the_page_has_painted(desktop):
    # The web process is held still as soon as it exists, so the page cannot paint: what the window
    # shows is then the shell's own, and it must be the page's blue, not a pale blank that turns blue.
    launcher = desktop.launch()
    web = wait_for(lambda: session_process(launcher.pid, "WebKitWebProces"), "the web process", interval=0.005)
    os.kill(web, signal.SIGSTOP)
    try:
        wid = launcher.wait_window()

        # Every pixel one colour: the painted page is mostly the same blue too, but its logo,
        # buttons and text are not, so only the shell's own fill passes.
        def one_colour():
            w, h, rgb = window_pixels(desktop.sandbox, wid)
            pixels = Counter(rgb[i:i + 3] for i in range(0, len(rgb), 3))
            colour, count = pixels.most_common(1)[0]
            return colour if count == w * h else None

        colour = wait_for(one_colour, "the window painted in one colour", interval=0.2)
        assert colour == PAGE_BLUE, f"the window shows #{colour.hex()} until its page paints"
        assert session_process(launcher.pid, "WebKitWebProces") == web
    finally:
        os.kill(web, signal.SIGCONT)


def test_the_page_cannot_be_reloaded_or_navigated_by_a_right_click_keys_or_mouse_buttons(desktop):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    desktop.spy.wait_started()
    # The page is loaded and listening once it re-titles its window for an English workspace.
    desktop.spy.send_json({"evt": "status", "loggedIn": False, "orgLocale": "en"})
    wait_for(lambda: window_title(desktop.sandbox, wid) == "TARNIK Launcher", "the page to take a status")
    info = window_info(desktop.sandbox, wid)
    # An empty spot of the sign-in view: nothing selected, nothing to edit.
    xdotool(desktop.sandbox, "mousemove", info["x"] + 30, info["y"] + 30)
    xdotool(desktop.sandbox, "click", 3)
    stays(lambda: not mapped_popup_menus(desktop.sandbox), "a menu (Back, Forward, Stop, Reload) opened on the page",
          duration=2.0)
    # A browser's reload keys and the mouse's back and forward buttons. A reloaded page would
    # start again in Korean and re-title the window "TARNIK 런처".
    xdotool(desktop.sandbox, "key", "--delay", 100, "F5", "ctrl+r", "ctrl+shift+r", "alt+Left")
    xdotool(desktop.sandbox, "click", 8)
    xdotool(desktop.sandbox, "click", 9)
    stays(lambda: window_title(desktop.sandbox, wid) == "TARNIK Launcher", "the page was reloaded or left", duration=2.0)
    assert launcher.running()


def test_the_engine_is_started_once_with_exactly_headless_and_no_working_directory_of_its_own(desktop):
    launcher = desktop.launch()
    start = desktop.spy.wait_started()
    assert start["argv"] == ["--headless"]
    assert start["cwd"] == str(desktop.sandbox.home), "the engine inherits the launcher's working directory"
    launcher.wait_window()
    assert len(desktop.spy.starts()) == 1
    assert desktop.spy.stdin_bytes() == b"", "nothing is written to the engine before a command asks for it"


def test_a_kill_line_ends_the_launcher_with_status_0_and_the_engine_sees_its_input_end(desktop):
    launcher = desktop.launch()
    launcher.wait_window()
    pid = desktop.spy.wait_started()["pid"]
    desktop.spy.send_json({"evt": "kill"})
    assert launcher.wait_exit() == 0
    wait_for(lambda: desktop.spy.saw_eof(pid), "the engine's input to end")
    assert desktop.spy.stdin_bytes(pid) == b"", "a kill sends the engine nothing, not even quit"


def test_a_kill_line_among_other_lines_in_one_chunk_still_ends_the_launcher(desktop):
    launcher = desktop.launch()
    launcher.wait_window()
    desktop.spy.wait_started()
    desktop.spy.send(b'\n  {"evt":"Kill"}\n[1]\n{"evt":"status","loggedIn":false}\r\n  {"evt":"kill"}  \r\n')
    assert launcher.wait_exit() == 0


def test_lines_that_are_not_a_kill_leave_the_launcher_running(desktop):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    desktop.spy.wait_started()
    desktop.spy.send(b'{"evt":"KILL"}\n{"evt":5}\n{"cmd":"kill"}\n{"evt":"kill"} trailing\n"kill"\n'
                     b'\xff\xfe{"evt":"kill"}\n{"evt":"status"}\n')
    stays(launcher.running, "the launcher ended on a line that is not a kill", duration=3)
    assert is_viewable(desktop.sandbox, wid)
    # The reader still routes the lines after them.
    desktop.spy.send_json({"evt": "status", "loggedIn": False, "orgLocale": "en"})
    wait_for(lambda: window_title(desktop.sandbox, wid) == "TARNIK Launcher", "a status after the junk to reach the page")


def assert_a_second_launch_hands_over(desktop):
    """A first launcher with its window and engine, then a second launch: it ends with status 0,
    opens nothing and starts no engine, and the first runs on with its window."""
    first = desktop.launch()
    wid = first.wait_window()
    desktop.spy.wait_started()
    second = desktop.launch()
    assert second.wait_exit() == 0
    assert first.running()
    assert is_viewable(desktop.sandbox, wid)
    assert len(desktop.spy.starts()) == 1, "the second launch started no engine"
    assert second.windows() == []


def test_a_second_launch_ends_with_status_0_and_leaves_the_first_running(desktop):
    assert_a_second_launch_hands_over(desktop)


def guard_folder_in_tmp(base: str) -> str:
    """Where the guard goes when `base`/<identifier>-<uid>/instance.sock would not fit a socket
    address: /tmp/<identifier>-<uid>-<FNV-1a of base, 16 hex digits>."""
    h = 0xCBF29CE484222325
    for byte in base.encode():
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"/tmp/com.fenwright.halvorinlauncher-{os.getuid()}-{h:016x}"


def test_a_second_launch_hands_over_even_from_a_runtime_folder_too_long_for_a_socket_path(desktop):
    # A per-user folder this long (or a macOS temporary folder with a long uid) leaves no room for
    # the guard's socket in a socket address.
    long_run = desktop.sandbox.root / ("r" * 110)
    long_run.mkdir(mode=0o700)
    desktop.sandbox.run = long_run
    try:
        assert_a_second_launch_hands_over(desktop)
    finally:
        desktop.stop_launchers()
        shutil.rmtree(guard_folder_in_tmp(str(long_run)), ignore_errors=True)


def test_a_launch_after_the_first_instance_was_killed_starts_normally(desktop):
    first = desktop.launch()
    first.wait_window()
    old_engine = desktop.spy.wait_started()["pid"]
    first.kill(signal.SIGKILL)
    assert first.wait_exit() == -signal.SIGKILL
    # The engine learns of it by the end of its input.
    wait_for(lambda: desktop.spy.saw_eof(old_engine), "the orphaned engine's input to end")

    second = desktop.launch()
    wid = second.wait_window()
    assert window_title(desktop.sandbox, wid) == TITLE
    assert desktop.spy.wait_started(2)["argv"] == ["--headless"]
    stays(second.running, "the new launcher ended", duration=2)


def test_without_an_engine_the_window_opens_and_the_launcher_keeps_running(desktop):
    desktop.install_bundle(engine="missing")
    launcher = desktop.launch()
    wid = launcher.wait_window()
    assert window_title(desktop.sandbox, wid) == TITLE
    stays(launcher.running, "the launcher ended without an engine", duration=3)
    assert is_viewable(desktop.sandbox, wid)


def test_an_engine_that_exits_leaves_the_launcher_running_and_is_started_again(desktop):
    launcher = desktop.launch()
    wid = launcher.wait_window()
    pid = desktop.spy.wait_started()["pid"]
    desktop.spy.exit(3)
    wait_for(lambda: not desktop.spy.alive(pid), "the engine to exit", START_DEADLINE)
    second = desktop.spy.wait_started(2, timeout=10)
    assert second["pid"] != pid and second["argv"] == ["--headless"]
    assert launcher.running(), "the launcher ended with its engine"
    assert is_viewable(desktop.sandbox, wid)


SIGNED_IN_EN = {"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
                "orgId": "ws-london", "orgName": "London Office", "orgLocale": "en", "root": "/tmp"}


def test_a_status_the_engine_reports_the_moment_it_starts_reaches_the_page(desktop):
    # A signed-in engine says so at once; the page must not miss it while it is still loading.
    desktop.spy.say_at_start(SIGNED_IN_EN)
    launcher = desktop.launch()
    wid = launcher.wait_window()
    wait_for(lambda: window_title(desktop.sandbox, wid) == "TARNIK Launcher",
             "the page to take the workspace's language from the first status")

