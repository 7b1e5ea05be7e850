"""Self-update as the user meets it: the next version, built from this source with a higher version
number, signed with the development key and published with the release tool on the local update
host, replaces the running bundle and comes up in its place; a tampered release is refused and
changes nothing.

Both versions run the spy engine (the published bundle carries one that records into the same
folder), so the test sees each version's engine start and end, and each reports a signed-in
account the moment it starts.
"""

import pytest

from conftest import LAUNCHER_NAME, START_DEADLINE, bundle_bin, is_viewable, wait_for, windows_of
from flows import SIGNED_IN, TEXTS, Adopted, file_digest, processes_running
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


@pytest.mark.parametrize("trigger", ["pill", "page load"])
def test_a_newer_signed_version_replaces_the_bundle_and_comes_up_showing_its_version(flow, next_release, trigger):
    site = flow.current_version_site()
    if trigger == "pill":
        launcher, wid = flow.start_signed_in(site)
        # The account stays signed in: the next engine says so the moment it starts.
        flow.desktop.spy.say_at_start(SIGNED_IN)
        flow.wait_screen(launcher, lambda s: s.pill_text() == KO["latestVersion"], "the first update check")
        # The new version is published while the launcher runs; the next check finds it.
        next_release.copy_to(site)
        flow.refocus(wid)
        screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                                  "the pill to offer the update")
        flow.shot("update-available", wid)
        flow.click(screen.pill(), wid)
    else:
        # Published before the launcher starts: the unattended update at page load installs it.
        next_release.copy_to(site)
        flow.start_services(update_dir=site)
        flow.desktop.install_bundle(engine="spy")
        flow.desktop.spy.say_at_start(SIGNED_IN)
        launcher = flow.launch()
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
    assert screen.texts()[-1] == f"v{next_release.version}"
    flow.shot("updated", wid)

    # The bundle in place is the published one; nothing of the update is left over.
    assert bundle_files(flow) == {LAUNCHER_NAME: file_digest(bundle_bin(next_release.bundle) / LAUNCHER_NAME),
                                  "halvorin-desk": file_digest(bundle_bin(next_release.bundle) / "halvorin-desk")}
    assert leftovers(flow) == []
    assert [r[3] for r in archive_downloads(flow, next_release)] == [200]
    assert len(processes_running(executable)) == 1


@pytest.mark.parametrize("tamper, detail", [
    pytest.param("archive", DIGEST_MISMATCH, id="archive changed"),
    pytest.param("archive and its digest", BAD_SIGNATURE, id="archive and digest changed"),
])
def test_a_tampered_release_is_refused_and_the_running_bundle_stays_as_it_was(flow, next_release, tamper, detail):
    import hashlib
    import json

    site = next_release.copy_to(flow.sandbox.root / "updates")
    archive = site / "launcher" / next_release.archive_name
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x55
    archive.write_bytes(bytes(data))
    if tamper == "archive and its digest":
        manifest = site / "launcher" / "portable-latest.json"
        published = json.loads(manifest.read_text())
        published["macSha256"] = hashlib.sha256(data).hexdigest()
        manifest.write_text(json.dumps(published))

    flow.desktop.install_bundle(engine="spy")
    before = bundle_files(flow)
    # The unattended attempt at page load fails without a sign; the pill still offers the update.
    launcher, wid = flow.start_signed_in(site)
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == KO["update"] and s.pill().enabled,
                              "the pill to offer the update")
    flow.click(screen.pill(), wid)
    failed = f"{KO['updateFailed']}: {detail}"
    screen = flow.wait_screen(launcher, lambda s: s.pill_text() == failed, "the pill to tell why it refused")
    assert not screen.pill().enabled
    flow.shot("update-refused", wid)

    assert launcher.running()
    assert len(flow.desktop.spy.starts()) == 1, "the engine was not restarted"
    assert bundle_files(flow) == before
    assert leftovers(flow) == [], "a refused archive never reaches the disk"
    assert [r[3] for r in archive_downloads(flow, next_release)] == [200, 200]
