"""The update channel as the release tool publishes it, for tests that write a manifest of their
own: the manifest with its expiry, and its signature beside it (portable-latest.json.minisig),
made by the real minisign program with a development key the tested bundle trusts."""

import datetime
import json
import pathlib
import subprocess

from conftest import REPO

# The development keys of the local builds (scripts/configure.sh): the channel's, and the one a
# channel moving to a new key signs with next. Local builds trust both.
DEV_KEY = REPO / "build" / "devkeys" / "minisign.key"
NEXT_KEY = REPO / "build" / "devkeys" / "minisign-next.key"


def utc_text(moment: datetime.datetime) -> str:
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def fresh_expiry(days=14) -> str:
    return utc_text(datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days))


def write_signed_manifest(site: pathlib.Path, manifest: dict, key: pathlib.Path = DEV_KEY, expires=None) -> dict:
    """Writes `manifest` as the site's portable-latest.json, with `expires` (14 days from now
    unless given, or kept when the manifest has one), and signs its exact bytes beside it."""
    manifest = dict(manifest)
    if expires is not None:
        manifest["expires"] = expires
    manifest.setdefault("expires", fresh_expiry())
    folder = site / "launcher"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "portable-latest.json"
    path.write_text(json.dumps(manifest, ensure_ascii=False, indent=2) + "\n")
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(path), "-x", str(path) + ".minisig", "-t",
                    "portable-latest.json written by a test"], check=True, capture_output=True, timeout=60)
    return manifest
