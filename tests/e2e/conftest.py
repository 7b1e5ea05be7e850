"""Harness for the tests of the built bundle.

Every test gets its own X server (Xvfb) with openbox as window manager, optionally trayer as a
tray host, its own session bus, and its own HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME and TMPDIR, so
that single-instance guards and engine state never meet another test's or a developer's own
launcher. The launcher runs from a private copy of the bundle whose halvorin-desk is a spy engine
(spy_engine.py) or is missing. The launcher is driven only from outside: through the X server,
through files, and through the spy engine.
"""

import json
import os
import pathlib
import re
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parents[1]
LAUNCHER_NAME = "tarnik-launcher"
ENGINE_NAME = "halvorin-desk"

# Generous deadlines: the machine may be busy building; nothing here measures speed.
START_DEADLINE = 60.0
DEADLINE = 20.0


def bundle_source() -> pathlib.Path:
    return pathlib.Path(os.environ.get("TARNIK_E2E_BUNDLE", REPO / "build" / "debug" / "TARNIK.app"))


def bundle_bin(bundle: pathlib.Path) -> pathlib.Path:
    return bundle / "Contents" / "MacOS"


# ---------------------------------------------------------------------------------------------
# waiting


def wait_for(condition, what, timeout=DEADLINE, interval=0.1):
    """Polls `condition` until it returns something truthy and returns that; fails with `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def stays(condition, what, duration=2.0, interval=0.1):
    """Checks that `condition` holds the whole time (for things that must not happen)."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        assert condition(), what
        time.sleep(interval)


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie has ended; only its parent has not collected it yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# ---------------------------------------------------------------------------------------------
# the per-test sandbox


class Sandbox:
    """Folders and environment of one test. The paths are short on purpose: the single-instance
    socket lives in XDG_RUNTIME_DIR and a Unix socket path has at most 107 bytes."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tk-"))
        self.home = self.root / "home"
        self.run = self.root / "run"
        self.data = self.root / "data"
        self.tmp = self.root / "tmp"
        self.logs = self.root / "logs"
        self.spy = self.root / "spy"
        self.bin = self.root / "programs"  # programs of the test's own, found before the system's
        for d in (self.home, self.run, self.data, self.tmp, self.logs, self.spy, self.bin):
            d.mkdir()
        self.run.chmod(0o700)
        self.display = None
        self.bus = None

    def env(self) -> dict:
        env = {
            "PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin",
            "HOME": str(self.home),
            "USER": os.environ.get("USER", "root"),
            "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "root")),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "XDG_RUNTIME_DIR": str(self.run),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "TMPDIR": str(self.tmp),
            # Under Xvfb, WebKit may paint nothing until compositing is settled.
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        }
        if self.display is not None:
            env["DISPLAY"] = f":{self.display}"
        if self.bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env


class Processes:
    """Helper processes of a test (X server, window manager, tray host, bus), ended in reverse."""

    def __init__(self):
        self.procs = []

    def start(self, name, args, log_dir, **kw):
        out = open(log_dir / f"{name}.log", "wb")
        proc = subprocess.Popen(args, stdout=kw.pop("stdout", out), stderr=out, stdin=subprocess.DEVNULL,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(5)


def run_x(sandbox, args, check=True):
    """Runs an X client tool against the test's display and returns its standard output."""
    done = subprocess.run(args, env=sandbox.env(), capture_output=True, timeout=30)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, args))} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode("utf-8", errors="replace")


def start_xvfb(sandbox, procs):
    # -displayfd lets the server pick a free display number and tells it once it accepts clients.
    read_fd, write_fd = os.pipe()
    procs.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                         "-noreset"], sandbox.logs, pass_fds=(write_fd,))
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + START_DEADLINE
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([read_fd], [], [], max(left, 0))
        if not ready:
            raise AssertionError("Xvfb did not report its display number")
        chunk = os.read(read_fd, 16)
        if not chunk:
            raise AssertionError("Xvfb ended before it was ready: " + (sandbox.logs / "xvfb.log").read_text())
        number += chunk
    os.close(read_fd)
    sandbox.display = int(number.strip())


# A session bus that can start the accessibility bus (tests may read the page through it) and no
# other service: the standard session bus would also start the desktop portals, which outlive
# the test, mount a file system in XDG_RUNTIME_DIR and make runs differ between machines.
ALLOWED_SERVICES = ("org.a11y.Bus.service",)
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{address}</listen>
  <servicedir>{services}</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bus(sandbox, procs):
    address = f"unix:path={sandbox.run}/bus"
    services = sandbox.root / "services"
    services.mkdir()
    for name in ALLOWED_SERVICES:
        if (pathlib.Path("/usr/share/dbus-1/services") / name).is_file():
            shutil.copy(pathlib.Path("/usr/share/dbus-1/services") / name, services / name)
    config = sandbox.root / "bus.conf"
    config.write_text(BUS_CONFIG.format(address=address, services=services))
    procs.start("dbus", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"], sandbox.logs,
                env=sandbox.env())
    wait_for(lambda: (sandbox.run / "bus").exists(), "the session bus", START_DEADLINE)
    sandbox.bus = address


def start_openbox(sandbox, procs):
    procs.start("openbox", ["openbox", "--sm-disable"], sandbox.logs, env=sandbox.env())
    wait_for(lambda: "window id #" in run_x(sandbox, ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False),
             "openbox to announce itself", START_DEADLINE)
    # Openbox announces itself before it is ready, and a window mapped in between is never managed.
    # So a probe window is mapped until one is really managed.
    deadline = time.monotonic() + START_DEADLINE
    while True:
        probe = subprocess.Popen(["xmessage", "-name", "wm-probe", "-title", "wm-probe", "wm-probe"], env=sandbox.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: any(p == probe.pid or t == "wm-probe" for _, p, t in managed_windows(sandbox)),
                     "openbox to manage a probe window", 3.0)
            managed = True
        except AssertionError:
            managed = False
        probe.kill()
        probe.wait()
        if managed:
            break
        if time.monotonic() > deadline:
            raise AssertionError("openbox never managed a window")
    wait_for(lambda: not any(t == "wm-probe" for _, _, t in managed_windows(sandbox)), "the probe window to go")


def start_dunst(sandbox, procs):
    """dunst, a desktop's notification server from Debian's packages, on the test's display and
    session bus, with its packaged settings; returns its process once it serves the bus."""
    proc = procs.start("dunst", ["dunst"], sandbox.logs, env=sandbox.env())
    wait_for(lambda: subprocess.run(["dunstctl", "is-paused"], env=sandbox.env(), capture_output=True,
                                    timeout=30).returncode == 0, "dunst to serve notifications", START_DEADLINE)
    return proc


# ---------------------------------------------------------------------------------------------
# windows


def managed_windows(sandbox):
    """Windows the window manager manages: (id, pid, title) per window."""
    out = run_x(sandbox, ["wmctrl", "-l", "-p"], check=False)
    windows = []
    for line in out.splitlines():
        parts = line.split(None, 4)
        if len(parts) >= 4:
            windows.append((int(parts[0], 16), int(parts[2]), parts[4] if len(parts) > 4 else ""))
    return windows


def windows_of(sandbox, pid):
    return [w for w, p, _ in managed_windows(sandbox) if p == pid]


def _unescape_xprop(text):
    # xprop writes bytes it cannot show as octal escapes; turn them back into UTF-8.
    raw = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), text.encode("utf-8"))
    raw = raw.replace(b'\\"', b'"').replace(b"\\\\", b"\\")
    return raw.decode("utf-8", errors="replace")


def window_title(sandbox, wid):
    out = run_x(sandbox, ["xprop", "-id", hex(wid), "-notype", "_NET_WM_NAME"], check=False)
    m = re.search(r'_NET_WM_NAME = "(.*)"\s*$', out, re.S)
    return _unescape_xprop(m.group(1)) if m else None


def window_info(sandbox, wid):
    """Map state and client geometry as xwininfo reports them."""
    out = run_x(sandbox, ["xwininfo", "-id", hex(wid)], check=False)
    info = {}
    for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"), ("width", "Width"),
                       ("height", "Height")):
        m = re.search(rf"^\s*{label}:\s*(-?\d+)", out, re.M)
        if m:
            info[key] = int(m.group(1))
    m = re.search(r"Map State:\s*(\w+)", out)
    info["map_state"] = m.group(1) if m else None
    return info


def is_viewable(sandbox, wid):
    return window_info(sandbox, wid).get("map_state") == "IsViewable"


def wm_state(sandbox, wid):
    """ICCCM state: "Normal", "Iconic" (minimised), or "Withdrawn" (hidden by its program)."""
    out = run_x(sandbox, ["xprop", "-id", hex(wid), "WM_STATE"], check=False)
    m = re.search(r"window state:\s*(\w+)", out)
    return m.group(1) if m else "Withdrawn"


def net_wm_state(sandbox, wid):
    out = run_x(sandbox, ["xprop", "-id", hex(wid), "_NET_WM_STATE"], check=False)
    return set(re.findall(r"_NET_WM_STATE_\w+", out))


def active_window(sandbox):
    out = run_x(sandbox, ["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


def is_shown_and_focused(sandbox, wid):
    return is_viewable(sandbox, wid) and wm_state(sandbox, wid) == "Normal" and active_window(sandbox) == wid


def screenshot(sandbox, path, wid=None):
    target = hex(wid) if wid is not None else "root"
    subprocess.run(["import", "-window", target, str(path)], env=sandbox.env(), capture_output=True, timeout=30)


def tree_windows(sandbox, wid):
    """The windows below `wid`: (depth, id, width, height, absolute x, absolute y) per window, where
    its own children have depth 0."""
    out = run_x(sandbox, ["xwininfo", "-tree", "-id", hex(wid)], check=False)
    pattern = re.compile(r"^(\s*)(0x[0-9a-f]+) .*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$")
    found = []
    base = None
    for line in out.splitlines():
        m = pattern.match(line)
        if not m:
            continue
        indent = len(m.group(1))
        if base is None:
            base = indent
        found.append(((indent - base) // 3, int(m.group(2), 16), int(m.group(3)), int(m.group(4)),
                      int(m.group(5)), int(m.group(6))))
    return found


def mapped_popup_menus(sandbox):
    """Top-level windows of type popup menu that are on screen: (id, x, y, width, height)."""
    out = run_x(sandbox, ["xwininfo", "-root", "-children"], check=False)
    menus = []
    for wid in re.findall(r"^\s*(0x[0-9a-f]+)", out, re.M):
        wid = int(wid, 16)
        kind = run_x(sandbox, ["xprop", "-id", hex(wid), "_NET_WM_WINDOW_TYPE"], check=False)
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" not in kind and "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" not in kind:
            continue
        info = window_info(sandbox, wid)
        if info.get("map_state") == "IsViewable":
            menus.append((wid, info["x"], info["y"], info["width"], info["height"]))
    return menus


def window_pixels(sandbox, wid):
    """The window's pixels as (width, height, rgb bytes)."""
    done = subprocess.run(["import", "-window", hex(wid), "-depth", "8", "ppm:-"], env=sandbox.env(),
                          capture_output=True, timeout=30)
    data = done.stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        raise AssertionError("could not capture the window's pixels: " + done.stderr.decode(errors="replace"))
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():m.end() + w * h * 3]


def wait_repainted(sandbox, wid, before, what, timeout=DEADLINE):
    """Waits until the window's pixels differ from `before` (a window_pixels result): the page
    has drawn what it was waiting for (a menu opened, a note shown)."""
    wait_for(lambda: window_pixels(sandbox, wid) != before, what, timeout, interval=0.2)


def wmctrl_maximize(sandbox, wid):
    run_x(sandbox, ["wmctrl", "-i", "-r", hex(wid), "-b", "add,maximized_vert,maximized_horz"], check=False)


def xdotool(sandbox, *args):
    run_x(sandbox, ["xdotool", *map(str, args)])


# ---------------------------------------------------------------------------------------------
# the spy engine


class Spy:
    """What the spy engine recorded, and the way to make it speak."""

    def __init__(self, folder: pathlib.Path):
        self.dir = folder

    def _read(self, name):
        try:
            return (self.dir / name).read_bytes()
        except FileNotFoundError:
            return b""

    def starts(self):
        return [json.loads(line) for line in self._read("starts.log").splitlines() if line.strip()]

    def wait_started(self, count=1, timeout=START_DEADLINE):
        return wait_for(lambda: len(self.starts()) >= count and self.starts()[count - 1],
                        f"engine start number {count}", timeout)

    def latest_pid(self):
        starts = self.starts()
        assert starts, "the engine was never started"
        return starts[-1]["pid"]

    def stdin_bytes(self, pid=None):
        return self._read(f"stdin-{pid or self.latest_pid()}.log")

    def stdin_lines(self, pid=None):
        return self.stdin_bytes(pid).decode("utf-8", errors="replace").splitlines()

    def events(self):
        return self._read("events.log").decode().splitlines()

    def saw_eof(self, pid=None):
        return f"stdin-eof {pid or self.latest_pid()}" in self.events()

    def alive(self, pid=None):
        return pid_alive(pid or self.latest_pid())

    def send(self, data):
        """Makes the running engine write `data` (text or bytes) to its standard output as is."""
        if isinstance(data, str):
            data = data.encode()
        with open(self.dir / "outbox", "ab") as f:
            f.write(data)

    def say_at_start(self, obj):
        """Makes every engine started from now on write this object as its first line, at once."""
        (self.dir / "initial").write_text(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")

    def stdout_sent(self, pid=None):
        """Whether the engine has written everything sent so far to its standard output."""
        pid = pid or self.latest_pid()
        size = len(self._read("outbox"))
        wrote = [int(e.split()[2]) for e in self.events() if e.startswith(f"wrote {pid} ")]
        return bool(wrote) and wrote[-1] >= size

    def send_json(self, obj):
        self.send(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")

    def exit(self, code, pid=None):
        with open(self.dir / "control", "a") as f:
            f.write(f"exit {pid or self.latest_pid()} {code}\n")


# ---------------------------------------------------------------------------------------------
# the launcher


class Launcher:
    def __init__(self, sandbox, proc, name):
        self.sandbox = sandbox
        self.proc = proc
        self.name = name

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=DEADLINE):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"launcher {self.name} still running after {timeout:.0f} s") from None

    def kill(self, sig=signal.SIGKILL):
        os.kill(self.proc.pid, sig)

    def windows(self):
        return windows_of(self.sandbox, self.pid)

    def wait_window(self, timeout=START_DEADLINE):
        """The launcher's managed window, once it is on screen."""
        return wait_for(lambda: next((w for w in self.windows() if is_viewable(self.sandbox, w)), None),
                        f"a window of launcher {self.name}", timeout, interval=0.2)

    def log(self):
        return (self.sandbox.logs / f"{self.name}.log").read_text(errors="replace")


class Desktop:
    """One test's desktop: display, window manager, optional tray host, and the launcher bundle."""

    def __init__(self, sandbox, procs):
        self.sandbox = sandbox
        self.procs = procs
        self.bundle = None
        self.spy = Spy(sandbox.spy)
        self.launchers = []
        self.tray_pid = None

    # -- bundle

    def install_bundle(self, engine="spy"):
        """engine: "spy" (the scripted spy), "real" (the built halvorin-desk) or "missing"."""
        source = bundle_source()
        launcher = bundle_bin(source) / LAUNCHER_NAME
        if not launcher.is_file():
            raise AssertionError(f"no built launcher at {launcher}; build the bundle first")
        self.bundle = self.sandbox.root / "TARNIK.app"
        shutil.copytree(source, self.bundle, symlinks=True)
        engine_path = bundle_bin(self.bundle) / ENGINE_NAME
        if engine == "real":
            if not engine_path.is_file():
                raise AssertionError(f"no built engine at {bundle_bin(source) / ENGINE_NAME}")
            return
        if engine_path.exists():
            engine_path.unlink()
        if engine == "spy":
            text = (HERE / "spy_engine.py").read_text().replace("@SPY_DIR@", str(self.sandbox.spy))
            engine_path.write_text(text)
            engine_path.chmod(0o755)
        elif engine != "missing":
            raise ValueError(engine)

    # -- launcher

    def launch(self, cwd=None):
        if self.bundle is None:
            self.install_bundle()
        name = f"launcher{len(self.launchers) + 1}"
        out = open(self.sandbox.logs / f"{name}.log", "wb")
        proc = subprocess.Popen([str(bundle_bin(self.bundle) / LAUNCHER_NAME)], env=self.sandbox.env(),
                                cwd=str(cwd or self.sandbox.home), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        launcher = Launcher(self.sandbox, proc, name)
        self.launchers.append(launcher)
        return launcher

    def stop_launchers(self):
        for launcher in self.launchers:
            # Each launch has its own process group, which also holds its engine and web processes.
            try:
                os.killpg(launcher.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            launcher.proc.wait(10)
        for start in self.spy.starts():
            if pid_alive(start["pid"]):
                os.kill(start["pid"], signal.SIGKILL)

    # -- tray

    def start_tray(self):
        proc = self.procs.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                           "--height", "32", "--transparent", "false", "--expand", "true",
                                           "--SetDockType", "true"], self.sandbox.logs, env=self.sandbox.env())
        self.tray_pid = proc.pid
        try:
            wait_for(lambda: self.tray_panel(), "the tray host's panel", START_DEADLINE)
        except AssertionError as e:
            raise AssertionError(f"{e}; trayer exit status {proc.poll()}, windows {managed_windows(self.sandbox)}, "
                                 f"log: {(self.sandbox.logs / 'trayer.log').read_text(errors='replace')}") from None

    def tray_panel(self):
        return next(iter(windows_of(self.sandbox, self.tray_pid)), None)

    def tray_icons(self):
        """Icons embedded in the tray host: (id, centre x, centre y, width, height)."""
        panel = self.tray_panel()
        if panel is None:
            return []
        icons = []
        # The host puts one socket per icon into its panel; the icon's own window sits in it.
        for depth, wid, w, h, x, y in tree_windows(self.sandbox, panel):
            if depth == 1 and w > 1 and h > 1:
                icons.append((wid, x + w // 2, y + h // 2, w, h))
        return icons

    def wait_tray_icon(self, timeout=START_DEADLINE):
        """The first tray icon, once it is on screen and has stopped moving: the host grows its panel
        and moves it along its edge as icons arrive, and a click aimed at a moving icon misses."""
        last = []

        def settled():
            icons = [i for i in self.tray_icons() if is_viewable(self.sandbox, i[0])]
            icon = icons[0] if icons else None
            last.append(icon)
            return icon if icon is not None and last[-3:] == [icon] * 3 else None

        return wait_for(settled, "an icon in the tray", timeout, interval=0.2)

    def click_tray(self, button=1, repeat=1):
        _, x, y, _, _ = self.wait_tray_icon()
        xdotool(self.sandbox, "mousemove", x, y)
        if repeat == 1:
            xdotool(self.sandbox, "click", button)
        else:
            xdotool(self.sandbox, "click", "--repeat", repeat, "--delay", 80, button)

    def choose_tray_item(self, index, count=5):
        """Opens the tray menu with a right click and clicks its item number `index` (from 0, the
        headline's row; `count` rows in all)."""
        self.click_tray(button=3)
        menu = wait_for(lambda: next(iter(mapped_popup_menus(self.sandbox)), None), "the tray menu")
        _, x, y, w, h = menu
        item_height = h / count
        xdotool(self.sandbox, "mousemove", x + w // 2, int(y + item_height * index + item_height / 2))
        time.sleep(0.3)  # let the menu see the pointer over the item before the click
        xdotool(self.sandbox, "click", 1)


# ---------------------------------------------------------------------------------------------
# fixtures


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


def _failed(request):
    return any(getattr(request.node, "report_" + when, None) is not None and
               getattr(request.node, "report_" + when).failed for when in ("setup", "call"))


def _copy_regular_file(source, target):
    """Copies what can be read later; a bus socket or a pipe left by the test's services cannot be
    copied, and one of them must not cost the logs of the failure."""
    if stat.S_ISREG(os.lstat(source).st_mode):
        shutil.copy2(source, target)


def _keep_artifacts(request, sandbox):
    """Leaves the logs, spy records and screenshot of a failed test where they can be looked at."""
    target_root = os.environ.get("TARNIK_E2E_ARTIFACTS")
    if target_root:
        target = pathlib.Path(target_root) / re.sub(r"[^\w.-]+", "_", request.node.nodeid)
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(sandbox.root, target, ignore=shutil.ignore_patterns("TARNIK.app", "run", "home"),
                        symlinks=True, copy_function=_copy_regular_file, dirs_exist_ok=True)
        shutil.rmtree(sandbox.root, ignore_errors=True)
    else:
        target = sandbox.root
    _kept_artifacts.append((request.node.nodeid, target))


_kept_artifacts = []


def pytest_terminal_summary(terminalreporter):
    for nodeid, target in _kept_artifacts:
        terminalreporter.write_line(f"artifacts of {nodeid}: {target}")


@pytest.fixture
def sandbox(request):
    box = Sandbox()
    (box.root / "test.txt").write_text(f"{request.node.nodeid}\npytest pid {os.getpid()}\n")
    yield box
    if _failed(request):
        _keep_artifacts(request, box)
    else:
        shutil.rmtree(box.root, ignore_errors=True)


@pytest.fixture
def desktop(request, sandbox):
    """An X display with openbox and a session bus; the bundle copy comes from `install_bundle`."""
    procs = Processes()
    desk = Desktop(sandbox, procs)
    try:
        start_xvfb(sandbox, procs)
        start_bus(sandbox, procs)
        start_openbox(sandbox, procs)
        yield desk
    finally:
        if _failed(request) and sandbox.display is not None:
            screenshot(sandbox, sandbox.root / "screen.png")
        desk.stop_launchers()
        procs.stop_all()
        # Nothing should have mounted anything here; if something did, the folder could not be removed.
        doc = sandbox.run / "doc"
        if os.path.ismount(doc):
            subprocess.run(["fusermount3", "-u", str(doc)], capture_output=True, timeout=30)


@pytest.fixture
def tray_desktop(desktop):
    """A desktop with a tray host (trayer) running before the launcher starts."""
    desktop.start_tray()
    return desktop


# ---------------------------------------------------------------------------------------------
# Wayland


def start_weston(sandbox, procs):
    """Weston's headless back end as the test's Wayland display, with screenshots allowed (--debug
    lets weston-screenshooter read the screen); returns the display's socket name."""
    socket = "wayland-tk"
    procs.start("weston", ["weston", "--backend=headless-backend.so", "--use-pixman", "--debug", f"--socket={socket}",
                           "--idle-time=0", "--width=1280", "--height=800", "--no-config"], sandbox.logs,
                env=sandbox.env())
    wait_for(lambda: (sandbox.run / socket).exists(), "weston's socket", START_DEADLINE)
    return socket


def wayland_screen_pixels(sandbox):
    """The Wayland screen's pixels as (width, height, rgb bytes), through weston-screenshooter."""
    shots = sandbox.root / "shots"
    shots.mkdir(exist_ok=True)
    for old in shots.glob("*.png"):
        old.unlink()
    subprocess.run(["weston-screenshooter"], env=sandbox.env(), cwd=shots, capture_output=True, timeout=30)
    taken = sorted(shots.glob("*.png"))
    if not taken:
        return 0, 0, b""
    done = subprocess.run(["convert", str(taken[-1]), "-depth", "8", "ppm:-"], capture_output=True, timeout=30)
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", done.stdout)
    if not m:
        return 0, 0, b""
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, done.stdout[m.end():m.end() + w * h * 3]


@pytest.fixture
def wayland_desktop(request, sandbox):
    """A Wayland session (Weston, headless) with a session bus and no X display at all, so the
    toolkit can only take Wayland."""
    procs = Processes()
    desk = Desktop(sandbox, procs)
    try:
        start_bus(sandbox, procs)
        socket = start_weston(sandbox, procs)
        x_env = sandbox.env
        sandbox.env = lambda: dict(x_env(), WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland")
        yield desk
    finally:
        desk.stop_launchers()
        procs.stop_all()
