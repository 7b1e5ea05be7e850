"""The tests' side of a StatusNotifierItem tray: the tests' own watcher (sni_watcher.py) on the
test's private session bus, and a host's view of the item registered with it: its properties, its
methods, and its dbusmenu menu, all through the bus as a desktop's panel would use them."""

import os
import select
import subprocess
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from conftest import HERE, START_DEADLINE, wait_for  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def start_watcher(desktop, host=True):
    """Starts the tests' watcher on the desktop's session bus; returns its process once it owns
    its name."""
    args = ["/usr/bin/python3", str(HERE / "sni_watcher.py")] + (["--host"] if host else [])
    proc = desktop.procs.start("sni-watcher", args, desktop.sandbox.logs, env=desktop.sandbox.env(),
                               stdout=subprocess.PIPE)
    deadline = time.monotonic() + START_DEADLINE
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            raise AssertionError("the watcher did not take its name")
        chunk = os.read(proc.stdout.fileno(), 64)
        if not chunk:
            raise AssertionError("the watcher ended: " + (desktop.sandbox.logs / "sni-watcher.log").read_text())
        line += chunk
    return proc


def stop_watcher(proc):
    proc.terminate()
    proc.wait(10)


class Host:
    """A tray host's calls on the test's session bus."""

    def __init__(self, sandbox):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            sandbox.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

        self.signals = []

    def close(self):
        self.bus.close_sync(None)

    def watch_item_signals(self, item):
        """From now on, records the signals the item's owner sends: (interface, name, arguments)."""
        self.bus.signal_subscribe(item[0], None, None, None, None, Gio.DBusSignalFlags.NONE,
                                  lambda _c, _s, _p, interface, name, args:
                                  self.signals.append((interface, name, args.unpack())))

    def item_signals(self):
        """The signals recorded so far; they arrive as the test's main context runs."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return list(self.signals)

    def call(self, name, path, interface, method, args=None, reply=None):
        result = self.bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NONE, 10000, None)
        return result.unpack() if result is not None else None

    def registered_items(self):
        try:
            (value,) = self.call(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
            return value
        except GLib.Error:
            return []

    def wait_item(self):
        """The one registered item as (bus name, object path)."""
        items = wait_for(self.registered_items, "the tray item to register with the watcher", START_DEADLINE)
        assert len(items) == 1, items
        name, path = items[0].split("/", 1)
        return name, "/" + path

    def item_properties(self, item):
        (props,) = self.call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", (ITEM,)), "(a{sv})")
        return props

    def item_call(self, item, method, *args):
        signature = {"Activate": "(ii)", "SecondaryActivate": "(ii)", "ContextMenu": "(ii)", "Scroll": "(is)"}[method]
        self.call(item[0], item[1], ITEM, method, GLib.Variant(signature, args))

    def menu_path(self, item):
        return self.item_properties(item)["Menu"]

    def menu_layout(self, item):
        """The menu's items below its root, as (id, properties) in order."""
        revision, (root, props, children) = self.call(item[0], self.menu_path(item), MENU, "GetLayout",
                                                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(child[0], child[1]) for child in children]

    def menu_click(self, item, item_id):
        self.call(item[0], self.menu_path(item), MENU, "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))

