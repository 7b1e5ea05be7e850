"""Self-update as the user meets it: the next version, built from this source with a higher version
number, signed with the development key and published with the release tool on the local update
host, replaces the running bundle and comes up in its place (in the tray when an unattended update found
it there); a tampered release, or one signed for another version or for none, is refused and
changes nothing; a bundle on a read-only mount never downloads the archive; a release whose
launcher cannot start is rolled back; a manifest with only the macOS archive offers nothing to this
Linux build; a slow download shows its progress on the pill.

Both versions run the spy engine (the published bundle carries one that records into the same
folder), so the test sees each version's engine start and end, and each reports a signed-in
account the moment it starts.
"""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from channel import write_signed_manifest
from conftest import (LAUNCHER_NAME, START_DEADLINE, bundle_bin, is_viewable, run_x, stays, wait_for, windows_of,
                      wm_state)
from flows import (ARCHIVE, DIGEST, SIGNATURE, SIGNED_IN, TEXTS, Adopted, Release, bundle_on_read_only_mount,
                   file_digest, next_version, processes_running, publish)
from flows import tested_stand_ins as stand_ins_of_the_build
from flows import flow, next_release  # noqa: F401  (the fixtures)

KO = TEXTS["ko"]
DIGEST_MISMATCH = "sha256 불일치 — 손상/위조 의심으로 설치를 중단합니다."
BAD_SIGNATURE = "서명 검증 실패 — 진위 확인 불가로 설치를 거부합니다."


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
    """Every request to the update host other than the manifest's and its signature's."""
    return [r for r in flow.devstack.requests()
            if r[0] == "update" and not r[2].endswith(("/portable-latest.json", "/portable-latest.json.minisig"))]


def start_up_to_date(flow, site, **options):
    """Starts the launcher signed in (every engine it starts says so at once) and waits until its
    first update check has found nothing newer."""
    launcher, wid = flow.start_signed_in(site, **options)
    flow.desktop.spy.say_at_start(SIGNED_IN)
    flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the first update check")
    return launcher, wid


def wait_pill_offers_update(flow, launcher):
    return flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                            "the pill to offer the update")


def publish_and_offer(flow, launcher, wid, release, site, manifest=None):
    """Publishes `release` while the launcher runs; the next check (on the window's focus) finds it
    and the pill offers it. Returns that screen."""
    release.copy_to(site, manifest)
    flow.refocus(wid)
    return wait_pill_offers_update(flow, launcher)


def press_update(flow, launcher, wid, release, site):
    """Publishes `release` and presses the pill that offers it."""
    flow.click(publish_and_offer(flow, launcher, wid, release, site).pill(), wid)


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


@pytest.mark.parametrize("trigger", ["pill", "page load"])
def test_a_newer_signed_version_replaces_the_bundle_and_comes_up_showing_its_version(flow, next_release, trigger):
    site = flow.current_version_site()
    # The same manifest names a macOS archive too; this Linux build never asks for it.
    manifest = dict(next_release.manifest, mac=next_release.manifest[ARCHIVE].replace(".tar.gz", "-mac.tar.gz"),
                    macSha256="0" * 64, macSignature=next_release.manifest[SIGNATURE])
    if trigger == "pill":
        # The account stays signed in: the next engine says so the moment it starts.
        launcher, wid = start_up_to_date(flow, site)
        # The new version is published while the launcher runs; the next check finds it.
        screen = publish_and_offer(flow, launcher, wid, next_release, site, manifest)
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
    launcher, wid = start_up_to_date(flow, site, update_rate=max(archive_size // 30, 1))
    press_update(flow, launcher, wid, next_release, site)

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


@pytest.mark.parametrize("tamper", ["archive changed", "archive and digest changed", "signed for another version",
                                    "signed without a version"])
def test_a_tampered_release_is_refused_and_the_running_bundle_stays_as_it_was(flow, next_release, tamper):
    site = next_release.copy_to(flow.sandbox.root / "updates")
    manifest_file = site / "launcher" / "portable-latest.json"
    archive = site / "launcher" / next_release.archive_name
    if tamper == "signed for another version":
        # The archive of this version, signed for the running one: whoever controls the manifest
        # must not be able to pass an archive off as another version than it was signed as.
        running = flow.stand_ins.version
        write_signed_manifest(site, resigned_manifest(next_release, f"version:{running} file:{next_release.archive_name}"),
                              next_release.key)
        detail = None
    elif tamper == "signed without a version":
        # minisign's own trusted comment names no version: such an archive could be offered again
        # as any later version.
        write_signed_manifest(site, dict(next_release.manifest, **{SIGNATURE: next_release.signature()}),
                              next_release.key)
        detail = None
    else:
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 0x55
        archive.write_bytes(bytes(data))
        detail = DIGEST_MISMATCH
        if tamper == "archive and digest changed":
            published = json.loads(manifest_file.read_text())
            published[DIGEST] = hashlib.sha256(data).hexdigest()
            write_signed_manifest(site, published, next_release.key)
            detail = BAD_SIGNATURE

    flow.desktop.install_bundle(engine="spy")
    before = bundle_files(flow)
    launcher, wid = flow.start_signed_in(site)
    # What the signature text shows is judged before the download, with a sentence that says so.
    failed = f"{KO['updateFailed']}: {KO['updateWrongSignature'] if detail is None else detail[:90]}"
    if detail is None:
        # That sentence tells the user something: the unattended attempt at page load shows it,
        # and it stays on the pill, which may be pressed to try again.
        screen = flow.wait_screen(launcher, lambda s: s.pill_text() == failed and s.pill().enabled,
                                  "the unattended attempt's refusal on the pill", START_DEADLINE)
    else:
        # The unattended attempt at page load fails without a sign; the pill still offers the update.
        screen = wait_pill_offers_update(flow, launcher)
    flow.click(screen.pill(), wid)
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == failed, "the pill to tell why it refused")
    if detail is not None:
        assert not screen.pill().enabled
    if tamper == "archive and digest changed":
        flow.shot("update-refused", wid)

    assert launcher.running()
    assert len(flow.desktop.spy.starts()) == 1, "the engine was not restarted"
    assert bundle_files(flow) == before
    assert leftovers(flow) == [], "a refused archive never reaches the disk"
    # The unattended attempt at page load and the press each fetched a tampered archive; a
    # signature made for another version or none is refused without any download.
    assert [r[3] for r in archive_downloads(flow, next_release)] == ([] if detail is None else [200, 200])


# ---------------------------------------------------------------------------------------------
# judged before the download, proved after the swap


def hide_in_tray(flow, wid):
    """Closes the window as its close button does: the launcher goes on in the tray."""
    flow.desktop.wait_tray_icon()
    run_x(flow.sandbox, ["wmctrl", "-i", "-c", hex(wid)])
    wait_for(lambda: not is_viewable(flow.sandbox, wid) and wm_state(flow.sandbox, wid) == "Withdrawn",
             "the window to be hidden in the tray")


def test_a_bundle_on_a_read_only_location_asks_for_the_manifest_and_never_for_the_archive(flow, next_release):
    site = next_release.copy_to(flow.sandbox.root / "updates")
    flow.desktop.install_bundle(engine="spy")
    with bundle_on_read_only_mount(flow, "Applications"):
        before = bundle_files(flow)
        # The unattended attempt at page load says what to do, in the words of this platform, and
        # the sentence stays there.
        launcher, wid = flow.start_signed_in(site)
        failed = f"{KO['updateFailed']}: {KO['updateMoveAppLinux']}"
        flow.wait_screen(launcher, lambda s: s.pill_text() == failed, "the pill to say what to do", START_DEADLINE)
        assert launcher.running()
        assert len([r for r in flow.devstack.requests() if r[2].startswith("/launcher/portable-latest.json")]) >= 2
        assert update_requests(flow) == [], "the archive was never asked for"
        assert bundle_files(flow) == before
        assert leftovers(flow) == []


@pytest.fixture(scope="session")
def release_that_exits_at_once(next_release, tmp_path_factory):
    """The next version, signed and published as usual, whose launcher ends the moment it starts."""
    staging = tmp_path_factory.mktemp("broken") / next_release.bundle.name
    shutil.copytree(next_release.bundle, staging, symlinks=True)
    launcher = bundle_bin(staging) / LAUNCHER_NAME
    launcher.unlink()
    # A program of this platform that ends at once, status 1, with the update key a build carries.
    key_text = staging.parent / "update-key"
    key_text.write_bytes(next_release.key.with_suffix(".pub").read_text().splitlines()[1].encode() + b"\0")
    subprocess.run(["objcopy", "--add-section", f".tarnik_update_key={key_text}", "/bin/false", str(launcher)],
                   check=True, capture_output=True, timeout=60)
    # The release tool publishes a launcher under the version it says it was built as.
    with open(launcher, "ab") as f:
        f.write(b"TARNIK-VERSION:" + next_release.version.encode() + b"\0")
    launcher.chmod(0o755)
    # A launcher this small would leave the archive below the size floor.
    padding = staging / "Contents" / "Resources" / "padding"
    padding.parent.mkdir(parents=True, exist_ok=True)
    padding.write_bytes(os.urandom(1_500_000))
    site = tmp_path_factory.mktemp("broken-site")
    return Release(site, staging, publish(staging, next_release.key, stand_ins_of_the_build().update_base, site,
                                          next_release.version), next_release.key)


def test_a_new_version_that_cannot_start_is_rolled_back_and_the_old_one_runs_on_shown(flow, release_that_exits_at_once):
    release = release_that_exits_at_once
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    before = bundle_files(flow)
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    # In the tray, an unattended install (the engine asks for one) replaces the bundle; the new
    # launcher ends at once.
    hide_in_tray(flow, wid)
    release.copy_to(site)
    flow.desktop.spy.send_json({"evt": "selfUpdate"})

    # The old engine was stopped for the hand-over and is started again by the old launcher,
    # which shows its window and says which version it kept.
    restarted = flow.desktop.spy.wait_started(2, START_DEADLINE)
    assert flow.desktop.spy.saw_eof(old_engine)
    wait_for(lambda: is_viewable(flow.sandbox, wid), "the window to be shown again", START_DEADLINE)
    notice = f"{KO['updateFailed']}: " + KO["updateRolledBack"].format(new=release.version,
                                                                       kept=flow.stand_ins.version)
    flow.wait_screen(launcher, lambda s: s.pill_text() == notice, "the pill to name the version kept")
    flow.shot("update-rolled-back", wid)
    assert launcher.running()
    assert flow.desktop.spy.alive(restarted["pid"])
    assert bundle_files(flow) == before
    assert leftovers(flow) == []
    assert [r[3] for r in archive_downloads(flow, release)] == [200]


def test_an_unattended_update_of_a_launcher_in_the_tray_comes_back_in_the_tray(flow, next_release):
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    hide_in_tray(flow, wid)
    next_release.copy_to(site)
    flow.desktop.spy.send_json({"evt": "selfUpdate"})

    assert launcher.wait_exit(START_DEADLINE) == 0
    new_engine = flow.desktop.spy.wait_started(2)["pid"]
    executable = bundle_bin(flow.desktop.bundle) / LAUNCHER_NAME
    new = wait_for(lambda: next(iter(processes_running(executable)), None), "the new version to run")
    # Never two engines at once: the old engine's input ended before the new engine started.
    events = flow.desktop.spy.events()
    assert events.index(f"stdin-eof {old_engine}") < events.index(f"start {new_engine}"), events
    # The new version is in the tray, its window hidden.
    wait_for(lambda: [i for i in flow.desktop.tray_icons() if is_viewable(flow.sandbox, i[0])],
             "the new version's tray icon", START_DEADLINE)
    stays(lambda: not any(is_viewable(flow.sandbox, w) for w in windows_of(flow.sandbox, new)),
          "the new version's window stays hidden", 3.0)
    assert bundle_files(flow) == {LAUNCHER_NAME: file_digest(bundle_bin(next_release.bundle) / LAUNCHER_NAME),
                                  "halvorin-desk": file_digest(bundle_bin(next_release.bundle) / "halvorin-desk")}
    assert leftovers(flow) == []
    assert [r[3] for r in archive_downloads(flow, next_release)] == [200]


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
    stand_ins = stand_ins_of_the_build()
    site = tmp_path_factory.mktemp("large-site")
    manifest = publish(staging, next_release.key, stand_ins.update_base, site, next_version(stand_ins.version))
    return Release(site, staging, manifest, next_release.key)


@pytest.mark.timeout(480, func_only=True)
def test_a_200_mb_archive_is_written_to_its_file_as_it_arrives_and_installed_whole(flow, large_release):
    archive = large_release.site / "launcher" / large_release.archive_name
    assert archive.stat().st_size > PAYLOAD_MIB << 20
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    screen = publish_and_offer(flow, launcher, wid, large_release, site)
    before = vm_hwm(launcher.pid)
    download = flow.sandbox.tmp / f"halvorin-update-{launcher.pid}.tar.gz"
    flow.click(screen.pill(), wid)
    # The archive goes to its file piece by piece while it arrives, never held whole in memory:
    # the file is seen at several sizes short of the whole before the download ends. (The
    # launcher's peak memory during the install is measured by make bench; printed here only.)
    sizes, peak = set(), before
    while (now := vm_hwm(launcher.pid)) is not None:
        peak = max(peak, now)
        try:
            sizes.add(download.stat().st_size)
        except OSError:
            pass
        time.sleep(0.02)
    assert launcher.wait_exit(START_DEADLINE) == 0
    print(f"archive {archive.stat().st_size / 2**20:.1f} MiB seen at {len(sizes)} sizes; launcher peak "
          f"{peak / 2**20:.1f} MiB, {before / 2**20:.1f} MiB before the update")
    partial = {size for size in sizes if 0 < size < archive.stat().st_size}
    assert len(partial) >= 3, f"the archive file did not grow while the download ran: sizes seen {sorted(sizes)}"
    installed = flow.desktop.bundle / "Contents" / "Resources" / "payload.bin"
    assert installed.stat().st_size == PAYLOAD_MIB << 20, "the large bundle was installed whole"
