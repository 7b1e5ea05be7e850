"""A private desktop for the benchmarks: Xvfb, a session bus and openbox, started and ended by the
benchmark itself. It reuses the bundle tests' harness (tests/e2e/conftest.py) for the X server,
the window manager and window queries, so the benchmarks drive the launcher as those tests do."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import conftest as harness  # noqa: E402  (the bundle tests' harness)


class Desk:
    def __init__(self, with_a11y=False):
        self.sandbox = harness.Sandbox()
        self.procs = harness.Processes()
        self.with_a11y = with_a11y
        harness.start_xvfb(self.sandbox, self.procs)
        harness.start_bus(self.sandbox, self.procs)
        harness.start_openbox(self.sandbox, self.procs)

    def env(self, extra=None):
        env = self.sandbox.env()
        if self.with_a11y:
            env.pop("NO_AT_BRIDGE", None)
        env.update(extra or {})
        return env

    def bundle_copy(self, source: pathlib.Path, name="TARNIK.app", engine=None):
        """A private copy of the bundle; `engine` (a file) replaces its halvorin-desk."""
        target = self.sandbox.root / name
        if target.exists():
            shutil.rmtree(target)
        shutil.copytree(source, target, symlinks=True)
        if engine is not None:
            dest = target / "Contents" / "MacOS" / "halvorin-desk"
            dest.unlink(missing_ok=True)
            shutil.copy(engine, dest)
            dest.chmod(0o755)
        return target

    def spawn(self, argv, extra_env=None, log_name="proc"):
        out = open(self.sandbox.logs / f"{log_name}.log", "ab")
        return subprocess.Popen([str(a) for a in argv], env=self.env(extra_env), cwd=str(self.sandbox.home),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def windows_of(self, pid):
        return harness.windows_of(self.sandbox, pid)

    def x(self, args, check=False):
        return harness.run_x(self.sandbox, args, check=check)

    def close(self):
        self.procs.stop_all()
        shutil.rmtree(self.sandbox.root, ignore_errors=True)


def stop_group(proc, timeout=10):
    """Ends a process started by `Desk.spawn` together with everything it started (WebKit's helper
    processes, the engine)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        pass


def descendants(pid):
    """Processes below `pid` (by parent links in /proc)."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def proc_status(pid, key):
    """A "kB" field of /proc/PID/status (VmHWM, VmRSS) in bytes, or None."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def proc_name(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks_seconds(pid):
    """utime + stime of the whole process (all its threads, also those that ended), in seconds."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def cpu_threads_ns(pid):
    """Time on CPU of the process's living threads in nanoseconds (schedstat: finer than ticks)."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wait_file(path: pathlib.Path, timeout, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            text = path.read_text()
            if text.endswith("\n"):
                return text
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with {proc.returncode} before {path.name} appeared")
        time.sleep(0.005)
    raise RuntimeError(f"{path.name} did not appear within {timeout} s")
