"""Self-update as the user meets it: the next version, built from this source with a higher version
number, signed with the development key and published with the release tool on the local update
host, replaces the running bundle and comes up in its place; a tampered release, or one signed for
another version, is refused and changes nothing; a manifest with only the macOS archive offers
nothing to this Linux build; a slow download shows its progress on the pill.

Both versions run the spy engine (the published bundle carries one that records into the same
folder), so the test sees each version's engine start and end, and each reports a signed-in
account the moment it starts.
"""

import hashlib
import json
import os
import pathlib
import shutil
import time

import pytest

from conftest import LAUNCHER_NAME, START_DEADLINE, bundle_bin, is_viewable, stays, wait_for, windows_of
from flows import (ARCHIVE, DIGEST, SIGNATURE, SIGNED_IN, TEXTS, Adopted, Release, file_digest, next_version,
                   processes_running, publish, tested_stand_ins)
from flows import flow, next_release  # noqa: F401  (the fixtures)

KO = TEXTS["ko"]
DIGEST_MISMATCH = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다."
BAD_SIGNATURE = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다."
OTHER_VERSION = "서명 버전 불일치 — 설치를 거부합니다. (서명 {signed}, 매니페스트 {manifest})"


def bundle_files(flow):
    folder = bundle_bin(flow.desktop.bundle)
    return {path.name: file_digest(path) for path in sorted(folder.iterdir())}


def leftovers(flow):
    """What an update may leave behind: the backup, the extraction folder, the downloaded archive."""
    beside = [p.name for p in flow.sandbox.root.iterdir() if p.name.endswith(".app.old") or
              p.name.startswith(".halvorin-update-")]
    temporary = [p.name for p in flow.sandbox.tmp.iterdir() if p.name.startswith("halvorin-update-")]
    return beside + temporary


def archive_downloads(flow, release):
    return [r for r in flow.devstack.requests() if r[:3] == ("update", "GET", f"/launcher/{release.archive_name}")]


def update_requests(flow):
    """Every request to the update host other than the manifest's."""
    return [r for r in flow.devstack.requests() if r[0] == "update" and not r[2].endswith("/portable-latest.json")]


def wait_new_version(flow, launcher, release):
    """The old process ends with status 0, the new version comes up showing its version line, and
    nothing of the update is left over; returns the new process and its window."""
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    assert launcher.wait_exit(START_DEADLINE) == 0
    executable = bundle_bin(flow.desktop.bundle) / LAUNCHER_NAME
    pid = wait_for(lambda: next(iter(processes_running(executable)), None), "the new version to start")
    new = Adopted(flow.sandbox, pid, "updated")
    wid = wait_for(lambda: next((w for w in windows_of(flow.sandbox, pid) if is_viewable(flow.sandbox, w)), None),
                   "the new version's window", START_DEADLINE)

    # The old engine learnt of the old launcher's end; the new version started its own, whose
    # first report brings the page straight to the account.
    wait_for(lambda: flow.desktop.spy.saw_eof(old_engine), "the old engine's input to end")
    assert flow.desktop.spy.wait_started(2)["argv"] == ["--headless"]
    screen = flow.wait_screen(new, lambda s: s.pill_text() == KO["latestVersion"],
                              "the new version's status view, up to date", START_DEADLINE)
    assert screen.texts()[-1] == f"v{release.version}"

    # The bundle in place is the published one; nothing of the update is left over.
    assert bundle_files(flow) == {LAUNCHER_NAME: file_digest(bundle_bin(release.bundle) / LAUNCHER_NAME),
                                  "halvorin-desk": file_digest(bundle_bin(release.bundle) / "halvorin-desk")}
    assert leftovers(flow) == []
    assert [r[3] for r in archive_downloads(flow, release)] == [200]
    assert len(processes_running(executable)) == 1
    return new, wid


@pytest.mark.parametrize("trigger", ["pill", "page load", "page load, signed without a version"])
def test_a_newer_signed_version_replaces_the_bundle_and_comes_up_showing_its_version(flow, next_release, trigger):
    site = flow.current_version_site()
    # The same manifest names a macOS archive too; this Linux build never asks for it.
    manifest = dict(next_release.manifest, mac=next_release.manifest[ARCHIVE].replace(".tar.gz", "-mac.tar.gz"),
                    macSha256="0" * 64, macSignature=next_release.manifest[SIGNATURE])
    if trigger == "page load, signed without a version":
        # Archives signed before signatures named their version (minisign's own trusted comment)
        # are still installed.
        manifest[SIGNATURE] = next_release.signature()
    if trigger == "pill":
        launcher, wid = flow.start_signed_in(site)
        # The account stays signed in: the next engine says so the moment it starts.
        flow.desktop.spy.say_at_start(SIGNED_IN)
        flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the first update check")
        # The new version is published while the launcher runs; the next check finds it.
        next_release.copy_to(site, manifest)
        flow.refocus(wid)
        screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                                  "the pill to offer the update")
        flow.shot("update-available", wid)
        flow.click(screen.pill(), wid)
    else:
        # Published before the launcher starts: the unattended update at page load installs it.
        next_release.copy_to(site, manifest)
        flow.start_services(update_dir=site)
        flow.desktop.install_bundle(engine="spy")
        flow.desktop.spy.say_at_start(SIGNED_IN)
        launcher = flow.launch()

    _, wid = wait_new_version(flow, launcher, next_release)
    if trigger == "pill":
        flow.shot("updated", wid)
    assert update_requests(flow) == [("update", "GET", f"/launcher/{next_release.archive_name}", 200)]


def test_a_linux_build_is_offered_nothing_by_a_manifest_with_only_the_macos_archive(flow, next_release):
    site = flow.sandbox.root / "updates"
    published = next_release.manifest
    only_mac = {"version": published["version"], "mac": published[ARCHIVE], "macSha256": published[DIGEST],
                "macSignature": published[SIGNATURE]}
    next_release.copy_to(site, only_mac)
    flow.desktop.install_bundle(engine="spy")
    before = bundle_files(flow)
    launcher, wid = flow.start_signed_in(site)
    flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the pill to say it is up to date")
    # Asking again changes nothing either.
    flow.refocus(wid)
    stays(lambda: flow.screen(launcher).pill_text() == KO["latestVersion"], "the pill stays up to date", 3.0)
    assert launcher.running()
    assert update_requests(flow) == [], "nothing but the manifest was asked for"
    assert len([r for r in flow.devstack.requests() if r[2] == "/launcher/portable-latest.json"]) >= 2
    assert bundle_files(flow) == before
    assert leftovers(flow) == []


def pill_colours(flow, wid, pill, percent):
    """The pill's colour halfway along the share `percent` of its width from the left, and near its
    right end, both halfway up (clear of the label)."""
    wx, wy, _, _ = flow.window_box(wid)
    x, y, w, h = pill.box
    return (flow.pixel(wid, x - wx + w * percent // 200, y - wy + h // 2),
            flow.pixel(wid, x - wx + w - 14, y - wy + h // 2))


def test_a_slow_download_shows_its_progress_on_the_pill_without_changing_its_text(flow, next_release):
    site = flow.current_version_site()
    archive_size = (next_release.site / "launcher" / next_release.archive_name).stat().st_size
    # About 30 seconds for the whole archive, whatever its size.
    launcher, wid = flow.start_signed_in(site, update_rate=max(archive_size // 30, 1))
    flow.desktop.spy.say_at_start(SIGNED_IN)
    flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the first update check")
    next_release.copy_to(site)
    flow.refocus(wid)
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                              "the pill to offer the update")
    flow.click(screen.pill(), wid)

    def progress_bar(screen):
        if screen.document is None:
            return None
        return next((n for n in screen.document.walk() if n.role == "progress bar"), None)

    # Until the first progress event the length is unknown and the bar has no value of its own,
    # yet it reports one (WebKit gives the middle of its range) that never moves. So a reading
    # counts as progress only once the value has moved.
    readings = []

    def partway(screen):
        bar = progress_bar(screen)
        if bar is None or bar.value is None or screen.pill_text() != KO["downloadingUpdate"]:
            return False
        readings.append(bar.value)
        return any(r != bar.value for r in readings) and 10 <= bar.value <= 90

    screen = flow.wait_screen(launcher, partway, "the download to be partway, shown on the pill", START_DEADLINE)
    bar = progress_bar(screen)
    assert bar.label == KO["downloadingUpdate"]
    assert not screen.pill().enabled
    # The fill lies behind the label: the pill is tinted at its left end, still white at its right.
    # The page's new value reaches the accessibility tree before WebKit has painted it, and on a
    # busy machine the paint can lag, so the picture is read until it shows the fill (it only grows,
    # so the middle of the share first seen stays inside it).
    deadline = time.monotonic() + 20
    while True:
        left, right = pill_colours(flow, wid, screen.pill(), int(bar.value))
        if left[0] < right[0] - 10 and left[1] < right[1] - 10:
            break
        assert time.monotonic() < deadline, ("no fill painted on the pill", left, right)
        time.sleep(0.2)
    flow.shot("update-progress", wid)
    seen = [bar.value]

    def moved_on(screen):
        later_bar = progress_bar(screen)
        if later_bar is None or later_bar.value is None:
            return False
        seen.append(later_bar.value)
        return later_bar.value > bar.value and screen.pill_text() == KO["downloadingUpdate"]

    flow.wait_screen(launcher, moved_on, "the progress to move on", START_DEADLINE)
    assert seen == sorted(seen), f"the progress only moves forward: {seen}"

    wait_new_version(flow, launcher, next_release)


def resigned_manifest(release, trusted_comment):
    return dict(release.manifest, **{SIGNATURE: release.signature(trusted_comment)})


@pytest.mark.parametrize("tamper", ["archive changed", "archive and digest changed", "signed for another version"])
def test_a_tampered_release_is_refused_and_the_running_bundle_stays_as_it_was(flow, next_release, tamper):
    site = next_release.copy_to(flow.sandbox.root / "updates")
    manifest_file = site / "launcher" / "portable-latest.json"
    archive = site / "launcher" / next_release.archive_name
    if tamper == "signed for another version":
        # The archive of this version, signed for the running one: whoever controls the manifest
        # must not be able to pass an archive off as another version than it was signed as.
        running = flow.stand_ins.version
        manifest_file.write_text(json.dumps(resigned_manifest(
            next_release, f"version:{running} file:{next_release.archive_name}")))
        detail = OTHER_VERSION.format(signed=running, manifest=next_release.version)
    else:
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 0x55
        archive.write_bytes(bytes(data))
        detail = DIGEST_MISMATCH
        if tamper == "archive and digest changed":
            published = json.loads(manifest_file.read_text())
            published[DIGEST] = hashlib.sha256(data).hexdigest()
            manifest_file.write_text(json.dumps(published))
            detail = BAD_SIGNATURE

    flow.desktop.install_bundle(engine="spy")
    before = bundle_files(flow)
    # The unattended attempt at page load fails without a sign; the pill still offers the update.
    launcher, wid = flow.start_signed_in(site)
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                              "the pill to offer the update")
    flow.click(screen.pill(), wid)
    failed = f"{KO['updateFailed']}: {detail[:90]}"
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == failed, "the pill to tell why it refused")
    assert not screen.pill().enabled
    if tamper == "archive and digest changed":
        flow.shot("update-refused", wid)

    assert launcher.running()
    assert len(flow.desktop.spy.starts()) == 1, "the engine was not restarted"
    assert bundle_files(flow) == before
    assert leftovers(flow) == [], "a refused archive never reaches the disk"
    assert [r[3] for r in archive_downloads(flow, next_release)] == [200, 200]


PAYLOAD_MIB = 200


def vm_hwm(pid):
    """The process's own peak resident memory so far, in bytes; None once it has ended."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


@pytest.fixture(scope="session")
def large_release(next_release, tmp_path_factory):
    """The next version with 200 MiB that does not compress in its resources, published."""
    staging = tmp_path_factory.mktemp("large") / next_release.bundle.name
    shutil.copytree(next_release.bundle, staging, symlinks=True)
    payload = staging / "Contents" / "Resources" / "payload.bin"
    payload.parent.mkdir(parents=True, exist_ok=True)
    with open(payload, "wb") as f:
        for _ in range(PAYLOAD_MIB):
            f.write(os.urandom(1 << 20))
    stand_ins = tested_stand_ins()
    site = tmp_path_factory.mktemp("large-site")
    manifest = publish(staging, next_release.key, stand_ins.update_base, site, next_version(stand_ins.version))
    return Release(site, staging, manifest, next_release.key)


@pytest.mark.timeout(480, func_only=True)
def test_a_200_mb_archive_is_installed_with_the_launchers_peak_memory_growing_by_less_than_32_mib(flow, large_release):
    archive = large_release.site / "launcher" / large_release.archive_name
    assert archive.stat().st_size > PAYLOAD_MIB << 20
    site = flow.current_version_site()
    launcher, wid = flow.start_signed_in(site)
    flow.desktop.spy.say_at_start(SIGNED_IN)
    flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the first update check")
    large_release.copy_to(site)
    flow.refocus(wid)
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                              "the pill to offer the update")
    # The peak so far, with the page up and read: what the update adds is measured from here.
    before = vm_hwm(launcher.pid)
    flow.click(screen.pill(), wid)
    # The launcher's own peak, read until it ends after the swap (the peak that wait4 reports
    # would also hold any child the launcher reaped, a web process among them).
    peak = before
    while (now := vm_hwm(launcher.pid)) is not None:
        peak = max(peak, now)
        time.sleep(0.02)
    assert launcher.wait_exit(START_DEADLINE) == 0
    growth = peak - before
    print(f"archive {archive.stat().st_size / 2**20:.1f} MiB; launcher peak {peak / 2**20:.1f} MiB, "
          f"{before / 2**20:.1f} MiB before the update: grew by {growth / 2**20:.1f} MiB")
    installed = flow.desktop.bundle / "Contents" / "Resources" / "payload.bin"
    assert installed.stat().st_size == PAYLOAD_MIB << 20, "the large bundle was installed whole"
    assert growth < 32 << 20, f"peak grew by {growth / 2**20:.1f} MiB from {before / 2**20:.1f} MiB"
