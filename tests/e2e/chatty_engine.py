#!/usr/bin/python3
# A stand-in for halvorin-desk that talks without pause. Like a simple engine it has one thread:
# between two lines of its output it takes whatever has come in on its input, so it reads its
# input only while its output moves. It records its start and its input the way spy_engine.py
# does (so the tests' Spy reads both), writes whatever the test appends to its outbox, and
# floods its output with status lines while the file "flood" exists in its folder. Settings, from
# "chatty.json" in that folder:
#   "killAfter": after this many flood lines it writes a "kill" line, and floods on regardless;
#   "stdinPipe": the size its input pipe is shrunk to, so that one long command fills it.
import errno
import fcntl
import json
import os
import select
import sys
import time

SPY_DIR = "@SPY_DIR@"
F_SETPIPE_SZ = 1031


def record(name, data):
    with open(os.path.join(SPY_DIR, name), "ab") as f:
        f.write(data)


def write_all(data):
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(1, view):]
        except BrokenPipeError:
            # The launcher has gone.
            record("events.log", f"stdout-closed {os.getpid()}\n".encode())
            os._exit(0)


# Status lines of about 500 bytes, numbered, made without a JSON writer per line: the engine
# must be faster than the page, so that the launcher's buffers between them are full.
STATUS = json.dumps({"evt": "status", "loggedIn": True, "rejected": False, "email": "mina@example.com", "name": "Mina",
                     "orgId": "ws-1", "orgName": "Office", "orgLocale": "en", "root": "/tmp", "pad": "p" * 400,
                     "n": 0}, separators=(",", ":")).encode()[:-2]
LINES_PER_WRITE = 32


def status_lines(first, count, kill_at):
    out = []
    for n in range(first, first + count):
        out.append(STATUS + b"%d}\n" % n)
        if n + 1 == kill_at:
            out.append(b'{"evt":"kill"}\n')
    return b"".join(out)


def main():
    pid = os.getpid()
    try:
        with open(os.path.join(SPY_DIR, "chatty.json")) as f:
            settings = json.load(f)
    except FileNotFoundError:
        settings = {}
    if settings.get("stdinPipe"):
        fcntl.fcntl(0, F_SETPIPE_SZ, settings["stdinPipe"])
    fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)
    outbox = os.path.join(SPY_DIR, "outbox")
    flood = os.path.join(SPY_DIR, "flood")
    try:
        sent = os.path.getsize(outbox)
    except FileNotFoundError:
        sent = 0
    record("starts.log", (json.dumps({"pid": pid, "argv": sys.argv[1:], "cwd": os.getcwd()}) + "\n").encode())
    record("events.log", f"start {pid}\n".encode())
    kill_after = settings.get("killAfter")
    n = 0
    flooding = False
    full_said = False
    last_look = 0.0
    while True:
        # The input, without waiting.
        while True:
            try:
                chunk = os.read(0, 65536)
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    raise
                break
            if not chunk:
                record("events.log", f"stdin-eof {pid}\n".encode())
                os._exit(0)
            record(f"stdin-{pid}.log", chunk)
        # The test's orders, now and then.
        now = time.monotonic()
        if now - last_look > 0.02:
            last_look = now
            flooding = os.path.exists(flood)
            try:
                with open(outbox, "rb") as f:
                    f.seek(sent)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            if data:
                write_all(data)
                sent += len(data)
        if flooding:
            # A full output pipe means every buffer between us and the page is full: said once,
            # so that a test can wait for it.
            if not full_said and not select.select([], [1], [], 0)[1]:
                record("events.log", f"stdout-full {pid}\n".encode())
                full_said = True
            write_all(status_lines(n, LINES_PER_WRITE, kill_after))
            n += LINES_PER_WRITE
        else:
            select.select([0], [], [], 0.02)


if __name__ == "__main__":
    main()
