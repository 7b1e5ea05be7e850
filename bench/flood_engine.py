#!/usr/bin/python3
# The engine of the page-events benchmark, put beside the launcher as halvorin-desk. It says at
# once that an account is signed in ("start@example.com"), then waits. Each time a file
# "go-K" appears in its folder it writes 10,000 numbered status lines in one burst, numbers
# (K-1)*10000+1 to K*10000 in the account's address ("user-N@example.com"), as fast as its pipe
# takes them. It reads its input until the launcher goes.
import json
import os
import threading
import time

FOLDER = "@FOLDER@"
COUNT = 10000


def line(email):
    status = {"evt": "status", "loggedIn": True, "rejected": False, "email": email, "name": "Bench",
              "orgId": "ws-bench", "orgName": "Bench", "orgLocale": "en", "root": "/tmp"}
    return (json.dumps(status, separators=(",", ":"), sort_keys=True) + "\n").encode()


def drain():
    while os.read(0, 65536):
        pass
    os._exit(0)


def main():
    threading.Thread(target=drain, daemon=True).start()
    os.write(1, line("start@example.com"))
    burst = 1
    while True:
        if os.path.exists(os.path.join(FOLDER, f"go-{burst}")):
            data = b"".join(line(f"user-{n}@example.com") for n in range((burst - 1) * COUNT + 1, burst * COUNT + 1))
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
            burst += 1
        time.sleep(0.005)


if __name__ == "__main__":
    main()
