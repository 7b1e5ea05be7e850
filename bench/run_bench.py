#!/usr/bin/python3
"""The launcher's benchmarks (make bench). Each figure is the median of several runs; ratios are
measured side by side in the same run, the runs of the two sides alternating.

    bench/run_bench.py --build build/bench [--runs 11] [--idle-windows 10] [--only NAME ...]
                       [--compare-build OTHER] [--background-load N]

NAME: size, engine_lines, update_verify, start, idle, page_events, install_memory.

--compare-build names the bench build of another commit (built with bench/bench.sh in a checkout
of it): engine_lines, start and page_events then run for both builds in the same run,
alternating, and report the other build's figures under "compared" (start: the "compared_"
figures).

--background-load N keeps N processes busy on the CPU while the GUI benchmarks run, to see how
the launcher starts on a machine that is doing other work.

The GUI benchmarks run under a private Xvfb with openbox and a session bus, started here (the
bundle tests' harness). Results go to <build>/bench-results/results.json and results.md.

The launcher of the benchmark build reads its update manifest from 127.0.0.1:47611. So that no
other program on that port (a developer's `make run`) can offer it an update, the Makefile runs
this script in a network namespace of its own, whose loopback only this script's servers use.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import desk as D  # noqa: E402
from file_server import FileServer  # noqa: E402

MANIFEST_PORT = 47611  # the bench build's compiled-in manifest URL
ARCHIVE_MIB = 200


def median(values):
    return statistics.median(values) if values else None


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def mib(n):
    return None if n is None else round(n / 2 ** 20, 2)


# ---------------------------------------------------------------------------------------------
# size


def bench_size(build, _args):
    launcher = build / "TARNIK.app" / "Contents" / "MacOS" / "tarnik-launcher"
    with tempfile.TemporaryDirectory() as tmp:
        stripped = pathlib.Path(tmp) / "tarnik-launcher"
        subprocess.run(["strip", "-o", str(stripped), str(launcher)], check=True)
        size = stripped.stat().st_size
    page = sum(f.stat().st_size for f in (build / "page").rglob("*") if f.is_file())
    return {"stripped_bytes": size, "stripped_mib": mib(size), "unstripped_bytes": launcher.stat().st_size,
            "page_files_bytes": page, "target_mib": 3, "met": size <= 3 * 2 ** 20}


# ---------------------------------------------------------------------------------------------
# engine lines, in-process


def engine_lines_once(build, runs):
    done = subprocess.run([str(build / "bench" / "bench_engine_lines"), str(runs), "1000000"],
                          capture_output=True, text=True, check=True)
    results = {}
    for line in done.stdout.splitlines():
        row = json.loads(line)
        results[row.pop("bench").replace("engine_lines_", "")] = row
    return results


def merge_line_runs(parts):
    """One result per variant from several invocations of one run each."""
    merged = {}
    for part in parts:
        for name, row in part.items():
            m = merged.setdefault(name, {"lines_per_run": row["lines_per_run"], "runs_lines_per_s": []})
            m["routed_last_run"] = row["routed_last_run"]
            m["runs_lines_per_s"] += row["runs_lines_per_s"]
    for m in merged.values():
        m["median_lines_per_s"] = median(m["runs_lines_per_s"])
    return merged


def bench_engine_lines(build, args):
    if args.compare_build is None:
        results = engine_lines_once(build, args.runs)
    else:
        # One run of each build at a time, alternating, so that both see the same load.
        ours, theirs = [], []
        for _ in range(args.runs):
            ours.append(engine_lines_once(build, 1))
            theirs.append(engine_lines_once(args.compare_build, 1))
        results = merge_line_runs(ours)
        results["compared"] = {"build": str(args.compare_build), **merge_line_runs(theirs)}
    results["target_lines_per_s"] = 2_000_000
    results["met"] = results["router"]["median_lines_per_s"] >= 2_000_000
    return results


# ---------------------------------------------------------------------------------------------
# update verification, in-process, against openssl + b2sum on the same file


def signing_key(build):
    key = build / "keys" / "minisign.key"
    pub = build / "keys" / "minisign.pub"
    if not key.is_file() or not pub.is_file():
        raise SystemExit(f"no bench signing key in {key.parent} (make bench makes it)")
    return key, pub.read_text().splitlines()[1].strip()


def make_payload(work, mib_size):
    path = work / "archive.bin"
    if not path.is_file() or path.stat().st_size != mib_size * 2 ** 20:
        with open(path, "wb") as f:
            for _ in range(mib_size):
                f.write(os.urandom(2 ** 20))
    return path


def sign(key, path):
    sig = path.with_name(path.name + ".minisig")
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(path), "-x", str(sig)], check=True,
                   stdout=subprocess.DEVNULL)
    return base64.b64encode(sig.read_bytes()).decode()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(2 ** 20):
            h.update(chunk)
    return h.hexdigest()


def timed(argv):
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def bench_update_verify(build, args):
    key, pub = signing_key(build)
    work = build / "bench-work"
    work.mkdir(exist_ok=True)
    archive = make_payload(work, ARCHIVE_MIB)
    signature = sign(key, archive)
    sig_file = work / "archive.sig.b64"
    sig_file.write_text(signature)
    digest = sha256_file(archive)
    server = FileServer(work)
    runs = []
    try:
        # The file is read once first, so that every tool finds it in the page cache.
        timed(["cat", str(archive)])
        for i in range(args.runs):
            row = {}
            order = ["ours", "ref"] if i % 2 == 0 else ["ref", "ours"]
            for side in order:
                if side == "ours":
                    done = subprocess.run([str(build / "bench" / "bench_update_verify"), server.url(archive.name), digest,
                                           str(sig_file), pub], capture_output=True, text=True, check=True)
                    row.update(json.loads(done.stdout))
                else:
                    row["openssl_sha256_s"] = timed(["openssl", "dgst", "-sha256", str(archive)])
                    row["b2sum_s"] = timed(["b2sum", str(archive)])
                    row["reference_s"] = row["openssl_sha256_s"] + row["b2sum_s"]
            row["ratio"] = row["total_s"] / row["reference_s"]
            runs.append(row)
            log(f"  update_verify run {i + 1}: ours {row['total_s']:.3f} s, reference {row['reference_s']:.3f} s")
    finally:
        server.close()
    ratio = median([r["ratio"] for r in runs])
    return {"archive_bytes": archive.stat().st_size, "runs": runs,
            "median_download_verified_s": median([r["download_verified_s"] for r in runs]),
            "median_verify_signature_s": median([r["verify_signature_s"] for r in runs]),
            "median_total_s": median([r["total_s"] for r in runs]),
            "median_openssl_sha256_s": median([r["openssl_sha256_s"] for r in runs]),
            "median_b2sum_s": median([r["b2sum_s"] for r in runs]),
            "median_reference_s": median([r["reference_s"] for r in runs]),
            "median_ratio": ratio, "max_rss_bytes": max(r["max_rss_bytes"] for r in runs),
            "target_ratio": 1.2, "met": ratio <= 1.2}


# ---------------------------------------------------------------------------------------------
# the GUI benchmarks


class NoUpdateHost:
    """The update host of the benchmark build's launcher, publishing the running version only."""

    def __init__(self, build, folder):
        self.build = build
        self.folder = folder
        (folder / "launcher").mkdir(parents=True, exist_ok=True)
        self.publish({"version": build_version(build)})
        self.server = FileServer(folder, MANIFEST_PORT)

    def publish(self, manifest):
        # Signed and fresh as the release tool publishes it, so that the check the page makes
        # goes all the way, as a user's does.
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=14)
        manifest = dict(manifest, expires=expires.strftime("%Y-%m-%dT%H:%M:%SZ"))
        path = self.folder / "launcher" / "portable-latest.json"
        path.write_text(json.dumps(manifest))
        key = self.build / "keys" / "minisign.key"
        if key.is_file():
            subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(path), "-x", f"{path}.minisig", "-t", "bench"],
                           check=True, capture_output=True)

    def first_request(self, name, after_ns):
        return self.server.first_request(name, after_ns)

    def close(self):
        self.server.close()


def build_version(build):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("TARNIK_VERSION:"):
            return line.split("=", 1)[1]
    raise SystemExit("no TARNIK_VERSION in the bench build")


def shim_env(build, exe_name, mark=None, order=None):
    env = {"LD_PRELOAD": str(build / "bench" / "shim.so"), "TARNIK_BENCH_MARK_EXE": exe_name}
    if mark is not None:
        env["TARNIK_BENCH_MARK_FILE"] = str(mark)
    if order is not None:
        env["TARNIK_BENCH_ORDER_FILE"] = str(order)
    return env


def launch_marked(desk, build, exe, name, with_start=False):
    """Starts `exe` and waits for the page's first app_version message; returns the process and
    the milliseconds from just before exec to that message (and that exec time, if asked)."""
    mark = desk.sandbox.tmp / f"mark-{name}-{time.monotonic_ns()}"
    env = shim_env(build, exe.name, mark=mark)
    start = time.monotonic_ns()
    proc = desk.spawn([exe], env, name)
    text = D.wait_file(mark, 60, proc)
    ms = (int(text) - start) / 1e6
    return (proc, ms, start) if with_start else (proc, ms)


def helper_memory(pid):
    return {f"{D.proc_name(c)}": D.proc_status(c, "VmHWM") for c in D.descendants(pid)}


MANIFEST_NAME = "launcher/portable-latest.json"


def bench_start(build, args, desk, bundle, host):
    programs = {"launcher": bundle / "Contents" / "MacOS" / "tarnik-launcher",
                "bare": build / "bench" / "bare-reference"}
    if args.compare_build is not None:
        other = desk.bundle_copy(args.compare_build / "TARNIK.app", name="TARNIK-compared.app")
        programs["compared"] = other / "Contents" / "MacOS" / "tarnik-launcher"
    launchers = [name for name in programs if name != "bare"]
    rows = {name: [] for name in programs}
    # One unmeasured start of each fills the caches.
    for name, exe in programs.items():
        proc, _ = launch_marked(desk, build, exe, name)
        time.sleep(1)
        D.stop_group(proc)
    names = list(programs)
    for i in range(args.runs):
        # Each run starts with another program, so that none always comes after the same one.
        for name in names[i % len(names):] + names[:i % len(names)]:
            proc, ms, exec_ns = launch_marked(desk, build, programs[name], name, with_start=True)
            # Peak memory once the page has settled (engine started, first update check done).
            time.sleep(3)
            row = {"start_ms": ms, "max_rss_bytes": D.proc_status(proc.pid, "VmHWM"),
                   "rss_bytes": D.proc_status(proc.pid, "VmRSS"), "helpers_max_rss": helper_memory(proc.pid)}
            extra = ""
            if name in launchers:
                # The page's first update check: exec to the manifest server accepting its connection.
                asked = host.first_request(MANIFEST_NAME, exec_ns)
                row["manifest_request_ms"] = None if asked is None else (asked - exec_ns) / 1e6
                if asked is not None:
                    extra = f", manifest asked at {row['manifest_request_ms']:.0f} ms"
            rows[name].append(row)
            D.stop_group(proc)
            log(f"  start run {i + 1} {name}: {ms:.0f} ms{extra}, max RSS {mib(row['max_rss_bytes'])} MiB")
    result = {"runs": rows}
    for name in launchers:
        result.update(start_figures(rows[name], rows["bare"], "" if name == "launcher" else "compared_"))
    result["median_bare_ms"] = median([r["start_ms"] for r in rows["bare"]])
    result["median_bare_max_rss_mib"] = mib(median([r["max_rss_bytes"] for r in rows["bare"]]))
    result["helpers_bare"] = rows["bare"][-1]["helpers_max_rss"]
    result.update({"target_ratio": 1.15, "target_extra_mib": 15})
    result["met"] = result["median_ratio"] <= 1.15 and result["median_extra_max_rss_mib"] <= 15
    return result


def start_figures(mine, bare, prefix):
    """The start figures of one launcher against the bare reference's runs of the same rounds."""
    pairs = list(zip(mine, bare))
    asked = [(a["manifest_request_ms"], a["start_ms"], b["start_ms"]) for a, b in pairs
             if a.get("manifest_request_ms") is not None]
    return {
        f"median_{prefix}launcher_ms": median([a["start_ms"] for a, _ in pairs]),
        f"median_{prefix}ratio": median([a["start_ms"] / b["start_ms"] for a, b in pairs]),
        f"median_{prefix}launcher_max_rss_mib": mib(median([a["max_rss_bytes"] for a, _ in pairs])),
        f"median_{prefix}extra_max_rss_mib": mib(median([a["max_rss_bytes"] - b["max_rss_bytes"] for a, b in pairs])),
        # Not a target of its own: how far behind the page's start the first update check reaches
        # the network (runs in which it did not arrive within the 3 s are left out).
        f"{prefix}manifest_requests": len(asked),
        f"median_{prefix}manifest_request_ms": median([m for m, _, _ in asked]),
        f"median_{prefix}manifest_request_ratio": median([m / b for m, _, b in asked]),
        f"median_{prefix}manifest_after_app_version_ms": median([m - a for m, a, _ in asked]),
        f"helpers_{prefix}launcher": mine[-1]["helpers_max_rss"],
    }


def hide_window(desk, proc):
    wid = D.harness.wait_for(lambda: next(iter(desk.windows_of(proc.pid)), None), "the launcher's window", 60)
    desk.x(["wmctrl", "-i", "-c", hex(wid)])
    D.harness.wait_for(lambda: not D.harness.is_viewable(desk.sandbox, wid), "the window to hide", 20)
    return wid


def bench_idle(build, args, desk, bundle):
    launcher = bundle / "Contents" / "MacOS" / "tarnik-launcher"
    proc, _ = launch_marked(desk, build, launcher, "idle")
    try:
        time.sleep(3)
        hide_window(desk, proc)
        time.sleep(5)  # the page's first update check and the engine's first status are over
        web = [c for c in D.descendants(proc.pid) if D.proc_name(c).startswith("WebKitWebProces")]
        engine = [c for c in D.descendants(proc.pid) if D.proc_name(c) == "halvorin-desk"]
        windows = []
        for i in range(args.idle_windows):
            before = (D.cpu_ticks_seconds(proc.pid), D.cpu_threads_ns(proc.pid),
                      [D.cpu_ticks_seconds(p) for p in web + engine])
            time.sleep(60)
            after = (D.cpu_ticks_seconds(proc.pid), D.cpu_threads_ns(proc.pid),
                     [D.cpu_ticks_seconds(p) for p in web + engine])
            row = {"launcher_cpu_ms": (after[0] - before[0]) * 1000,
                   "launcher_cpu_ms_schedstat": (after[1] - before[1]) / 1e6,
                   "web_process_cpu_ms": sum(a - b for a, b in zip(after[2][:len(web)], before[2][:len(web)])) * 1000,
                   "engine_cpu_ms": sum(a - b for a, b in zip(after[2][len(web):], before[2][len(web):])) * 1000}
            windows.append(row)
            log(f"  idle window {i + 1}: launcher {row['launcher_cpu_ms']:.0f} ms "
                f"({row['launcher_cpu_ms_schedstat']:.1f} ms by schedstat), web process {row['web_process_cpu_ms']:.0f} ms")
    finally:
        D.stop_group(proc)
    m = median([w["launcher_cpu_ms"] for w in windows])
    return {"windows": windows, "median_launcher_cpu_ms": m,
            "median_launcher_cpu_ms_schedstat": median([w["launcher_cpu_ms_schedstat"] for w in windows]),
            "max_launcher_cpu_ms": max(w["launcher_cpu_ms"] for w in windows),
            "median_web_process_cpu_ms": median([w["web_process_cpu_ms"] for w in windows]),
            "target_ms": 50, "met": m <= 50}


def start_a11y_bus(desk):
    launcher = shutil.which("at-spi-bus-launcher", path="/usr/libexec:/usr/lib/at-spi2-core") or \
        "/usr/libexec/at-spi-bus-launcher"
    desk.procs.start("a11y-bus", [launcher, "--launch-immediately", "--a11y=1"], desk.sandbox.logs,
                     env=desk.sandbox.env())

    def answers():
        done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"], env=desk.sandbox.env(), capture_output=True, timeout=30)
        return done.returncode == 0

    D.harness.wait_for(answers, "the accessibility bus", 60, interval=0.2)


def page_texts(desk, pid):
    """The page's texts as assistive technology reads them (the bundle tests' reader)."""
    done = subprocess.run(["/usr/bin/python3", str(D.REPO / "tests" / "e2e" / "a11y_tree.py"), str(pid)],
                          env=desk.env(), capture_output=True, timeout=60)
    texts = []

    def visit(node):
        for key in ("name", "text"):
            if node.get(key):
                texts.append(node[key])
        for child in node.get("children", ()):
            visit(child)

    for app in json.loads(done.stdout or b"[]"):
        visit(app)
    return texts


def read_order(path):
    try:
        count, last, bad = map(int, path.read_text().split())
        return count, last, bad
    except (FileNotFoundError, ValueError):
        return 0, 0, 0


def bench_page_events(build, args, desk):
    start_a11y_bus(desk)
    desk.with_a11y = True
    if args.compare_build is None:
        return page_events_once(build, args.runs, desk, "flood")
    # Rounds of a few bursts per build, alternating, so that both see the same load.
    per_round = max(1, (args.runs + 1) // 2)
    ours, theirs = [], []
    for round_ in range(2):
        ours.append(page_events_once(build, per_round, desk, f"flood-{round_}"))
        theirs.append(page_events_once(args.compare_build, per_round, desk, f"flood-old-{round_}"))
    results = page_events_summary([r for part in ours for r in part["runs"]], len(ours[0]["runs"]))
    results["compared"] = {"build": str(args.compare_build),
                           **page_events_summary([r for part in theirs for r in part["runs"]], per_round)}
    return results


def page_events_once(build, bursts, desk, tag):
    folder = desk.sandbox.root / tag
    folder.mkdir(exist_ok=True)
    engine = folder / "halvorin-desk"
    engine.write_text((HERE / "flood_engine.py").read_text().replace("@FOLDER@", str(folder)))
    bundle = desk.bundle_copy(build / "TARNIK.app", name="Flood.app", engine=engine)
    launcher = bundle / "Contents" / "MacOS" / "tarnik-launcher"
    order = desk.sandbox.tmp / f"order-{tag}"
    proc = desk.spawn([launcher], shim_env(build, launcher.name, order=order), "flood")
    runs = []
    try:
        wid = D.harness.wait_for(lambda: next(iter(desk.windows_of(proc.pid)), None), "the launcher's window", 60)
        D.harness.wait_for(lambda: "start@example.com" in page_texts(desk, proc.pid),
                           "the page to show the engine's first status", 60, interval=0.5)
        for burst in range(1, bursts + 1):
            ping = subprocess.Popen([str(build / "bench" / "xping"), hex(wid), "20", "1000"], env=desk.env(),
                                    stdout=subprocess.PIPE, text=True)
            time.sleep(1.0)  # pings of the quiet window first
            t0 = time.monotonic()
            (folder / f"go-{burst}").touch()
            want = burst * 10000
            while read_order(order)[0] < want:
                if time.monotonic() - t0 > 300:
                    raise RuntimeError(f"only {read_order(order)} of {want} events were handed to the page")
                time.sleep(0.002)
            handed = time.monotonic() - t0
            last = f"user-{want}@example.com"
            D.harness.wait_for(lambda: last in page_texts(desk, proc.pid), f"the page to show {last}", 120, interval=0.2)
            shown = time.monotonic() - t0
            time.sleep(0.5)
            ping.terminate()
            pings = json.loads(ping.communicate()[0] or "{}")
            count, last_number, bad = read_order(order)
            rtts = pings.get("rtt_ms", [])
            runs.append({"events": 10000, "handed_to_page_s": handed, "shown_by_page_s": shown,
                         "handed_total": count, "last_handed": last_number, "out_of_order": bad,
                         "pings_sent": pings.get("sent"), "pings_late": pings.get("late"),
                         "ping_median_ms": median(rtts), "ping_max_ms": max(rtts) if rtts else None})
            log(f"  page_events run {burst}: handed in {handed:.2f} s, shown within {shown:.2f} s, "
                f"out of order {bad}, pings late {pings.get('late')}, max ping {runs[-1]['ping_max_ms']} ms")
    finally:
        D.stop_group(proc)
    return page_events_summary(runs, len(runs))


def page_events_summary(runs, bursts_per_launcher):
    return {"runs": runs, "median_handed_s": median([r["handed_to_page_s"] for r in runs]),
            "median_events_per_s_handed": median([10000 / r["handed_to_page_s"] for r in runs]),
            "median_shown_s": median([r["shown_by_page_s"] for r in runs]),
            "out_of_order": sum(r["out_of_order"] for r in runs),
            "pings_late": sum(r["pings_late"] or 0 for r in runs),
            "max_ping_ms": max(r["ping_max_ms"] or 0 for r in runs),
            "median_ping_ms": median([r["ping_median_ms"] for r in runs if r["ping_median_ms"] is not None]),
            # In order to the last event, and the window answered every ping within a second.
            "met": all(r["out_of_order"] == 0 and r["last_handed"] == 10000 * (i % bursts_per_launcher + 1)
                       and not r["pings_late"] for i, r in enumerate(runs))}


def make_update_archive(build, work, version):
    """A bundle holding 200 MiB that cannot be compressed and a launcher that only leaves a mark
    when it is started, as a signed release of that version."""
    site = work / "site"
    (site / "launcher").mkdir(parents=True, exist_ok=True)
    name = f"TARNIK-{version}.tar.gz"
    archive = site / "launcher" / name
    if not archive.is_file():
        stage = work / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        macos = stage / "TARNIK.app" / "Contents" / "MacOS"
        resources = stage / "TARNIK.app" / "Contents" / "Resources"
        macos.mkdir(parents=True)
        resources.mkdir(parents=True)
        stub = macos / "tarnik-launcher"
        stub.write_text('#!/bin/sh\necho installed > "$(dirname "$0")/../../../update-installed"\n')
        stub.chmod(0o755)
        shutil.copy(make_payload(work, ARCHIVE_MIB), resources / "payload.bin")
        tar = subprocess.Popen(["tar", "-C", str(stage), "--owner=0", "--group=0", "-cf", "-", "TARNIK.app"],
                               stdout=subprocess.PIPE)
        with open(archive, "wb") as out:
            subprocess.run(["gzip", "-1"], stdin=tar.stdout, stdout=out, check=True)
        tar.wait()
        shutil.rmtree(stage)
    key, _ = signing_key(build)
    # The members a build of this platform installs from.
    member = "mac" if sys.platform == "darwin" else "linux"
    manifest = {"version": version, member: f"http://127.0.0.1:{MANIFEST_PORT}/launcher/{name}",
                f"{member}Sha256": sha256_file(archive), f"{member}Signature": sign(key, archive)}
    return site, archive, manifest


def bench_install_memory(build, args, desk):
    work = build / "bench-work"
    work.mkdir(exist_ok=True)
    site, archive, manifest = make_update_archive(build, work, "99.0.0")
    host = NoUpdateHost(build, site)
    runs = []
    try:
        for i in range(args.runs):
            bundle = desk.bundle_copy(build / "TARNIK.app", name="TARNIK.app")
            launcher = bundle / "Contents" / "MacOS" / "tarnik-launcher"
            # Idle: the same launcher with nothing newer published.
            host.publish({"version": build_version(build)})
            proc, _ = launch_marked(desk, build, launcher, "install-idle")
            time.sleep(4)
            idle = D.proc_status(proc.pid, "VmRSS")
            D.stop_group(proc)
            # The install: the page's first update attempt finds the newer version and installs it.
            host.publish(manifest)
            proc = desk.spawn([launcher], None, "install")
            start = time.monotonic()
            _, status, usage = os.wait4(proc.pid, 0)
            took = time.monotonic() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            peak = usage.ru_maxrss * 1024
            marker = desk.sandbox.root / "update-installed"
            D.harness.wait_for(marker.is_file, "the new bundle to be started", 30)
            marker.unlink()
            D.stop_group(proc)
            # The archive is streamed to disk: the peak must not grow with the archive's size.
            limit = idle + (32 << 20)
            runs.append({"idle_rss_bytes": idle, "install_max_rss_bytes": peak, "limit_bytes": limit,
                         "exit_status": proc.returncode, "install_s": took})
            log(f"  install_memory run {i + 1}: idle {mib(idle)} MiB, peak during install {mib(peak)} MiB, "
                f"limit {mib(limit)} MiB, {took:.1f} s, exit {proc.returncode}")
    finally:
        host.close()
    return {"archive_bytes": archive.stat().st_size, "runs": runs,
            "median_idle_mib": mib(median([r["idle_rss_bytes"] for r in runs])),
            "median_install_max_rss_mib": mib(median([r["install_max_rss_bytes"] for r in runs])),
            "median_over_idle_per_archive": median([(r["install_max_rss_bytes"] - r["idle_rss_bytes"]) /
                                                    archive.stat().st_size for r in runs]),
            "median_growth_mib": mib(median([r["install_max_rss_bytes"] - r["idle_rss_bytes"] for r in runs])),
            "target_growth_mib": 32,
            "met": all(r["install_max_rss_bytes"] < r["limit_bytes"] and r["exit_status"] == 0 for r in runs)}


# ---------------------------------------------------------------------------------------------


# ---------------------------------------------------------------------------------------------
# bytes per update: a delta against the whole archive

# The small code change between the two builds: one log text reworded.
DELTA_CHANGE = ("src/update/check.cpp", '"update check: up to date (running "', '"update check: nothing newer (running "')


def next_of(version):
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def bench_delta(build, _args):
    """The bytes one update costs as a delta and as the whole archive, between two real release
    builds published with the release tool: this one, and the same sources with the next version
    number and a small code change, built beside it (build/bench-next, kept for the next run)."""
    repo = pathlib.Path(__file__).resolve().parent.parent
    source, next_build = build.parent / "bench-next-src", build.parent / "bench-next"
    # The tracked files as they are in the working tree, the change made to the copy.
    listed = subprocess.run(["git", "-C", str(repo), "ls-files", "-z"], capture_output=True, check=True).stdout
    shutil.rmtree(source, ignore_errors=True)
    for name in filter(None, listed.decode().split("\0")):
        target = source / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if (repo / name).is_file():
            shutil.copy2(repo / name, target)
    for shared in ("ui/node_modules", "tools/ci/node_modules"):
        if (repo / shared).is_dir():
            (source / shared).symlink_to(repo / shared)
    path, old, new = DELTA_CHANGE
    text = (source / path).read_text()
    assert old in text, f"the benchmark's change no longer applies to {path}"
    (source / path).write_text(text.replace(old, new))
    cache = dict(line.split("=", 1) for line in (build / "CMakeCache.txt").read_text().splitlines()
                 if line.startswith("TARNIK_") and "=" in line)
    settings = {k.split(":", 1)[0]: v for k, v in cache.items()}
    version = settings["TARNIK_VERSION"]
    defines = [f"-D{k}={v}" for k, v in settings.items()
               if k in ("TARNIK_AUTH_BASE_URL", "TARNIK_GOOGLE_AUTH_ENDPOINT", "TARNIK_GOOGLE_CLIENT_ID",
                        "TARNIK_UPDATE_MANIFEST_URL", "TARNIK_UPDATE_PUBLIC_KEY")]
    subprocess.run(["cmake", "--preset", "release", "-S", str(source), "-B", str(next_build),
                    "-DTARNIK_BUILD_TESTS=OFF", f"-DTARNIK_VERSION={next_of(version)}", *defines],
                   check=True, capture_output=True, cwd=source)
    subprocess.run(["cmake", "--build", str(next_build), "-j", str(os.cpu_count() or 2), "--target", "tarnik-launcher",
                    "halvorin-desk"], check=True, capture_output=True)
    key = build / "keys" / "minisign.key"
    # The site is kept (build/bench-site) for tools/release/channel_figures.py.
    site = build.parent / "bench-site"
    shutil.rmtree(site, ignore_errors=True)
    for bundle in (build / "TARNIK.app", next_build / "TARNIK.app"):
        subprocess.run([str(repo / "tools" / "release" / "make_release.sh"), "--bundle", str(bundle), "--key",
                        str(key), "--base-url", "http://127.0.0.1:47611/launcher/", "--out", str(site)],
                       check=True, capture_output=True)
    folder = site / "launcher"
    archive = folder / f"TARNIK-{next_of(version)}-linux.tar.gz"
    delta = folder / f"TARNIK-{next_of(version)}-linux-from-{version}.delta"
    changed = [n for n in ("tarnik-launcher", "halvorin-desk")
               if (build / "TARNIK.app/Contents/MacOS" / n).read_bytes() !=
               (next_build / "TARNIK.app/Contents/MacOS" / n).read_bytes()]
    ratio = delta.stat().st_size / archive.stat().st_size
    return {"from": version, "to": next_of(version), "change": f"{path}: one log text reworded",
            "files_changed": changed, "archive_bytes": archive.stat().st_size,
            "delta_bytes": delta.stat().st_size, "ratio": round(ratio, 4), "target_ratio": 0.1,
            "met": ratio <= 0.1}


BENCHES = ["size", "engine_lines", "update_verify", "delta", "start", "idle", "page_events", "install_memory"]
GUI = {"start", "idle", "page_events", "install_memory"}


def write_report(out, results, meta):
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.json").write_text(json.dumps({"meta": meta, "results": results}, indent=2) + "\n")
    lines = [f"# Benchmark results ({meta['date']})", "", f"Machine: {meta['machine']}", ""]
    for name, r in results.items():
        lines.append(f"## {name}: {'met' if r.get('met') else 'MISSED'}")
        lines.append("```")
        lines.append(json.dumps({k: v for k, v in r.items() if k not in ("runs", "windows")}, indent=2))
        lines.append("```")
    (out / "results.md").write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--idle-windows", type=int, default=10)
    parser.add_argument("--only", nargs="*", choices=BENCHES)
    parser.add_argument("--compare-build", type=pathlib.Path)
    parser.add_argument("--background-load", type=int, default=0)
    args = parser.parse_args()
    build = args.build.resolve()
    if args.compare_build is not None:
        args.compare_build = args.compare_build.resolve()
    chosen = args.only or BENCHES
    results = {}
    meta = {"date": time.strftime("%Y-%m-%d %H:%M:%S"), "runs": args.runs,
            "machine": f"{os.cpu_count()} CPUs, {os.uname().release}, load average at start "
                       f"{os.getloadavg()[0]:.2f}"}
    for name in [n for n in chosen if n not in GUI]:
        log(f"{name} ...")
        results[name] = globals()[f"bench_{name}"](build, args)
    gui = [n for n in chosen if n in GUI]
    if gui:
        desk = D.Desk()
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.background_load)]
        meta["background_load"] = args.background_load
        try:
            host = None
            bundle = desk.bundle_copy(build / "TARNIK.app")
            if "start" in gui or "idle" in gui:
                host = NoUpdateHost(build, desk.sandbox.root / "no-update")
            if "start" in gui:
                log("start ...")
                results["start"] = bench_start(build, args, desk, bundle, host)
            if "idle" in gui:
                log("idle ...")
                results["idle"] = bench_idle(build, args, desk, bundle)
            if host is not None:
                host.close()
            for name in [n for n in gui if n in ("page_events", "install_memory")]:
                log(f"{name} ...")
                results[name] = globals()[f"bench_{name}"](build, args, desk)
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()
            desk.close()
    meta["load_average_at_end"] = round(os.getloadavg()[0], 2)
    write_report(build / "bench-results", results, meta)
    for name, r in results.items():
        log(f"{name}: {'met' if r.get('met') else 'MISSED'}")
    print(json.dumps({n: {k: v for k, v in r.items() if k not in ("runs", "windows")} for n, r in results.items()},
                     indent=2))


if __name__ == "__main__":
    main()
