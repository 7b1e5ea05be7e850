#!/usr/bin/env python3
"""What an update channel costs at scale, computed from a published site and the page's timers.

    channel_figures.py SITE [--installs 1000000] [--page-timers ui/src/state.ts]

SITE is the folder make_release.sh publishes into (SITE/launcher/portable-latest.json, its
.minisig, the archives and the deltas). The page's timers are read from the page's own source:
a quiet check every `updateRecheckMs` while the account shows, and an unattended check (and
install) every `autoUpdateMs`; each check fetches the manifest and its signature. Prints a
Markdown report: the manifest traffic for the given number of installs, and the bytes one release
costs them as whole archives and as deltas, per platform.
"""
import argparse
import json
import pathlib
import re
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def page_timer(source, name):
    found = re.search(rf"\b{name}:\s*([0-9_]+)\s*\*\s*1000\b", source)
    if not found:
        sys.exit(f"channel_figures: no {name} in the page's timers")
    return int(found.group(1).replace("_", ""))


def human(n):
    for unit in ("B", "KB", "MB", "GB", "TB", "PB"):
        if n < 1000 or unit == "PB":
            return f"{n:,.0f} {unit}" if unit == "B" else f"{n:,.1f} {unit}"
        n /= 1000
    return str(n)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("site", type=pathlib.Path)
    parser.add_argument("--installs", type=int, default=1_000_000)
    parser.add_argument("--page-timers", type=pathlib.Path, default=REPO / "ui" / "src" / "state.ts")
    args = parser.parse_args(argv[1:])
    folder = args.site / "launcher"
    manifest_file = folder / "portable-latest.json"
    signature_file = folder / "portable-latest.json.minisig"
    manifest = json.loads(manifest_file.read_text(encoding="utf-8"))
    timers = args.page_timers.read_text(encoding="utf-8")
    recheck_s, auto_s = page_timer(timers, "updateRecheckMs"), page_timer(timers, "autoUpdateMs")

    checks_per_hour = 3600 / recheck_s + 3600 / auto_s
    requests_per_s = args.installs * checks_per_hour * 2 / 3600
    check_bytes = manifest_file.stat().st_size + signature_file.stat().st_size
    out = [f"Site: `{args.site}`, version {manifest.get('version')}; {args.installs:,} installs signed in "
           f"and running.", ""]
    out += ["| manifest traffic | figure |", "|---|---|",
            f"| checks per install and hour (a quiet one every {recheck_s} s, an unattended one every {auto_s} s) "
            f"| {checks_per_hour:g} |",
            f"| requests per check (the manifest and its signature) | 2 |",
            f"| bytes per check (portable-latest.json + .minisig, bodies only) | {check_bytes:,} |",
            f"| requests per second, all installs | {requests_per_s:,.0f} |",
            f"| body bytes per second, all installs | {human(requests_per_s / 2 * check_bytes)}/s |",
            f"| body bytes per day, all installs | {human(requests_per_s / 2 * check_bytes * 86400)} |", ""]

    out += ["| one release, per platform | archive | delta (from) | all installs, archives | all installs, deltas | "
            "delta / archive |", "|---|---|---|---|---|---|"]
    for member in ("linux", "mac"):
        url = manifest.get(member)
        if not isinstance(url, str):
            continue
        archive = folder / url.rsplit("/", 1)[1]
        if not archive.is_file():
            continue
        size = archive.stat().st_size
        for delta in manifest.get(member + "Deltas") or []:
            file = folder / delta["url"].rsplit("/", 1)[1]
            if not file.is_file():
                continue
            d = file.stat().st_size
            out.append(f"| {member} | {size:,} B | {d:,} B ({delta['from']}) | {human(size * args.installs)} | "
                       f"{human(d * args.installs)} | {d / size:.2%} |")
        if not manifest.get(member + "Deltas"):
            out.append(f"| {member} | {size:,} B | none | {human(size * args.installs)} | - | - |")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv)
