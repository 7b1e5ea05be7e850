"""What the user-flow tests drive besides the bundle: the local stand-ins of the sign-in and update
services, a real browser as the system's opener, the page as assistive technology reads it, and
a newer signed release of the launcher.

The launcher has no settings at run time: the build compiled in where the stand-ins are
(127.0.0.1 with fixed ports in the debug preset). So that a test never meets a developer's own
`make run` on those ports, nor another test, each test runs the stand-ins and the launcher in a
network namespace of its own: its loopback interface, and so those ports, belong to that test
alone, while the X server, the session bus and the files are shared with the test's desktop as
usual. Where no namespace can be made (not root), the stand-ins use the host's ports, and a port
that is taken fails the test with a clear message.

The page is read through the accessibility bus (AT-SPI), as a screen reader reads it: its texts,
buttons and lists, with their places on screen. Clicks and keys go through the X server at those
places. Nothing here reaches into the launcher.
"""

import base64
import contextlib
import fcntl
import hashlib
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from channel import write_signed_manifest
from conftest import (DEADLINE, HERE, LAUNCHER_NAME, REPO, START_DEADLINE, Launcher, active_window, bundle_bin,
                      bundle_source, pid_alive, screenshot, wait_for, window_info, window_pixels, xdotool)

# Screenshots of the main states are kept in docs/e2e for the README; a normal run leaves them alone.
DOCS_ENV = "TARNIK_E2E_DOCS"
DOCS_DIR = REPO / "docs" / "e2e"

BRAND_BLUE = (0x09, 0x15, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)

# The texts the tests look for, as the page's text table has them.
TEXTS = {
    "ko": {
        "launcherTitle": "TARNIK 런처", "continueApple": "Apple로 계속하기", "continueGoogle": "Google로 계속하기",
        "update": "업데이트", "latestVersion": "최신 버전", "updateFailed": "업데이트 실패", "logout": "로그아웃",
        "updateCheckFailed": "업데이트 확인 실패 — 클릭해 재시도", "updateChannelOutOfDate": "업데이트 채널이 오래되었습니다",
        "downloadingUpdate": "다운로드 중…",
        "workspacePlaceholder": "워크스페이스", "dbRootLabel": "TARNIK 데이터베이스 루트폴더 위치",
        "rejectTitle": "다른 PC에서 실행 중", "retry": "다시 시도",
        "updateMoveApp": "TARNIK을 응용 프로그램 폴더로 옮긴 뒤 다시 열어 주세요.",
        "updateMoveAppLinux": "TARNIK을 내 소유의 폴더로 옮긴 뒤 그곳에서 다시 시작해 주세요.",
        "updateWrongSignature": "이 업데이트는 다른 버전용으로 서명되어 설치하지 않았습니다.",
        "updateRolledBack": "버전 {new}을(를) 시작하지 못해 버전 {kept}을(를) 유지했습니다.",
        "updateNoSpace": "디스크 공간이 부족해 업데이트하지 않았습니다. 공간을 확보한 뒤 다시 시도하세요.",
    },
    "ja": {
        "launcherTitle": "TARNIK ランチャー", "latestVersion": "最新バージョンです", "logout": "ログアウト",
        "dbRootLabel": "TARNIK データベースのルートフォルダ",
    },
}

FOLDER_PICKER_TITLE = "작업 폴더(TARNIK 루트) 선택"

# A demo account of the sign-in stand-in, and what an engine says when that account is signed in
# to a Korean workspace.
EMAIL, NAME = "aoi.sato@example.com", "佐藤 葵"
SIGNED_IN = {"evt": "status", "loggedIn": True, "rejected": False, "email": EMAIL, "name": NAME, "orgId": "ws-seoul",
             "orgName": "서울 스튜디오", "orgLocale": "ko", "root": None}


# ---------------------------------------------------------------------------------------------
# the bundle's compiled-in settings


def build_settings(bundle: pathlib.Path) -> dict:
    """The settings the bundle was built with, from the CMake cache of its build folder."""
    cache = bundle.parent / "CMakeCache.txt"
    if not cache.is_file():
        raise AssertionError(f"no {cache}: the user-flow tests need the bundle's build folder")
    values = {}
    for line in cache.read_text().splitlines():
        m = re.match(r"^(TARNIK_[A-Z0-9_]+|CMAKE_BUILD_TYPE):[A-Z]+=(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


class StandIns:
    """Where the bundle expects the sign-in back end, Google's page and the update host."""

    def __init__(self, settings):
        self.settings = settings
        auth = urllib.parse.urlsplit(settings.get("TARNIK_AUTH_BASE_URL", ""))
        google = urllib.parse.urlsplit(settings.get("TARNIK_GOOGLE_AUTH_ENDPOINT", ""))
        update = urllib.parse.urlsplit(settings.get("TARNIK_UPDATE_MANIFEST_URL", ""))
        local = all(u.scheme == "http" and u.hostname == "127.0.0.1" and u.port for u in (auth, google, update))
        if not local or google.port != auth.port or google.path != "/o/oauth2/v2/auth" or \
                update.path != "/launcher/portable-latest.json":
            pytest.skip("the bundle was built for real services, not for the local stand-ins (use the debug preset)")
        self.auth_port = auth.port
        self.update_port = update.port
        self.client_id = settings.get("TARNIK_GOOGLE_CLIENT_ID", "")
        self.version = settings.get("TARNIK_VERSION", "")
        self.public_key = settings.get("TARNIK_UPDATE_PUBLIC_KEY", "")
        self.update_base = f"http://127.0.0.1:{self.update_port}/launcher/"


def tested_stand_ins():
    return StandIns(build_settings(bundle_source()))


# ---------------------------------------------------------------------------------------------
# a network of the test's own

_namespaces = None


def private_network_available() -> bool:
    global _namespaces
    if _namespaces is None:
        _namespaces = os.geteuid() == 0 and shutil.which("unshare") is not None and \
            shutil.which("nsenter") is not None and \
            subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0
    return _namespaces


class XSocketKeeper:
    """Keeps the path of the test's X server socket in place for programs in the test's network.

    Programs in another network cannot reach the X server's abstract socket, only its socket file
    in /tmp/.X11-unix. An X server started elsewhere on the machine with -displayfd probes display
    numbers by creating that file and removing it again when the number is taken, and so removes
    the file of a running server; programs on the host's network do not notice, ours could no
    longer connect. A second name for the same socket, kept in the test's folder, puts it back."""

    def __init__(self, sandbox):
        self.path = pathlib.Path(f"/tmp/.X11-unix/X{sandbox.display}")
        self.spare = sandbox.run / f"X{sandbox.display}"
        self.stopped = threading.Event()
        self.thread = None
        try:
            os.link(self.path, self.spare)
        except OSError:
            return  # another file system: nothing to keep it with
        self.thread = threading.Thread(target=self._keep, daemon=True)
        self.thread.start()

    def _keep(self):
        while not self.stopped.wait(0.02):
            try:
                os.stat(self.path)
            except FileNotFoundError:
                with contextlib.suppress(OSError):
                    os.link(self.spare, self.path)

    def stop(self):
        # Before the X server ends, so that its socket file goes with it.
        self.stopped.set()
        if self.thread is not None:
            self.thread.join(5)


# ---------------------------------------------------------------------------------------------
# the stand-ins


def devstack_path() -> pathlib.Path:
    path = bundle_source().parent / "tools" / "devstack" / "tarnik-devstack"
    if not path.is_file():
        raise AssertionError(f"no stand-ins at {path}; build the target tarnik-devstack")
    return path


class Devstack:
    """tarnik-devstack on the ports the bundle was built for, in the test's own network when it
    can have one."""

    def __init__(self, desktop, stand_ins, update_dir=None, auto_account=None, update_rate=None, cut_once=False):
        self.sandbox = desktop.sandbox
        self.private = private_network_available()
        args = [str(devstack_path()), "--auth-port", str(stand_ins.auth_port), "--update-port",
                str(stand_ins.update_port), "--client-id", stand_ins.client_id]
        if update_dir is not None:
            args += ["--update-dir", str(update_dir)]
        if auto_account is not None:
            args += ["--auto-account", auto_account]
        if update_rate is not None:
            args += ["--update-rate", str(update_rate)]
        if cut_once:
            # The first download of each archive and delta breaks off halfway.
            args += ["--update-cut-once"]
        if self.private:
            # A new network has its loopback interface down.
            ip = shutil.which("ip", path=f"{os.environ.get('PATH', '')}:/usr/sbin:/sbin") or "ip"
            args = ["unshare", "-n", "--", "sh", "-c", f'{ip} link set lo up && exec "$0" "$@"', *args]
        self.log = self.sandbox.logs / "devstack.log"
        self.proc = desktop.procs.start("devstack", args, self.sandbox.logs, stdout=subprocess.PIPE)
        self._wait_ready(stand_ins)

    def _wait_ready(self, stand_ins):
        out = b""
        deadline = time.monotonic() + START_DEADLINE
        while out.count(b"\n") < 2:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                try:
                    code = self.proc.wait(10) if ready else None
                except subprocess.TimeoutExpired:
                    code = None
                log = self.log.read_text(errors="replace")
                if "cannot listen" in log:
                    raise AssertionError(
                        f"the stand-ins cannot take the ports the bundle was built for ({stand_ins.auth_port}, "
                        f"{stand_ins.update_port}); is a `make run` running? {log.strip()}")
                raise AssertionError(f"the stand-ins did not start (exit status {code}): {log.strip()}")
            out += chunk
        lines = out.decode().splitlines()
        assert lines[:2] == [f"auth http://127.0.0.1:{stand_ins.auth_port}",
                             f"update http://127.0.0.1:{stand_ins.update_port}"], lines

    def command_prefix(self):
        """What starts a program in the stand-ins' network."""
        return ["nsenter", f"--net=/proc/{self.proc.pid}/ns/net", "--"] if self.private else []

    def _logged(self):
        """The request lines logged so far: (service, method, path, status, body bytes sent or None)
        each. The update host adds the body bytes to its lines; the sign-in stand-ins do not."""
        found = []
        for line in self.log.read_text(errors="replace").splitlines():
            parts = line.split()
            if len(parts) not in (4, 5) or parts[0] not in ("auth", "update"):
                continue
            if not all(p.isdigit() for p in parts[3:]):
                continue
            sent = int(parts[4]) if len(parts) == 5 else None
            found.append((parts[0], parts[1], parts[2], int(parts[3]), sent))
        return found

    def requests(self):
        """The requests served so far: (service, method, path, status) each."""
        return [entry[:4] for entry in self._logged()]

    def served_bytes(self, path):
        """The body bytes the update host has sent for `path` so far, over all its requests: a
        broken-off download counts what really went out, not what was announced."""
        return sum(sent for service, _, logged_path, _, sent in self._logged()
                   if service == "update" and logged_path == path and sent is not None)


# ---------------------------------------------------------------------------------------------
# the system browser

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=800,600",
                  # Let the page's entry animation finish before the screenshot is taken.
                  "--virtual-time-budget=2000"]


class _Opener:
    """What every test browser keeps: the URLs it was asked to open, one per line."""

    def opened(self):
        try:
            return (self.dir / "opened.log").read_text().splitlines()
        except FileNotFoundError:
            return []


class Browser(_Opener):
    """Headless Chromium as the desktop's opener: the launcher starts `xdg-open URL` from its search
    path, and the test's own `xdg-open` loads the URL in a fresh browser profile, follows every
    redirect, and keeps the DOM and a screenshot of the page it ends on."""

    def __init__(self, sandbox, language="en-US"):
        self.dir = sandbox.root / "browser"
        self.bin = sandbox.root / "bin"
        self.dir.mkdir()
        self.bin.mkdir()
        chromium = shutil.which("chromium") or "/usr/bin/chromium"
        flags = " ".join(CHROMIUM_FLAGS + [f"--lang={language}", f"--accept-lang={language}"])
        opener = self.bin / "xdg-open"
        opener.write_text(f"""#!/bin/sh
# The test desktop's browser: opens "$1" in headless Chromium and keeps what it ended on.
dir='{self.dir}'
n=$(date +%s%N)
printf '%s\\n' "$1" >>"$dir/opened.log"
timeout 90 '{chromium}' {flags} --user-data-dir="$dir/profile-$n" --screenshot="$dir/page-$n.png" \\
  --dump-dom "$1" >"$dir/page-$n.part" 2>"$dir/chromium-$n.log"
echo $? >"$dir/status-$n"
mv "$dir/page-$n.part" "$dir/page-$n.html"
rm -rf "$dir/profile-$n"
""")
        opener.chmod(0o755)

    def pages(self):
        """The pages the browser finished loading, oldest first: (DOM text, screenshot path)."""
        return [(p.read_text(errors="replace"), p.with_suffix(".png")) for p in sorted(self.dir.glob("page-*.html"))]

    def wait_page(self, timeout=START_DEADLINE):
        return wait_for(lambda: self.pages()[-1] if self.pages() else None, "the browser to load a page", timeout)


class StandInBrowser(_Opener):
    """The project's stand-in browser (tools/devstack/stand-in-browser) as the desktop's opener, as
    `make run` sets it up on a virtual display. What it does at the stand-in Google page is chosen
    before each press of the Google button with `act`; it keeps every URL it was given and the
    pages it ended on."""

    PROGRAM = REPO / "tools" / "devstack" / "stand-in-browser"

    def __init__(self, sandbox, language="en-US"):
        self.dir = sandbox.root / "browser"
        self.bin = sandbox.root / "bin"
        self.dir.mkdir()
        self.bin.mkdir()
        self.act()
        opener = self.bin / "xdg-open"
        opener.write_text(f"""#!/bin/sh
# The test desktop's browser: the stand-in, told what to do by the test.
exec /usr/bin/python3 '{self.PROGRAM}' --record '{self.dir}' --lang '{language}' $(cat '{self.dir}/act') "$1"
""")
        opener.chmod(0o755)

    def act(self, *options):
        """What the browser does next: no options chooses the first account; "--deny", "--stay",
        "--icon-first", "--unavailable" as the program takes them."""
        (self.dir / "act").write_text(" ".join(options) + "\n")

    def pages(self):
        """The pages it ended on, oldest first: (HTML, icon status or None)."""
        found = []
        for page in sorted(self.dir.glob("page-*.html")):
            icon = page.with_name(page.name.replace("page-", "icon-").replace(".html", ".status"))
            found.append((page.read_text(errors="replace"), int(icon.read_text()) if icon.is_file() else None))
        return found

    def wait_pages(self, count, timeout=START_DEADLINE):
        return wait_for(lambda: self.pages() if len(self.pages()) >= count else None,
                        f"the browser to end on page {count}", timeout)

    def redirect_port(self, index=-1):
        """The loopback port the launcher's URL number `index` redirected to."""
        m = re.search(r"redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2F&", self.opened()[index])
        assert m, self.opened()[index]
        return int(m.group(1))


# ---------------------------------------------------------------------------------------------
# the page, as assistive technology reads it


class Node:
    """One accessible object: a window, a text, a button, a list item."""

    def __init__(self, data):
        self.role = data.get("role", "")
        self.name = data.get("name", "")
        self.text = data.get("text", "")
        self.value = data.get("value")
        self.box = tuple(data.get("box", (0, 0, 0, 0)))
        self.states = frozenset(data.get("states", ()))
        self.children = [Node(c) for c in data.get("children", ())]

    @property
    def label(self):
        return self.name or self.text

    @property
    def enabled(self):
        return "enabled" in self.states or "sensitive" in self.states

    @property
    def on_screen(self):
        x, y, w, h = self.box
        return "showing" in self.states and w > 0 and h > 0 and x > -10000 and y > -10000

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find_all(self, role=None, label=None):
        return [n for n in self.walk() if (role is None or n.role == role) and (label is None or n.label == label)]

    def find(self, role=None, label=None):
        found = self.find_all(role, label)
        return found[0] if found else None

    def __repr__(self):
        return f"<{self.role} {self.label!r}>"


class Screen:
    """What one launcher process shows: its windows and, in the main one, the page."""

    def __init__(self, apps):
        self.apps = apps
        self.windows = [w for app in apps for w in app.children]
        self.document = next((n for app in apps for n in app.walk() if n.role == "document web"), None)

    def window(self, title):
        return next((w for w in self.windows if w.name == title and "showing" in w.states), None)

    def page_nodes(self):
        """The page's objects on screen, in document order (the document itself left out)."""
        if self.document is None:
            return []
        return [n for n in self.document.walk() if n is not self.document and n.on_screen]

    def texts(self, root=None):
        """Every text the page (or the object `root` in it) shows, in document order: a button's
        or a list item's label once, not again for the text objects inside it."""
        out = []
        # Objects whose label repeats their content, or that hold nothing but embedded objects.
        containers = ("alert", "dialog", "list box")
        leaves = ("push button", "list item", "combo box", "heading", "section", "paragraph", "image", "label")

        def visit(node):
            label = node.label.replace("\ufffc", "").strip()
            if node.on_screen and label and node.role not in containers:
                out.append(node.label)
                if node.role in leaves:
                    return
            for child in node.children:
                visit(child)

        top = root if root is not None else self.document
        if top is not None:
            for child in top.children:
                visit(child)
        return out

    def outline(self):
        """The whole tree as indented lines, for a person reading a failure."""
        lines = []

        def visit(node, depth):
            lines.append(f"{'  ' * depth}{node.role} {node.label!r} {list(node.box)}"
                         f"{'' if node.enabled else ' (disabled)'}")
            for child in node.children:
                visit(child, depth + 1)

        for app in self.apps:
            visit(app, 0)
        return "\n".join(lines) + "\n"

    def find(self, role=None, label=None):
        return next((n for n in self.page_nodes() if (role is None or n.role == role) and
                     (label is None or n.label == label)), None)

    def find_all(self, role=None, label=None):
        return [n for n in self.page_nodes() if (role is None or n.role == role) and
                (label is None or n.label == label)]

    def buttons(self):
        return {n.label: n for n in self.page_nodes() if n.role == "push button"}

    def view(self):
        """"login", "status" or None, by the controls on screen: the status view has the workspace
        combo, the sign-in view only its two sign-in buttons."""
        if self.find("combo box") is not None:
            return "status"
        if len(self.find_all("push button")) == 2:
            return "login"
        return None

    def pill(self):
        """The update pill: the button after the data-root button."""
        buttons = [n for n in self.page_nodes() if n.role == "push button"]
        root = self.data_root_button()
        if root is None or root not in buttons:
            return None
        at = buttons.index(root)
        return buttons[at + 1] if at + 1 < len(buttons) else None

    def pill_text(self):
        """The pill's text, or None when the status view is not on screen."""
        pill = self.pill()
        return pill.label if pill is not None else None

    def data_root_button(self):
        return next((n for n in self.page_nodes() if n.role == "push button" and
                     any(n.label.startswith(t["dbRootLabel"]) for t in TEXTS.values())), None)

    def modal(self):
        return next((n for n in self.page_nodes() if n.role in ("alert", "dialog")), None)


def read_screen(sandbox, env, pid) -> Screen:
    done = subprocess.run(["/usr/bin/python3", str(HERE / "a11y_tree.py"), str(pid)], env=env, capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        raise AssertionError("could not read the accessibility tree: " + done.stderr.decode(errors="replace")[-2000:])
    return Screen([Node(a) for a in json.loads(done.stdout or b"[]")])


# ---------------------------------------------------------------------------------------------
# a newer signed release


def next_version(version: str) -> str:
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)$", version)
    assert m, f"cannot make a newer version from {version!r}"
    return f"{m.group(1)}.{m.group(2)}.{int(m.group(3)) + 1}"


def signing_key(stand_ins) -> pathlib.Path:
    """The development key of the local builds; its public half must be the bundle's."""
    key = REPO / "build" / "devkeys" / "minisign.key"
    pub = key.with_suffix(".pub")
    if not key.is_file() or not pub.is_file():
        pytest.skip("no development update key in build/devkeys (scripts/configure.sh makes it)")
    if pub.read_text().splitlines()[1] not in stand_ins.public_key.split(","):
        pytest.skip("the bundle does not trust the update key build/devkeys/minisign.pub")
    return key


@contextlib.contextmanager
def _locked(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def build_next_bundle(stand_ins) -> pathlib.Path:
    """The launcher and engine built once more with the next version number and otherwise the same
    settings, in a build folder of their own (kept, so that later runs only build what changed;
    the debug and sanitize suites share it, since their settings are the same)."""
    build = REPO / "build" / "e2e-next"
    wanted = {
        "CMAKE_BUILD_TYPE": stand_ins.settings.get("CMAKE_BUILD_TYPE", "Debug"),
        "TARNIK_VERSION": next_version(stand_ins.version),
        "TARNIK_BUILD_TESTS": "OFF",
    }
    for name in ("TARNIK_AUTH_BASE_URL", "TARNIK_GOOGLE_AUTH_ENDPOINT", "TARNIK_GOOGLE_CLIENT_ID",
                 "TARNIK_UPDATE_MANIFEST_URL", "TARNIK_UPDATE_PUBLIC_KEY"):
        wanted[name] = stand_ins.settings[name]
    log = REPO / "build" / "e2e-next.log"
    with _locked(REPO / "build" / "e2e-next.lock"):
        have = build_settings(build / "TARNIK.app") if (build / "CMakeCache.txt").is_file() else {}
        with open(log, "w") as out:
            steps = []
            if any(have.get(k) != v for k, v in wanted.items()):
                steps.append(["cmake", "-S", str(REPO), "-B", str(build), *[f"-D{k}={v}" for k, v in wanted.items()]])
            steps.append(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2), "--target", LAUNCHER_NAME,
                          "halvorin-desk"])
            for step in steps:
                if subprocess.run(step, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                    raise AssertionError(f"building the next version failed ({' '.join(step)}); "
                                         f"see {log}:\n" + log.read_text(errors="replace")[-3000:])
    return build / "TARNIK.app"


def publish(bundle, key, base_url, out, version, platform=None):
    """Publishes the bundle with the release tool, as a maintainer does (the platform is told from
    the launcher executable unless given)."""
    done = subprocess.run([str(REPO / "tools" / "release" / "make_release.sh"), "--bundle", str(bundle), "--key",
                           str(key), "--base-url", base_url, "--out", str(out), "--version", version,
                           *(["--platform", platform] if platform else [])],
                          capture_output=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("make_release.sh failed: " + done.stderr.decode(errors="replace"))
    return json.loads((out / "launcher" / "portable-latest.json").read_text())


@contextlib.contextmanager
def bundle_on_read_only_mount(flow, folder_name):
    """Moves the installed bundle into a folder of the sandbox and mounts that folder read-only
    for the block (skipped where no mount can be made); yields the folder. A launcher still running
    from it keeps the mount until it ends."""
    folder = flow.sandbox.root / folder_name
    folder.mkdir()
    flow.desktop.bundle = pathlib.Path(shutil.move(str(flow.desktop.bundle), str(folder / "TARNIK.app")))
    if subprocess.run(["mount", "--bind", str(folder), str(folder)], capture_output=True).returncode != 0:
        pytest.skip("making a read-only mount needs root (CI runs as root)")
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True, capture_output=True)
        yield folder
    finally:
        # The launcher still runs from the mount: detached at once, gone when it ends.
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def file_digest(path) -> str:
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


# ---------------------------------------------------------------------------------------------
# processes


def processes_with_env(name, value):
    """Processes whose environment holds NAME=VALUE."""
    wanted = f"{name}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def processes_running(executable: pathlib.Path):
    """Processes that run this very file (by path, as the kernel reports it)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == str(executable) and pid_alive(int(entry)):
            found.append(int(entry))
    return found


def children_running(pid, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{entry}/exe")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and os.path.basename(exe) == name and pid_alive(int(entry)):
            found.append(int(entry))
    return found


class Adopted:
    """A launcher that the test did not start itself (the one an update starts): only its pid is
    known, and its exit status belongs to nobody."""

    def __init__(self, sandbox, pid, name):
        self.sandbox = sandbox
        self.pid = pid
        self.name = name

    def running(self):
        return pid_alive(self.pid)


# ---------------------------------------------------------------------------------------------
# the flow


class Flow:
    """One test's user: the desktop, the stand-ins, the browser, and eyes on the page."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.sandbox = desktop.sandbox
        self.stand_ins = tested_stand_ins()
        self.devstack = None
        self.browser = None
        self.shots = self.sandbox.root / "shots"
        self.shots.mkdir()
        self.x_socket = XSocketKeeper(self.sandbox) if private_network_available() else None
        self._start_accessibility_bus()

    def _start_accessibility_bus(self):
        """The accessibility bus of a desktop session, started before the launcher (which joins it
        as it starts) as one of the test's helpers, so that it ends with them."""
        launcher = shutil.which("at-spi-bus-launcher", path="/usr/libexec:/usr/lib/at-spi2-core") or \
            "/usr/libexec/at-spi-bus-launcher"
        self.desktop.procs.start("a11y-bus", [launcher, "--launch-immediately", "--a11y=1"], self.sandbox.logs,
                                 env=self.sandbox.env())

        def owned():
            # Asks whether the name has an owner, which (unlike a call to it) starts nothing.
            done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                   "string:org.a11y.Bus"], env=self.sandbox.env(), capture_output=True, timeout=30)
            return b"boolean true" in done.stdout

        wait_for(owned, "the accessibility bus", START_DEADLINE, interval=0.1)

    # -- environment

    def start_services(self, update_dir=None, auto_account=None, browser_language="en-US", update_rate=None,
                       browser=None, cut_once=False):
        """browser: the desktop's browser class, headless Chromium (Browser) unless given; cut_once:
        the update host breaks off the first download of each archive and delta half-way."""
        self.browser = (browser or Browser)(self.sandbox, browser_language)
        self.devstack = Devstack(self.desktop, self.stand_ins, update_dir, auto_account, update_rate, cut_once=cut_once)

    def env(self):
        env = self.sandbox.env()
        # An ordinary desktop session: the accessibility bridge is on.
        env.pop("NO_AT_BRIDGE", None)
        if self.browser is not None:
            env["PATH"] = f"{self.browser.bin}:{env['PATH']}"
        return env

    def current_version_site(self):
        """An update folder whose manifest names no newer version than the one running."""
        site = self.sandbox.root / "updates"
        write_signed_manifest(site, {"version": self.stand_ins.version})
        return site

    def engine_state_file(self):
        return self.sandbox.data / "halvorin-desk" / "state.json"

    def save_engine_state(self, session=None, workspace=None, root=None):
        """What the reference engine keeps between runs, as an earlier run would have left it."""
        state = self.engine_state_file()
        state.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        state.write_text(json.dumps({"format": 1, "root": root, "session": session, "workspace": workspace}))
        state.chmod(0o600)

    def engine_state(self):
        return json.loads(self.engine_state_file().read_text())

    # -- the launcher

    def launch(self):
        desktop = self.desktop
        if desktop.bundle is None:
            desktop.install_bundle()
        name = f"launcher{len(desktop.launchers) + 1}"
        out = open(self.sandbox.logs / f"{name}.log", "wb")
        prefix = self.devstack.command_prefix() if self.devstack is not None else []
        # nsenter enters the network and then becomes the launcher: the process is the launcher's.
        proc = subprocess.Popen([*prefix, str(bundle_bin(desktop.bundle) / LAUNCHER_NAME)], env=self.env(),
                                cwd=str(self.sandbox.home), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        launcher = Launcher(self.sandbox, proc, name)
        desktop.launchers.append(launcher)
        return launcher

    def start_signed_in(self, update_dir=None, update_rate=None, cut_once=False):
        """The launcher with the spy engine, which reports a signed-in account once the page is up
        (and so listening to the engine); returns the launcher and its window."""
        self.start_services(update_dir=update_dir if update_dir is not None else self.current_version_site(),
                            update_rate=update_rate, cut_once=cut_once)
        if self.desktop.bundle is None:
            self.desktop.install_bundle(engine="spy")
        launcher = self.launch()
        wid = launcher.wait_window()
        self.desktop.spy.wait_started()
        self.wait_view(launcher, "login", START_DEADLINE)
        self.desktop.spy.send_json(SIGNED_IN)
        self.wait_view(launcher, "status")
        return launcher, wid

    def screen(self, launcher) -> Screen:
        return read_screen(self.sandbox, self.env(), launcher.pid)

    def wait_screen(self, launcher, condition, what, timeout=DEADLINE):
        """Reads the screen until `condition(screen)` holds; returns that screen."""
        last = []

        def check():
            screen = self.screen(launcher)
            last[:] = [screen]
            return screen if condition(screen) else None

        try:
            return wait_for(check, what, timeout, interval=0.15)
        except AssertionError as e:
            texts = last[0].texts() if last else []
            raise AssertionError(f"{e}; the page showed {texts}") from None

    def wait_view(self, launcher, view, timeout=DEADLINE):
        return self.wait_screen(launcher, lambda s: s.view() == view, f"the {view} view", timeout)

    def port_open(self, port):
        """Whether something listens on the loopback port, seen from the launcher's network."""
        prefix = self.devstack.command_prefix() if self.devstack is not None else []
        probe = "import socket,sys; s=socket.socket(); sys.exit(0 if s.connect_ex(('127.0.0.1', int(sys.argv[1]))) == 0 else 1)"
        done = subprocess.run([*prefix, "/usr/bin/python3", "-c", probe, str(port)], capture_output=True, timeout=30)
        return done.returncode == 0

    # -- input through the X server

    def window_box(self, wid):
        info = window_info(self.sandbox, wid)
        return info["x"], info["y"], info["width"], info["height"]

    def click(self, node, wid=None):
        """A left click in the middle of an object on screen (inside the window, when given)."""
        x, y, w, h = node.box
        cx, cy = x + w // 2, y + h // 2
        if wid is not None:
            wx, wy, ww, wh = self.window_box(wid)
            assert wx <= cx < wx + ww and wy <= cy < wy + wh, f"{node} at {node.box} lies outside the window"
        xdotool(self.sandbox, "mousemove", cx, cy)
        time.sleep(0.1)
        xdotool(self.sandbox, "click", 1)

    def keys(self, *keys):
        xdotool(self.sandbox, "key", "--delay", 60, *keys)

    def type_text(self, text):
        xdotool(self.sandbox, "type", "--delay", 30, text)

    def refocus(self, wid):
        """Takes the focus away from the window and gives it back, as switching to another
        program and back does."""
        other = subprocess.Popen(["xmessage", "-name", "other-program", "-title", "other-program", "other program"],
                                 env=self.sandbox.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def other_active():
                active = active_window(self.sandbox)
                return active is not None and active != wid
            wait_for(other_active, "another window to take the focus")
        finally:
            other.kill()
            other.wait()
        xdotool(self.sandbox, "windowactivate", hex(wid))
        wait_for(lambda: active_window(self.sandbox) == wid, "the launcher's window to have the focus again")

    # -- pictures

    def pixel(self, wid, x, y):
        w, h, rgb = window_pixels(self.sandbox, wid)
        i = (y * w + x) * 3
        return tuple(rgb[i:i + 3])

    def shot(self, name, wid=None, source=None):
        """Keeps a picture of a state under the test's shots (and in docs/e2e when asked for)."""
        path = self.shots / f"{name}.png"
        if source is not None:
            shutil.copyfile(source, path)
        else:
            screenshot(self.sandbox, path, wid)
        if os.environ.get(DOCS_ENV) == "1" and path.is_file():
            DOCS_DIR.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, DOCS_DIR / f"{name}.png")
        return path

    # -- clean-up

    def record_failure(self):
        """What the screen and the page looked like when the test failed."""
        screenshot(self.sandbox, self.sandbox.root / "screen-at-failure.png")
        for launcher in self.desktop.launchers:
            if launcher.running():
                try:
                    screen = self.screen(launcher)
                    (self.sandbox.root / f"page-{launcher.name}.txt").write_text(screen.outline())
                except Exception as e:  # only a record; the failure itself is reported elsewhere
                    (self.sandbox.root / f"page-{launcher.name}.txt").write_text(f"unreadable: {e}\n")

    def stop(self):
        if self.x_socket is not None:
            self.x_socket.stop()
        # A launcher started by an update runs in a session of its own, outside the groups that
        # the desktop ends; so do the accessibility bus and registry that the session bus started.
        bundle = self.desktop.bundle
        if bundle is not None:
            for pid in processes_running(bundle_bin(bundle) / LAUNCHER_NAME):
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(pid, signal.SIGKILL) if os.getpgid(pid) == pid else os.kill(pid, signal.SIGKILL)
        helpers = {p.pid for p in self.desktop.procs.procs}
        for pid in processes_with_env("XDG_RUNTIME_DIR", str(self.sandbox.run)):
            if pid not in helpers:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------------------------------
# fixtures


@pytest.fixture
def flow(request, tray_desktop):
    """A user at a desktop with a tray host, the stand-ins and a browser (started by the test)."""
    from conftest import _failed

    user = Flow(tray_desktop)
    yield user
    if _failed(request):
        user.record_failure()
    user.stop()


# ---------------------------------------------------------------------------------------------
# the next version, published


def travelling_spy_engine() -> str:
    """The spy engine in a form that can ship inside a published bundle: it records into the folder
    "spy" beside the bundle it runs from, so the same spy serves the running version and the one
    that an update puts in its place."""
    text = (HERE / "spy_engine.py").read_text()
    placeholder = 'SPY_DIR = "@SPY_DIR@"'
    assert placeholder in text, "the spy engine no longer has its folder placeholder"
    return text.replace(placeholder, 'SPY_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath('
                                     '__file__)), "..", "..", "..", "spy"))')


# The manifest members a Linux build installs from (the tested bundle is a Linux build).
ARCHIVE, DIGEST, SIGNATURE = "linux", "linuxSha256", "linuxSignature"


class Release:
    """The next version as the update host publishes it."""

    def __init__(self, site, bundle, manifest, key):
        self.site = site  # the folder the update host serves
        self.bundle = bundle  # what was published (the launcher from the next build, the spy as engine)
        self.manifest = manifest
        self.key = key  # the development key it was signed with
        self.version = manifest["version"]
        self.archive_name = manifest[ARCHIVE].rsplit("/", 1)[1]

    def copy_to(self, target, manifest=None):
        """Publishes the same files on another update folder: archive first, manifest and its
        signature last (the manifest given, signed with the release's key, in place of the
        published one)."""
        (target / "launcher").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.site / "launcher" / self.archive_name, target / "launcher" / self.archive_name)
        if manifest is None:
            for name in ("portable-latest.json.minisig", "portable-latest.json"):
                shutil.copyfile(self.site / "launcher" / name, target / "launcher" / name)
        else:
            write_signed_manifest(target, manifest, self.key)
        return target

    def signature(self, trusted_comment=None):
        """The archive signed again with the development key, as the manifest carries it (Base64
        of the .minisig file): with this trusted comment, or minisign's own (which names no
        version) when none is given."""
        work = pathlib.Path(tempfile.mkdtemp(prefix="resign-"))
        try:
            sig = work / "archive.minisig"
            args = ["minisign", "-S", "-s", str(self.key), "-m", str(self.site / "launcher" / self.archive_name),
                    "-x", str(sig)]
            if trusted_comment is not None:
                args += ["-t", trusted_comment]
            subprocess.run(args, check=True, capture_output=True, timeout=120)
            return base64.b64encode(sig.read_bytes()).decode()
        finally:
            shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def next_release(tmp_path_factory):
    """The next version of the tested launcher, built once and published with the release tool."""
    stand_ins = tested_stand_ins()
    key = signing_key(stand_ins)
    built = build_next_bundle(stand_ins)
    staging = tmp_path_factory.mktemp("next") / built.name
    shutil.copytree(built, staging, symlinks=True)
    engine = bundle_bin(staging) / "halvorin-desk"
    engine.unlink()
    engine.write_text(travelling_spy_engine())
    engine.chmod(0o755)
    site = tmp_path_factory.mktemp("site")
    return Release(site, staging, publish(staging, key, stand_ins.update_base, site, next_version(stand_ins.version)),
                   key)
