"""Engines that misbehave, seen from the desktop: a crash, a flood, bytes that are not UTF-8, a
10 MB line, an engine that stops reading its input. For each: what the user sees, and what is
left. The page is read through the window title, which follows the locale of the engine's last
status ("TARNIK Launcher" for English, "TARNIK ランチャー" for Japanese, ...)."""

import array
import fcntl
import json
import os
import pathlib
import select
import signal
import subprocess
import termios
import time

import pytest

from conftest import (DEADLINE, ENGINE_NAME, HERE, bundle_bin, is_viewable, stays, wait_for, wait_repainted,
                      window_pixels, window_title, xdotool)

TITLES = {"ko": "TARNIK 런처", "en": "TARNIK Launcher", "ja": "TARNIK ランチャー", "zh-TW": "TARNIK 啟動器"}


def status(locale, **extra):
    line = {"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
            "orgId": "ws-1", "orgName": "Office", "orgLocale": locale, "root": "/tmp", **extra}
    return (json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n").encode()


def title_is(desktop, wid, locale):
    return window_title(desktop.sandbox, wid) == TITLES[locale]


def wait_title(desktop, wid, locale, what, timeout=DEADLINE):
    wait_for(lambda: title_is(desktop, wid, locale), what, timeout)


def started(desktop):
    """A launcher whose page shows what the spy engine said first (English, signed in)."""
    launcher = desktop.launch()
    wid = launcher.wait_window()
    pid = desktop.spy.wait_started()["pid"]
    desktop.spy.send(status("en"))
    wait_title(desktop, wid, "en", "the page to take the engine's first status")
    return launcher, wid, pid


def max_rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return None


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGSEGV], ids=["killed from outside", "crashed"])
def test_an_engine_that_dies_is_reaped_and_started_again_within_seconds_and_its_new_status_reaches_the_page(
        desktop, sig):
    launcher, wid, pid = started(desktop)
    # A line cut short by the death must not count.
    desktop.spy.send(b'{"evt":"status","orgLocale":"ja","loggedIn":tr')
    wait_for(lambda: desktop.spy.stdout_sent(pid), "the engine to write the cut line")
    died = time.monotonic()
    os.kill(pid, sig)
    wait_for(lambda: not pathlib.Path(f"/proc/{pid}").exists(), "the dead engine to be reaped by the launcher")
    # The first pause is one second; the second start comes well within the deadline.
    second = desktop.spy.wait_started(2, timeout=10)
    print(f"engine running again {time.monotonic() - died:.1f} s after it died")
    assert second["argv"] == ["--headless"] and second["pid"] != pid
    assert launcher.running() and title_is(desktop, wid, "en"), "the cut line changed the page"
    desktop.spy.send(status("ja"))
    wait_title(desktop, wid, "ja", "the new engine's status to reach the page")
    assert is_viewable(desktop.sandbox, wid)


@pytest.mark.timeout(480, func_only=True)
def test_a_100_mb_flood_of_status_lines_reaches_the_page_to_the_last_line_while_the_window_answers(desktop):
    launcher, wid, _ = started(desktop)
    # 10,000 status lines of 10 kB each, the last one Japanese.
    pad = "p" * 10_000
    flood = b"".join(status("en", n=n, pad=pad) for n in range(9_999)) + status("ja", n=9_999, pad=pad)
    assert len(flood) > 100_000_000
    desktop.spy.send(flood)
    time.sleep(0.5)
    # The window answers a close request (it hides) while the engine still floods.
    start = time.monotonic()
    subprocess.run(["wmctrl", "-i", "-c", hex(wid)], env=desktop.sandbox.env(), check=True)
    wait_for(lambda: not is_viewable(desktop.sandbox, wid), "the window to hide during the flood")
    print(f"close request answered after {time.monotonic() - start:.2f} s during the flood")
    wait_title(desktop, wid, "ja", "the page to reach the flood's last line", timeout=180)
    print(f"flood shown to its last line after {time.monotonic() - start:.1f} s; "
          f"launcher peak memory {max_rss_mib(launcher.pid):.0f} MiB")
    assert launcher.running()


def test_a_line_that_is_not_utf8_is_skipped_and_the_next_line_counts(desktop):
    launcher, wid, _ = started(desktop)
    desktop.spy.send(b'{"evt":"status","loggedIn":true,"orgLocale":"ja","name":"\xff\xfe"}\n')
    stays(lambda: title_is(desktop, wid, "en"), "a line that is not UTF-8 reached the page", duration=2)
    desktop.spy.send(status("zh-TW"))
    wait_title(desktop, wid, "zh-TW", "the next good line to reach the page")
    assert launcher.running()


def test_a_10_mb_line_is_dropped_and_the_lines_after_it_count(desktop):
    launcher, wid, _ = started(desktop)
    desktop.spy.send(status("ja", pad="x" * 10_000_000))
    stays(lambda: title_is(desktop, wid, "en"), "a line over the 1 MiB limit reached the page", duration=3)
    desktop.spy.send(status("zh-TW"))
    wait_title(desktop, wid, "zh-TW", "the next line to reach the page")
    print(f"launcher peak memory after the 10 MB line: {max_rss_mib(launcher.pid):.0f} MiB")
    assert launcher.running()


def install_spy_reading_instead(desktop, replacement):
    """Installs the spy engine with its input reader replaced by the statement `replacement`."""
    source = (HERE / "spy_engine.py").read_text().replace("@SPY_DIR@", str(desktop.sandbox.spy))
    reader = "threading.Thread(target=read_stdin, args=(pid,), daemon=True).start()"
    assert reader in source, "the spy engine changed; update this test's variant"
    engine = bundle_bin(desktop.bundle) / ENGINE_NAME
    engine.write_text(source.replace(reader, replacement))
    engine.chmod(0o755)


def engine_that_stops_reading(desktop):
    """The spy engine, except that it never reads its input and shrinks that pipe to one page
    (4096 bytes), so that a single long command line fills it."""
    install_spy_reading_instead(desktop, "import fcntl; fcntl.fcntl(0, 1031, 4096)  # F_SETPIPE_SZ")


def keys(desktop, *names):
    xdotool(desktop.sandbox, "key", "--delay", 150, *names)


def engine_input(pid):
    """The engine's input pipe, opened through /proc to look at: nothing is read from it."""
    return os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)


def queued(fd):
    """The bytes waiting in a pipe."""
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return buf[0]


def writers_gone(fd):
    """Whether every writing end of the pipe has been closed."""
    p = select.poll()
    p.register(fd, select.POLLIN)
    return any(ev & select.POLLHUP for _, ev in p.poll(0))


def test_an_engine_that_stops_reading_holds_a_command_for_5_s_then_it_is_replaced_and_the_window_comes_back(
        desktop):
    desktop.install_bundle(engine="spy")
    engine_that_stops_reading(desktop)
    launcher, wid, pid = started(desktop)
    pipe = engine_input(pid)
    try:
        keys(desktop, "shift+Tab", "shift+Tab", "Return")  # the workspace button: a short listOrgs line
        list_orgs = len('{"cmd":"listOrgs"}\n')
        wait_for(lambda: queued(pipe) == list_orgs, "the listOrgs line to reach the engine's input")
        # The second workspace's name makes its selectOrg line longer than the whole pipe.
        long_name = "W" * 6000
        before = window_pixels(desktop.sandbox, wid)
        desktop.spy.send_json({"evt": "orgSelect", "orgs": [{"id": "a", "name": "A", "locale": "en"},
                                                             {"id": "b", "name": long_name, "locale": "en"}]})
        wait_repainted(desktop.sandbox, wid, before, "the workspace menu to open")
        keys(desktop, "Tab", "Tab", "Return")
        chosen = time.monotonic()
        # The write waits for room, then gives up: the launcher closes the engine's input, so that
        # an engine that ends can be started afresh.
        wait_for(lambda: writers_gone(pipe), "the launcher to give the stalled link up", timeout=30)
        held = time.monotonic() - chosen
        print(f"the link was given up {held:.1f} s after the workspace was chosen; the pipe holds {queued(pipe)} bytes")
        assert held >= 4.5, "the write gave up before the engine had the whole stall limit to take it"
        assert list_orgs <= queued(pipe) < list_orgs + len(long_name), "the long line never arrives whole"
        # The window answers a close request again.
        subprocess.run(["wmctrl", "-i", "-c", hex(wid)], env=desktop.sandbox.env(), check=True)
        wait_for(lambda: not is_viewable(desktop.sandbox, wid), "the window to answer again")
        assert launcher.running()
        # The engine reads nothing, so it never learns that its input ended: a few seconds later
        # it is ended, and a fresh engine takes its place, as the command's text promised.
        wait_for(lambda: not pathlib.Path(f"/proc/{pid}").exists(), "the stalled engine to be ended", timeout=30)
        fresh = desktop.spy.wait_started(count=2)["pid"]
        assert fresh != pid
        desktop.spy.send(status("ja"))
        wait_title(desktop, wid, "ja", "the fresh engine's status to reach the page")
    finally:
        os.close(pipe)


def test_a_command_to_an_engine_whose_input_is_gone_fails_without_ending_the_launcher(desktop):
    # The engine closes its input at once and lives on, as an engine on its way out does: every
    # write the launcher makes to it then meets a pipe without a reader, which raises the
    # broken-pipe signal in a process that has not set it aside.
    desktop.install_bundle(engine="spy")
    install_spy_reading_instead(desktop, "os.close(0)")
    launcher, wid, pid = started(desktop)
    wait_for(lambda: not pathlib.Path(f"/proc/{pid}/fd/0").exists(), "the engine to close its input")
    before = window_pixels(desktop.sandbox, wid)
    keys(desktop, "shift+Tab", "shift+Tab", "Return")  # the workspace button: a listOrgs line
    # The menu opens as the command is sent; the write fails, and the launcher and its reader go on.
    wait_repainted(desktop.sandbox, wid, before, "the workspace menu to open")
    desktop.spy.send(status("ja"))
    wait_title(desktop, wid, "ja", "a status after the failed command to reach the page")
    assert launcher.running()
    assert desktop.spy.alive(pid), "the engine was not restarted: it never ended"
