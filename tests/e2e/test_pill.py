"""The update pill of the built launcher against the local update host: the release notes of an
offered version below the pill in the workspace's language; a refusal that says what to do stays on
the pill through the checks that follow it, whether a press or an unattended install met it, with
the remedy of this desktop (Linux); and one activation of the window asks the host once.

No newer launcher is built here: a manifest that names a newer version is enough for an offer, and
the refusals are met before any download (a signature made for another version; a bundle on a
read-only mount).
"""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from channel import write_signed_manifest
from conftest import START_DEADLINE, stays, wait_for
from flows import ARCHIVE, DIGEST, SIGNATURE, SIGNED_IN, TEXTS, bundle_on_read_only_mount, next_version, signing_key
from flows import flow  # noqa: F401  (the fixture)

KO = TEXTS["ko"]
MANIFEST_PATH = "/launcher/portable-latest.json"

# The page's texts these tests look for beyond those flows.py knows (ui/src/texts.ts).
UPDATE_WRONG_SIGNATURE = "이 업데이트는 다른 버전용으로 서명되어 설치하지 않았습니다."
UPDATE_MOVE_APP_LINUX = "TARNIK을 내 소유의 폴더로 옮긴 뒤 그곳에서 다시 시작해 주세요."

# Notes as a channel may publish them: each language its own, markup that must stay text.
NOTES = {
    "ko": "새 버전은 더 빨리 시작합니다. <b>굵게</b> & 그대로",
    "ja": "新しいバージョンは起動が速くなりました。<b>太字</b> & そのまま",
    "en": "The new version starts faster. <b>bold</b> & as is",
}


def manifest_requests(flow):
    return [r for r in flow.devstack.requests() if r[:3] == ("update", "GET", MANIFEST_PATH)]


def publish_offer(flow, site, signature=None, notes=None):
    """Publishes a manifest that offers the next version for this platform (its archive is never
    fetched: every test here ends before the download). Returns the version offered."""
    version = next_version(flow.stand_ins.version)
    archive = f"TARNIK-{version}-linux.tar.gz"
    manifest = {"version": version, ARCHIVE: flow.stand_ins.update_base + archive, DIGEST: "0" * 64,
                SIGNATURE: signature or base64.b64encode(b"not a minisign signature").decode()}
    if notes is not None:
        manifest["notes"] = notes
    write_signed_manifest(site, manifest)
    return version


def signature_for_another_version(flow):
    """A signature of the development key whose trusted comment names the running version, not
    the one offered: the install refuses it before it downloads anything."""
    key = signing_key(flow.stand_ins)
    version = next_version(flow.stand_ins.version)
    work = pathlib.Path(tempfile.mkdtemp(prefix="sig-", dir=flow.sandbox.tmp))
    archive = work / f"TARNIK-{version}-linux.tar.gz"
    archive.write_bytes(os.urandom(4096))
    sig = work / "archive.minisig"
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(archive), "-x", str(sig), "-t",
                    f"version:{flow.stand_ins.version} file:{archive.name}"], check=True, capture_output=True,
                   timeout=120)
    return base64.b64encode(sig.read_bytes()).decode()


def pill_is(text, enabled=None):
    def check(screen):
        pill = screen.pill()
        return pill is not None and pill.label == text and (enabled is None or pill.enabled == enabled)
    return check


# ---------------------------------------------------------------------------------------------
# the release notes


def notes_node(screen, text):
    """The object on screen whose text is the note (its region, or the text inside it)."""
    return next((n for n in screen.page_nodes() if text in (n.text or "") or n.name == text), None)


def test_the_notes_of_an_offered_version_show_below_the_pill_as_text_in_the_workspace_language(flow):
    site = flow.sandbox.root / "updates"
    publish_offer(flow, site, notes=NOTES)
    launcher, wid = flow.start_signed_in(site)
    wx, wy, ww, wh = flow.window_box(wid)
    # A Korean workspace, a Japanese one, and one in a language the notes lack (English then).
    for locale, note, pill in (("ko", NOTES["ko"], KO["update"]), ("ja", NOTES["ja"], "アップデート"),
                               ("vi", NOTES["en"], "Cập nhật")):
        flow.desktop.spy.send_json(dict(SIGNED_IN, orgLocale=locale))
        # (The pill is found by its label: flows.py knows the data-root label of ko and ja only.)
        screen = flow.wait_screen(launcher, lambda s, note=note, pill=pill: s.find("push button", pill) is not None
                                  and notes_node(s, note) is not None, f"the {locale} workspace's notes below the pill")
        node = notes_node(screen, note)
        button = screen.find("push button", pill)
        x, y, w, h = node.box
        _, py, _, ph = button.box
        assert y >= py + ph, f"the notes lie below the pill: {node.box} vs {button.box}"
        assert wx <= x and x + w <= wx + ww and y + h <= wy + wh, f"the notes lie inside the window: {node.box}"
        # The markup of the note is text on screen: no bold object, the brackets as written.
        assert "<b>" in (node.text or node.name)
        texts = screen.texts()
        assert not any(t in (NOTES["ko"], NOTES["ja"], NOTES["en"]) and t != note for t in texts), texts
        if locale == "ko":
            flow.shot("pill-release-notes", wid)


# ---------------------------------------------------------------------------------------------
# refusals that say what to do


def test_a_refusal_met_by_a_press_stays_on_the_pill_through_the_checks_that_follow(flow):
    site = flow.current_version_site()
    launcher, wid = flow.start_signed_in(site)
    flow.wait_screen(launcher, pill_is(KO["latestVersion"]), "the first update check")
    publish_offer(flow, site, signature=signature_for_another_version(flow))
    flow.refocus(wid)
    screen = flow.wait_screen(launcher, pill_is(KO["update"], enabled=True), "the pill to offer the update")
    offering = screen.pill().box
    flow.click(screen.pill(), wid)

    refusal = f"{KO['updateFailed']}: {UPDATE_WRONG_SIGNATURE}"
    screen = flow.wait_screen(launcher, pill_is(refusal), "the pill to say why it refused")
    # The sentence is longer than the pill: cut on screen, whole in the pill's name; the pill
    # keeps its height.
    assert screen.pill().box[3] == offering[3], (offering, screen.pill().box)
    asked = len(manifest_requests(flow))
    # 1.8 s after the press the pill is given back and checks again; the check offers the same
    # version, so the sentence stays (pressable, to try again).
    flow.wait_screen(launcher, pill_is(refusal, enabled=True), "the pill to be given back, still saying why")
    wait_for(lambda: len(manifest_requests(flow)) > asked, "the check after the press")
    stays(lambda: flow.screen(launcher).pill_text() == refusal, "the refusal stays on the pill", duration=10.0)
    # So it does through the check of a new activation of the window.
    asked = len(manifest_requests(flow))
    flow.refocus(wid)
    wait_for(lambda: len(manifest_requests(flow)) > asked, "the check of the activation")
    stays(lambda: flow.screen(launcher).pill_text() == refusal, "the refusal stays after the activation", duration=3.0)
    flow.shot("pill-refusal", wid)


def test_a_refusal_met_by_the_unattended_install_at_start_is_on_the_pill(flow):
    site = flow.sandbox.root / "updates"
    publish_offer(flow, site, signature=signature_for_another_version(flow))
    launcher, _ = flow.start_signed_in(site)
    refusal = f"{KO['updateFailed']}: {UPDATE_WRONG_SIGNATURE}"
    flow.wait_screen(launcher, pill_is(refusal, enabled=True), "the pill to say why the unattended install refused",
                     START_DEADLINE)
    stays(lambda: flow.screen(launcher).pill_text() == refusal, "the refusal stays on the pill", duration=5.0)


def test_a_bundle_on_a_read_only_location_is_told_to_move_to_a_folder_of_its_own_and_start_from_there(flow):
    site = flow.sandbox.root / "updates"
    publish_offer(flow, site)
    flow.desktop.install_bundle(engine="spy")
    with bundle_on_read_only_mount(flow, "apps"):
        # The unattended install at start meets the read-only place: the pill says what to do on
        # Linux, where there is no Applications folder.
        launcher, wid = flow.start_signed_in(site)
        refusal = f"{KO['updateFailed']}: {UPDATE_MOVE_APP_LINUX}"
        flow.wait_screen(launcher, pill_is(refusal, enabled=True), "the pill to say what to do", START_DEADLINE)
        stays(lambda: flow.screen(launcher).pill_text() == refusal, "the remedy stays on the pill", duration=3.0)
        flow.shot("pill-move-bundle", wid)


# ---------------------------------------------------------------------------------------------
# checks per activation


def test_each_activation_of_the_window_asks_the_update_host_once(flow):
    launcher, wid = flow.start_signed_in()
    flow.wait_screen(launcher, pill_is(KO["latestVersion"]), "the first update check")
    stays(lambda: True, "settling", duration=2.0)
    for activation in range(1, 4):
        before = len(manifest_requests(flow))
        flow.refocus(wid)
        wait_for(lambda: len(manifest_requests(flow)) > before, f"the check of activation {activation}")
        stays(lambda: len(manifest_requests(flow)) == before + 1,
              f"activation {activation} asks for the manifest once", duration=3.0)
    assert launcher.running()
