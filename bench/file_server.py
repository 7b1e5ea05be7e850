"""A loopback HTTP/1.1 file server for the benchmarks: GET /<path> answers with the file at that
path below the served folder, with Content-Length, sent by the kernel (sendfile), so the server
costs the client as little as possible. Anything else gets 404. Binds 127.0.0.1 (on a free port
unless one is given). For each request the CLOCK_MONOTONIC time at which its connection was
accepted is kept, so a benchmark can tell when a client first asked for a file."""

import http.server
import os
import pathlib
import socketserver
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.accepted_ns = self.server.accepted.pop(self.request, None)

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        with self.server.lock:
            self.server.requests.append((self.accepted_ns, name))
        path = self.server.folder / name
        if ".." in name.split("/") or not path.is_file():
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = path.stat().st_size
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as f:
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent


class _Server(socketserver.ThreadingTCPServer):
    def process_request(self, request, client_address):
        # Taken on the accepting thread, before a handler thread exists: the moment the client's
        # connection was accepted, as close to its first request as this server can see it.
        with self.lock:
            self.accepted[request] = time.monotonic_ns()
        super().process_request(request, client_address)


class FileServer:
    def __init__(self, folder: pathlib.Path, port=0):
        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.httpd = _Server(("127.0.0.1", port), _Handler)
        self.httpd.lock = threading.Lock()
        self.httpd.requests = []
        self.httpd.accepted = {}
        self.httpd.daemon_threads = True
        self.httpd.folder = pathlib.Path(folder)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def first_request(self, name, after_ns):
        """CLOCK_MONOTONIC nanoseconds of the connection that first asked for `name` after
        `after_ns`, or None."""
        with self.httpd.lock:
            times = [t for t, n in self.httpd.requests if n == name and t is not None and t >= after_ns]
        return min(times) if times else None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
