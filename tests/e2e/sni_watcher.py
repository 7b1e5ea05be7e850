#!/usr/bin/python3
"""A StatusNotifierWatcher of the tests' own, on the test's private session bus, as a desktop's
panel runs one: it owns org.kde.StatusNotifierWatcher, takes items' registrations, forgets an item
whose owner leaves the bus, and (with --host) says that a tray host shows what it holds. The tests
read what it holds through its own properties, as a host would.

Usage: sni_watcher.py [--host]
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

host = "--host" in sys.argv[1:]
items = {}  # "owner/path" -> the owner's unique name, for forgetting it when it leaves
loop = GLib.MainLoop()


def emit(bus, signal, args=None):
    bus.emit_signal(None, PATH, NAME, signal, args)


def on_call(bus, sender, path, interface, method, args, call):
    (service,) = args.unpack()
    if method == "RegisterStatusNotifierItem":
        # A bus name means the item at the usual path; a path means the sender's object there.
        key = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        try:
            owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", GLib.Variant("(s)", (key.split("/", 1)[0],)),
                                  GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        except GLib.Error as e:
            call.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", f"no such service: {e.message}")
            return
        items[key] = owner
        call.return_value(None)
        emit(bus, "StatusNotifierItemRegistered", GLib.Variant("(s)", (key,)))
    else:
        call.return_value(None)
        emit(bus, "StatusNotifierHostRegistered")


def on_get(bus, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", sorted(items))
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


def on_owner_changed(bus, sender, path, interface, signal, args):
    name, old, new = args.unpack()
    if new:
        return
    for key in [k for k, owner in items.items() if owner == old or k.startswith(name + "/")]:
        del items[key]
        emit(bus, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (key,)))


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call, on_get, None)
    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                         None, Gio.DBusSignalFlags.NONE, on_owner_changed)
    # Announced on standard output once the name is ours, so the test knows the watcher is there.
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("watching", flush=True), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
