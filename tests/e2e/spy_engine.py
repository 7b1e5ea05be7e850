#!/usr/bin/python3
# A stand-in for halvorin-desk that the tests put beside the launcher. It records how it was
# started and every byte the launcher writes to it, and writes to its standard output whatever
# the test appends to its outbox file. The folder it records into is written into this file when
# the test installs it (the launcher passes the engine no settings of its own).
import json
import os
import sys
import threading
import time

SPY_DIR = "@SPY_DIR@"


def record(name, data):
    with open(os.path.join(SPY_DIR, name), "ab") as f:
        f.write(data)
        f.flush()


def read_stdin(pid):
    while True:
        chunk = os.read(0, 65536)
        if not chunk:
            break
        record(f"stdin-{pid}.log", chunk)
    record("events.log", f"stdin-eof {pid}\n".encode())
    # A real engine ends when its input ends: that is how it learns the launcher is gone.
    os._exit(0)


def main():
    pid = os.getpid()
    outbox = os.path.join(SPY_DIR, "outbox")
    control = os.path.join(SPY_DIR, "control")
    # Only what the test writes after this engine announced its start is for it; the offset is
    # taken before the announcement, so nothing written right after it is missed.
    try:
        sent = os.path.getsize(outbox)
    except FileNotFoundError:
        sent = 0
    start = {"pid": pid, "argv": sys.argv[1:], "cwd": os.getcwd()}
    record("starts.log", (json.dumps(start) + "\n").encode())
    record("events.log", f"start {pid}\n".encode())
    threading.Thread(target=read_stdin, args=(pid,), daemon=True).start()

    # What a real engine says at once when it starts, before anyone could ask.
    try:
        with open(os.path.join(SPY_DIR, "initial"), "rb") as f:
            os.write(1, f.read())
    except FileNotFoundError:
        pass

    while True:
        try:
            with open(outbox, "rb") as f:
                f.seek(sent)
                data = f.read()
        except FileNotFoundError:
            data = b""
        if data:
            try:
                os.write(1, data)
            except BrokenPipeError:
                record("events.log", f"stdout-closed {pid}\n".encode())
                os._exit(0)
            sent += len(data)
            # So that a test can wait until what it sent has been written, not guess how long.
            record("events.log", f"wrote {pid} {sent}\n".encode())
        try:
            with open(control) as f:
                orders = [line.split() for line in f]
        except FileNotFoundError:
            orders = []
        for order in orders:
            # "exit PID CODE": that engine ends with that status.
            if len(order) == 3 and order[0] == "exit" and order[1] == str(pid):
                record("events.log", f"exit {pid} {order[2]}\n".encode())
                os._exit(int(order[2]))
        time.sleep(0.02)


if __name__ == "__main__":
    main()
