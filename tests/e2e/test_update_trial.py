"""An update proves itself by working, then stands a trial: the new version's window, page and
engine must come up and stay up, or the old launcher, which waits without window or engine, puts
its bundle back and runs on. Tried here with releases that crash seconds after they start, that
were published under another version than they were built as, that hang holding the guard, with a
quit during the trial, a bundle folder without room, an engine that dies during a slow download,
and a release exactly as the release tool makes it from a real build.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import textwrap
import time

import pytest

from conftest import LAUNCHER_NAME, START_DEADLINE, bundle_bin, is_viewable, pid_alive, stays, wait_for
from flows import (SIGNATURE, SIGNED_IN, TEXTS, Release, build_next_bundle, file_digest, next_version,
                   processes_running, publish, signing_key)
from flows import tested_stand_ins as stand_ins_of_the_build
from flows import flow, next_release  # noqa: F401  (the fixtures)
from test_self_update import (archive_downloads, bundle_files, hide_in_tray, leftovers, press_update,
                              start_up_to_date, wait_pill_offers_update)

KO = TEXTS["ko"]


def state_file(flow):
    """The launcher's own record of its updates, in the user's state folder."""
    return flow.sandbox.home / ".local" / "state" / "tarnik" / "state.json"


def launcher_state(flow):
    try:
        return json.loads(state_file(flow).read_text())
    except (OSError, ValueError):
        return {}


def rolled_back_notice(release, kept):
    return f"{KO['updateFailed']}: " + KO["updateRolledBack"].format(new=release.version, kept=kept)


def wrapped_release(next_release, tmp_path_factory, name, script, beside=None):
    """The next version with its launcher executable replaced by `script` (the real one beside it
    as tarnik-launcher.real, and the files `beside` names), signed and published with the release
    tool."""
    staging = tmp_path_factory.mktemp(name) / next_release.bundle.name
    shutil.copytree(next_release.bundle, staging, symlinks=True)
    launcher = bundle_bin(staging) / LAUNCHER_NAME
    launcher.rename(launcher.with_name(LAUNCHER_NAME + ".real"))
    # The shell reads no further than the script's exit: the version mark the release tool reads
    # follows it.
    public_key = next_release.key.with_suffix(".pub").read_text().splitlines()[1]
    launcher.write_bytes(textwrap.dedent(script).encode() + b"exit $?\n" + b"TARNIK-VERSION:" +
                         next_release.version.encode() + b"\0\n" + b"TARNIK-UPDATE-KEY:" + public_key.encode() +
                         b"\0\n")
    launcher.chmod(0o755)
    for file_name, text in (beside or {}).items():
        (bundle_bin(staging) / file_name).write_text(text)
    site = tmp_path_factory.mktemp(f"{name}-site")
    manifest = publish(staging, next_release.key, stand_ins_of_the_build().update_base, site, next_release.version,
                       platform="linux")
    return Release(site, staging, manifest, next_release.key)


@pytest.fixture(scope="session")
def release_that_crashes_after_8_s(next_release, tmp_path_factory):
    """A release whose launcher comes up whole and crashes (aborts) 8 seconds after it started. (Not
    SIGSEGV: the web engine catches that one for its own use.)"""
    return wrapped_release(next_release, tmp_path_factory, "crashing", """\
        #!/bin/sh
        "$0.real" "$@" &
        launcher=$!
        sleep 8
        kill -ABRT "$launcher"
        wait "$launcher"
        """)


def test_a_release_that_crashes_seconds_after_its_start_is_rolled_back_and_the_old_one_runs_on_shown(
        flow, release_that_crashes_after_8_s):
    release = release_that_crashes_after_8_s
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    before = bundle_files(flow)
    hide_in_tray(flow, wid)
    release.copy_to(site)
    flow.desktop.spy.send_json({"evt": "selfUpdate"})

    # The new version came up and started its engine; the old launcher waited without its own.
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    new_engine = flow.desktop.spy.wait_started(2, START_DEADLINE)["pid"]
    assert flow.desktop.spy.saw_eof(old_engine)
    # Its crash 8 s in, after its proof, brings the old version back, window shown.
    restarted = flow.desktop.spy.wait_started(3, START_DEADLINE)
    wait_for(lambda: is_viewable(flow.sandbox, wid), "the old window to be shown again", START_DEADLINE)
    flow.wait_screen(launcher, lambda s: s.pill_text() == rolled_back_notice(release, flow.stand_ins.version),
                     "the pill to name the version kept")
    assert launcher.running()
    assert flow.desktop.spy.alive(restarted["pid"])
    wait_for(lambda: not pid_alive(new_engine), "the crashed version's engine to end")
    assert bundle_files(flow) == before
    assert leftovers(flow) == []
    assert release.version in launcher_state(flow).get("failedVersions", [])
    assert "install" not in launcher_state(flow)


def test_a_release_published_as_another_version_is_fetched_once_and_never_again_even_after_a_restart(
        flow, next_release):
    # The bundle was built as the next version; the manifest (and the signature's trusted comment,
    # as a careless re-publication would have it) says one more. Installed, it would find itself
    # older than the channel and update again for ever.
    published = next_version(next_release.version)
    manifest = dict(next_release.manifest, version=published,
                    **{SIGNATURE: next_release.signature(f"version:{published} file:{next_release.archive_name}")})
    site = next_release.copy_to(flow.sandbox.root / "updates", manifest)
    flow.desktop.install_bundle(engine="spy")
    before = bundle_files(flow)
    flow.desktop.spy.say_at_start(SIGNED_IN)
    flow.start_services(update_dir=site)
    launcher = flow.launch()
    wid = launcher.wait_window()

    # The unattended install at page load starts the new bundle; its proof names its own version,
    # which is no proof: the old version comes back.
    flow.wait_screen(launcher, lambda s: s.pill_text() == f"{KO['updateFailed']}: " + KO["updateRolledBack"].format(
        new=published, kept=flow.stand_ins.version), "the pill to name the version kept", 2 * START_DEADLINE)
    assert is_viewable(flow.sandbox, wid)
    assert bundle_files(flow) == before
    assert leftovers(flow) == []
    assert published in launcher_state(flow)["failedVersions"]

    # It settles: the engine's request for an update and a new start try it no more. (The new
    # instance's own first update check, during its short life, finds the install still running
    # and downloads nothing.)
    downloads = len(archive_downloads(flow, next_release))
    assert downloads == 1
    flow.desktop.spy.send_json({"evt": "selfUpdate"})
    stays(lambda: len(archive_downloads(flow, next_release)) == downloads, "no further download", 5.0)
    os.killpg(launcher.pid, signal.SIGKILL)
    launcher.proc.wait(10)
    again = flow.launch()
    again.wait_window()
    flow.wait_screen(again, lambda s: s.pill_text() == KO["update"], "the pill to offer the version by hand")
    stays(lambda: len(archive_downloads(flow, next_release)) == downloads, "no download after the restart", 5.0)
    assert bundle_files(flow) == before


def test_a_quit_of_the_old_launcher_during_the_trial_leaves_the_old_version_and_nothing_running(flow, next_release):
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    before = bundle_files(flow)
    press_update(flow, launcher, wid, next_release, site)

    # The new version proved itself and is on trial; the log-out's SIGTERM reaches the old launcher.
    wait_for(lambda: launcher_state(flow).get("install", {}).get("phase") == "trial", "the trial",
             2 * START_DEADLINE)
    executable = bundle_bin(flow.desktop.bundle) / LAUNCHER_NAME
    new = processes_running(executable)
    assert len(new) == 1 and new[0] != launcher.pid
    launcher.proc.send_signal(signal.SIGTERM)
    assert launcher.wait_exit(START_DEADLINE) == 0

    # The old version is back in place, and neither launcher nor any engine runs.
    assert not pid_alive(new[0])
    assert processes_running(executable) == []
    assert bundle_files(flow) == before
    assert leftovers(flow) == []
    wait_for(lambda: not any(pid_alive(s["pid"]) for s in flow.desktop.spy.starts()), "every engine to end")
    state = launcher_state(flow)
    assert "install" not in state
    assert next_release.version not in state.get("failedVersions", []), "a quit is not the version's failure"


@pytest.fixture(scope="session")
def release_that_hangs_holding_the_guard(next_release, tmp_path_factory):
    """A release whose launcher leaves behind a process that takes the single-instance guard and
    hangs, saying nothing to the launcher it replaces."""
    return wrapped_release(next_release, tmp_path_factory, "hanging", """\
        #!/bin/sh
        /usr/bin/python3 "$0.py"
        """, beside={LAUNCHER_NAME + ".py": HANGING})


HANGING = """\
import fcntl, os, sys, time
taken, tell = os.pipe()
if os.fork() != 0:
    # The process started for the update ends once the guard is taken, as a launcher that handed
    # over would.
    os.close(tell)
    os.read(taken, 1)
    sys.exit(0)
os.setsid()
guard = os.path.join(os.environ["XDG_RUNTIME_DIR"], "com.fenwright.halvorinlauncher-%d" % os.getuid())
lock = os.open(os.path.join(guard, "instance.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX)
os.ftruncate(lock, 0)
os.write(lock, b"%d\\n" % os.getpid())
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "spy", "hanging"), "w") as f:
    f.write(str(os.getpid()))
os.write(tell, b"x")
while True:
    time.sleep(1)
"""


def test_a_new_version_that_hangs_holding_the_guard_is_ended_and_the_old_one_takes_the_guard_back(
        flow, release_that_hangs_holding_the_guard):
    release = release_that_hangs_holding_the_guard
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    before = bundle_files(flow)
    press_update(flow, launcher, wid, release, site)

    hanging = int(wait_for(lambda: (flow.sandbox.spy / "hanging").is_file() and
                           (flow.sandbox.spy / "hanging").read_text(), "the hanging process to take the guard"))
    flow.wait_screen(launcher, lambda s: s.pill_text() == rolled_back_notice(release, flow.stand_ins.version),
                     "the pill to name the version kept", START_DEADLINE)
    wait_for(lambda: not pid_alive(hanging), "the process that kept the guard to be ended")
    assert bundle_files(flow) == before
    assert leftovers(flow) == []
    # The old launcher holds the guard again: a second launch hands over to it and ends.
    second = flow.launch()
    assert second.wait_exit(START_DEADLINE) == 0
    assert processes_running(bundle_bin(flow.desktop.bundle) / LAUNCHER_NAME) == [launcher.pid]
    assert is_viewable(flow.sandbox, wid)


def test_an_archive_that_unpacks_past_a_small_file_system_leaves_it_as_it_was(flow, next_release):
    site = next_release.copy_to(flow.sandbox.root / "updates")
    flow.desktop.install_bundle(engine="spy")
    apps = flow.sandbox.root / "Applications"
    apps.mkdir()
    # Room for the bundle and 16 MiB more: less than the new bundle needs beside it.
    size = sum(p.stat().st_size for p in flow.desktop.bundle.rglob("*") if p.is_file()) + (16 << 20)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tarnik-small", str(apps)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a small file system needs root (CI runs as root)")
    try:
        flow.desktop.bundle = pathlib.Path(shutil.move(str(flow.desktop.bundle), str(apps / "TARNIK.app")))
        before = bundle_files(flow)
        used = shutil.disk_usage(apps).used
        launcher, wid = flow.start_signed_in(site)
        # The unattended attempt at page load says so, and the sentence stays; a press tries again.
        failed = f"{KO['updateFailed']}: {KO['updateNoSpace']}"
        screen = flow.wait_screen(launcher, lambda s: s.pill_text() == failed and s.pill().enabled,
                                  "the pill to say the disk is too full", START_DEADLINE)
        flow.click(screen.pill(), wid)
        flow.wait_screen(launcher, lambda s: s.pill_text() == failed, "the press to meet the full disk too",
                         START_DEADLINE)
        assert launcher.running()
        assert bundle_files(flow) == before
        assert leftovers(flow) == [] and sorted(p.name for p in apps.iterdir()) == ["TARNIK.app"]
        assert shutil.disk_usage(apps).used == used, "the file system is as it was"
    finally:
        # The launcher still runs from the mount: detached at once, gone when it ends.
        subprocess.run(["umount", "-l", str(apps)], capture_output=True)


def test_an_engine_that_dies_during_a_slow_download_is_back_within_seconds(flow, next_release):
    site = flow.current_version_site()
    archive_size = (next_release.site / "launcher" / next_release.archive_name).stat().st_size
    # About 30 seconds for the whole archive.
    launcher, wid = start_up_to_date(flow, site, update_rate=max(archive_size // 30, 1))
    press_update(flow, launcher, wid, next_release, site)
    flow.wait_screen(launcher, lambda s: s.pill_text() == KO["downloadingUpdate"], "the download to run")
    engine = flow.desktop.spy.wait_started(1)["pid"]
    os.kill(engine, signal.SIGKILL)
    started = time.monotonic()
    again = flow.desktop.spy.wait_started(2, 15)
    assert time.monotonic() - started < 15
    # Still downloading: the engine came back while the archive arrived, not after the install.
    assert flow.screen(launcher).pill_text() == KO["downloadingUpdate"]
    assert flow.desktop.spy.alive(again["pid"])
    # The install goes on to the end.
    assert launcher.wait_exit(3 * START_DEADLINE) == 0
    assert bundle_files(flow) == {p.name: file_digest(p) for p in sorted(bundle_bin(next_release.bundle).iterdir())}
    assert leftovers(flow) == []


@pytest.fixture(scope="session")
def real_release(tmp_path_factory):
    """The next version exactly as built (its own engine, nothing added), published with the
    release tool."""
    stand_ins = stand_ins_of_the_build()
    key = signing_key(stand_ins)
    built = build_next_bundle(stand_ins)
    site = tmp_path_factory.mktemp("real-site")
    manifest = publish(built, key, stand_ins.update_base, site, next_version(stand_ins.version))
    return Release(site, built, manifest, key)


def test_a_release_as_the_release_tool_makes_it_from_a_real_build_installs_unpadded(flow, real_release):
    site = real_release.copy_to(flow.sandbox.root / "updates")
    flow.desktop.install_bundle(engine="real")
    flow.start_services(update_dir=site)
    launcher = flow.launch()
    launcher.wait_window()
    # The unattended install at page load; the old launcher ends once the new one passed its trial.
    assert launcher.wait_exit(3 * START_DEADLINE) == 0
    executable = bundle_bin(flow.desktop.bundle) / LAUNCHER_NAME
    running = processes_running(executable)
    assert len(running) == 1
    assert bundle_files(flow) == {p.name: file_digest(p) for p in sorted(bundle_bin(real_release.bundle).iterdir())}
    assert leftovers(flow) == []
    assert [r[3] for r in archive_downloads(flow, real_release)] == [200]
