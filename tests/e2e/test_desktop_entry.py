"""The Linux release as a user installs it: the release archive carries the desktop entry, the icon
set and the per-user install script; installed without root under the user's data folder, the
launcher starts from its entry as the application grid starts it, and a second start from there
brings the window back."""

import json
import os
import pathlib
import signal
import subprocess
import tarfile

from conftest import REPO, is_shown_and_focused, managed_windows, pid_alive, run_x, wait_for, window_title
import flows
from test_tray import close_window, is_hidden

ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
LINUX_DIR = "TARNIK.app/Contents/Resources/linux"


def publish_linux_release(desktop):
    """The sandbox's bundle, published with the release tool as a maintainer does, under the version
    it was built as; returns the archive."""
    # The release tool signs only with the key the bundle verifies its updates with.
    key = flows.signing_key(flows.tested_stand_ins())
    out = desktop.sandbox.root / "site"
    command = [str(REPO / "tools" / "release" / "make_release.sh"), "--bundle", str(desktop.bundle), "--key",
               str(key), "--base-url", "http://127.0.0.1:9/launcher/", "--out", str(out), "--platform", "linux"]
    done = subprocess.run(command, capture_output=True, timeout=300)
    if done.returncode != 0 and b"four times the archive" in done.stderr:
        # A sanitized build compresses better than any release (its files are more than four times
        # its archive, which a launcher would take for a compression bomb); what this test looks at
        # is the desktop entry, so the bundle takes on a third of its size in bytes that do not
        # compress, which brings it under the rule whatever it compressed to.
        unpacked = sum(p.stat().st_size for p in desktop.bundle.rglob("*") if p.is_file() and not p.is_symlink())
        (desktop.bundle / "Contents" / "Resources" / "incompressible").write_bytes(os.urandom(unpacked // 3 + 1))
        done = subprocess.run(command, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    version = json.loads((out / "launcher" / "portable-latest.json").read_text())["version"]
    return out / "launcher" / f"TARNIK-{version}-linux.tar.gz"


def gtk_launch(desktop, env):
    """Starts the entry as a desktop's application grid does. The launcher inherits the output, so
    it goes to a file: a pipe would stay open as long as the launcher runs."""
    log = desktop.sandbox.logs / "gtk-launch.log"
    with open(log, "ab") as out:
        done = subprocess.run(["gtk-launch", "tarnik-launcher"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0, log.read_text(errors="replace")


def launcher_window(desktop):
    def find():
        return next(((w, p) for w, p, _ in managed_windows(desktop.sandbox)
                     if window_title(desktop.sandbox, w) == "TARNIK 런처"), None)
    return wait_for(find, "the window of the launcher started from its entry", 60)


def test_a_linux_release_installs_per_user_and_starts_from_its_desktop_entry(tray_desktop):
    desktop = tray_desktop
    desktop.install_bundle()
    archive = publish_linux_release(desktop)
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
        assert {f"{LINUX_DIR}/tarnik-launcher.desktop", f"{LINUX_DIR}/install.sh"} <= names
        assert {f"{LINUX_DIR}/icons/hicolor/{s}x{s}/apps/tarnik-launcher.png" for s in ICON_SIZES} <= names
    # Unpacked the way the install steps say, by the system's tar.
    downloads = desktop.sandbox.root / "Downloads"
    downloads.mkdir()
    subprocess.run(["tar", "xzf", str(archive), "-C", str(downloads)], check=True)

    installer = downloads / LINUX_DIR / "install.sh"
    # A path that no desktop entry can name is refused before anything is written.
    refused = desktop.sandbox.root / "100%"
    done = subprocess.run([str(installer)], env=dict(desktop.sandbox.env(), XDG_DATA_HOME=str(refused)),
                          capture_output=True, timeout=60)
    assert done.returncode != 0 and b"percent sign" in done.stderr and not refused.exists()

    # A data folder whose path needs the entry's quoting: a blank, a dollar sign, quotes, a backslash.
    data = desktop.sandbox.root / 'my "data" $HOME `x` \\y'
    env = dict(desktop.sandbox.env(), XDG_DATA_HOME=str(data))
    done = subprocess.run([str(installer)], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode(errors="replace")

    installed = data / "tarnik" / "TARNIK.app" / "Contents" / "MacOS" / "tarnik-launcher"
    entry = data / "applications" / "tarnik-launcher.desktop"
    assert installed.is_file()
    for size in ICON_SIZES:
        assert (data / "icons" / "hicolor" / f"{size}x{size}" / "apps" / "tarnik-launcher.png").is_file()
    validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, timeout=30)
    assert validated.returncode == 0, validated.stdout.decode(errors="replace")
    assert os.stat(data).st_uid == os.getuid(), "nothing is installed for another user"

    started = []
    try:
        gtk_launch(desktop, env)
        wid, pid = launcher_window(desktop)
        started.append(pid)
        assert pathlib.Path(f"/proc/{pid}/exe").resolve() == installed.resolve(), \
            "the entry starts the installed bundle"
        # Docks and task bars match the window to its entry by its class.
        wm_class = run_x(desktop.sandbox, ["xprop", "-id", hex(wid), "WM_CLASS"])
        startup_class = next(line.split("=", 1)[1] for line in entry.read_text().splitlines()
                             if line.startswith("StartupWMClass="))
        assert f'"{startup_class}"' in wm_class, wm_class
        desktop.wait_tray_icon()
        close_window(desktop, wid)
        wait_for(lambda: is_hidden(desktop, wid), "the window to be hidden")
        # The second start from the application grid hands over to the running launcher.
        gtk_launch(desktop, env)
        wait_for(lambda: is_shown_and_focused(desktop.sandbox, wid), "the window to come back")
        assert [p for w, p, _ in managed_windows(desktop.sandbox)
                if window_title(desktop.sandbox, w) == "TARNIK 런처"] == [pid], "one launcher, one window"
        assert pid_alive(pid)
    finally:
        for pid in started:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)

    done = subprocess.run([str(installer), "--uninstall"], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert not entry.exists() and not (data / "tarnik").exists()
    assert not list((data / "icons").rglob("tarnik-launcher.png"))
