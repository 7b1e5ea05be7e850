"""The update channel around the archive, through the built launcher and the update stand-in:
a manifest is believed only when signed by a key the launcher trusts and not yet expired; a
launcher that trusts two keys takes a release signed by the second; a download that breaks off
goes on where it stopped; and an update from the version before travels as a delta.

The local builds trust two development keys (scripts/configure.sh): build/devkeys/minisign.key,
the channel's, and minisign-next.key, the one a channel moving to a new key signs with next."""

import datetime
import shutil
import subprocess

import pytest

from channel import NEXT_KEY, utc_text, write_signed_manifest
from conftest import START_DEADLINE, bundle_bin, bundle_source, stays, wait_for
from flows import Release, build_next_bundle, next_version, publish, signing_key, travelling_spy_engine
from flows import tested_stand_ins as stand_ins_of_the_build
from flows import flow, next_release  # noqa: F401  (the fixtures)
from test_self_update import (KO, archive_downloads, publish_and_offer, start_up_to_date, update_requests,
                              wait_new_version)


def with_travelling_spy(source, folder):
    """A copy of the bundle at `source` in `folder` whose engine is the spy that follows the
    bundle it runs from, as a published bundle carries it."""
    staging = folder / source.name
    shutil.copytree(source, staging, symlinks=True)
    engine = bundle_bin(staging) / "halvorin-desk"
    engine.unlink()
    engine.write_text(travelling_spy_engine())
    engine.chmod(0o755)
    return staging


def manifest_requests(flow):
    return [r for r in flow.devstack.requests() if r[2] == "/launcher/portable-latest.json"]


@pytest.mark.parametrize("fault", ["unsigned", "expired"])
def test_an_unsigned_or_expired_manifest_offers_nothing_and_fetches_no_archive(flow, next_release, fault):
    site = next_release.copy_to(flow.sandbox.root / "updates")
    if fault == "unsigned":
        (site / "launcher" / "portable-latest.json.minisig").unlink()
        shown = KO["updateCheckFailed"]
    else:
        past = utc_text(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1))
        write_signed_manifest(site, next_release.manifest, next_release.key, expires=past)
        shown = KO["updateChannelOutOfDate"]
    launcher, wid = flow.start_signed_in(site)
    flow.wait_screen(launcher, lambda s: s.pill_text() == shown, f"the pill to say {shown!r}")
    # A press checks again, and the unattended install at page load ran too: neither goes past
    # the manifest.
    flow.refocus(wid)
    wait_for(lambda: len(manifest_requests(flow)) >= 2, "a second check")
    stays(lambda: archive_downloads(flow, next_release) == [], "no archive download", 3)
    assert update_requests(flow) == []
    assert flow.screen(launcher).pill_text() == shown


@pytest.fixture(scope="session")
def release_by_next_key(tmp_path_factory):
    """The next version published with the second development key."""
    stand_ins = stand_ins_of_the_build()
    signing_key(stand_ins)
    if not NEXT_KEY.is_file():
        pytest.skip("no second development key (scripts/configure.sh makes build/devkeys/minisign-next.key)")
    staging = with_travelling_spy(build_next_bundle(stand_ins), tmp_path_factory.mktemp("next-key"))
    site = tmp_path_factory.mktemp("site-next-key")
    manifest = publish(staging, NEXT_KEY, stand_ins.update_base, site, next_version(stand_ins.version))
    return Release(site, staging, manifest, NEXT_KEY)


def test_a_launcher_that_trusts_two_keys_installs_a_release_signed_by_the_second(flow, release_by_next_key):
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    flow.click(publish_and_offer(flow, launcher, wid, release_by_next_key, site).pill(), wid)
    wait_new_version(flow, launcher, release_by_next_key)


def test_a_download_cut_halfway_goes_on_where_it_stopped(flow, next_release):
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site, cut_once=True)
    flow.click(publish_and_offer(flow, launcher, wid, next_release, site).pill(), wid)
    archive = site / "launcher" / next_release.archive_name
    path = f"/launcher/{next_release.archive_name}"
    size = archive.stat().st_size
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    assert launcher.wait_exit(START_DEADLINE) == 0, "the update did not complete"
    wait_for(lambda: flow.desktop.spy.saw_eof(old_engine), "the old engine's input to end")
    # The cut answer, then one ranged answer for the rest: not the whole archive twice.
    statuses = [r[3] for r in flow.devstack.requests() if r[:3] == ("update", "GET", path)]
    assert statuses == [200, 206], statuses
    served = flow.devstack.served_bytes(path)
    assert size <= served < 1.6 * size, (served, size)
    assert (bundle_bin(flow.desktop.bundle) / "tarnik-launcher").read_bytes() == \
        (bundle_bin(next_release.bundle) / "tarnik-launcher").read_bytes()


@pytest.fixture(scope="session")
def delta_releases(tmp_path_factory):
    """The running version and the next one published in turn on one site, as a release team
    publishes them: the next carries a delta from the running one. Returns the running version's
    archive and the next release."""
    stand_ins = stand_ins_of_the_build()
    key = signing_key(stand_ins)
    if stand_ins.settings.get("TARNIK_SANITIZE") == "ON":
        # Its instrumented launcher unpacks to more than four times its archive, which the
        # release tool refuses as a launcher would; the debug suite runs this test.
        pytest.skip("the sanitized build cannot be published as the version before")
    site = tmp_path_factory.mktemp("site-deltas")
    current = with_travelling_spy(bundle_source(), tmp_path_factory.mktemp("current"))
    publish(current, key, stand_ins.update_base, site, stand_ins.version)
    current_archive = site / "launcher" / f"TARNIK-{stand_ins.version}-linux.tar.gz"
    staging = with_travelling_spy(build_next_bundle(stand_ins), tmp_path_factory.mktemp("next-delta"))
    manifest = publish(staging, key, stand_ins.update_base, site, next_version(stand_ins.version))
    return current_archive, Release(site, staging, manifest, key)


def test_an_update_from_the_version_before_travels_as_a_delta_and_proves_itself(flow, delta_releases):
    current_archive, release = delta_releases
    deltas = release.manifest.get("linuxDeltas")
    assert deltas and deltas[0]["from"] == flow.stand_ins.version, release.manifest
    delta_name = deltas[0]["url"].rsplit("/", 1)[1]
    # The user's bundle is the running version as its archive installs it.
    subprocess.run(["tar", "-xzf", str(current_archive), "-C", str(flow.sandbox.root)], check=True)
    flow.desktop.bundle = flow.sandbox.root / "TARNIK.app"
    site = flow.current_version_site()
    launcher, wid = start_up_to_date(flow, site)
    shutil.copyfile(release.site / "launcher" / delta_name, site / "launcher" / delta_name)
    flow.click(publish_and_offer(flow, launcher, wid, release, site).pill(), wid)

    # The update comes up and proves itself; the bytes that travelled were the delta's only.
    old_engine = flow.desktop.spy.wait_started(1)["pid"]
    assert launcher.wait_exit(START_DEADLINE) == 0, "the update did not complete"
    wait_for(lambda: flow.desktop.spy.saw_eof(old_engine), "the old engine's input to end")
    assert flow.desktop.spy.wait_started(2)["argv"] == ["--headless"]
    assert update_requests(flow) == [("update", "GET", f"/launcher/{delta_name}", 200)]
    delta_bytes = flow.devstack.served_bytes(f"/launcher/{delta_name}")
    archive_bytes = (release.site / "launcher" / release.archive_name).stat().st_size
    assert delta_bytes < archive_bytes / 4, (delta_bytes, archive_bytes)
    # The rebuilt bundle is the published one, file for file.
    for name in ("tarnik-launcher", "halvorin-desk"):
        assert (bundle_bin(flow.desktop.bundle) / name).read_bytes() == (bundle_bin(release.bundle) / name).read_bytes()
