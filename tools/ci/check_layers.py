#!/usr/bin/env python3
"""Checks that the code's layers hold: what each folder of src/ may include.

  support, ports            the base: include nothing above them
  engine, signin, update    the core: support and ports only
  shell                     the desktop shell: support and ports only, never the core or app
  app                       composes the core and the shell

No core file (support, ports, engine, signin, update, app) includes a toolkit header (wxWidgets,
GTK, WebKit, AppKit/Cocoa, GLib and GIO; the HTTP client's Linux backend alone uses GIO), and the
shell's app.cpp has no platform conditionals: each platform has its own files under
src/shell/platform/.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
ALLOWED = {
    "support": {"support"},
    "ports": {"support", "ports"},
    "engine": {"support", "ports", "engine"},
    "signin": {"support", "ports", "signin"},
    "update": {"support", "ports", "update"},
    "shell": {"support", "ports", "shell"},
    "app": {"support", "ports", "engine", "signin", "update", "shell", "app"},
}
CORE = {"support", "ports", "engine", "signin", "update", "app"}
TOOLKIT = re.compile(r'#\s*(?:include|import)\s*[<"](wx/|gtk/|gdk/|glib|gio/|webkit2/|WebKit/|AppKit/|Cocoa/)')
# The HTTP client's Linux backend sends through libsoup and GIO, the network stack the web view
# has loaded already, as the macOS one sends through Foundation; no other core file may.
SYSTEM_NETWORK = {"support/http_soup.cpp"}
OWN = re.compile(r'#\s*include\s*"([a-z_]+)/')
PLATFORM_IF = re.compile(r"#\s*(?:if|ifdef|ifndef|elif).*(__APPLE__|__linux__|__WXGTK__|__WXOSX__|__WXMAC__|_WIN32)")


def main() -> int:
    faults = []
    src = ROOT / "src"
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".mm", ".h"} or not path.is_file():
            continue
        rel = path.relative_to(src)
        layer = rel.parts[0]
        if layer not in ALLOWED:
            faults.append(f"src/{rel}: {layer}/ is no known layer")
            continue
        # The platform folders of the shell are where the toolkit and the system meet.
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = OWN.search(line)
            if m and m.group(1) in ALLOWED and m.group(1) not in ALLOWED[layer]:
                faults.append(f"src/{rel}:{n}: {layer}/ includes {m.group(1)}/ ({line.strip()})")
            if layer in CORE and TOOLKIT.search(line) and rel.as_posix() not in SYSTEM_NETWORK:
                faults.append(f"src/{rel}:{n}: core code includes a toolkit header ({line.strip()})")
            if rel.as_posix() == "shell/app.cpp" and PLATFORM_IF.search(line):
                faults.append(f"src/{rel}:{n}: a platform conditional in the shell's app.cpp ({line.strip()})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
