#!/usr/bin/python3
"""A notification server of the tests' own, on the test's private session bus: it owns
org.freedesktop.Notifications, answers as a desktop's server does, and writes every Notify call it
takes to a file, one JSON object a line. A click on a notification is asked for through a method of
its own (Click), which sends ActionInvoked as a server does when the user clicks.

Usage: notification_recorder.py RECORD_FILE
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node>
<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface>
<interface name="org.tarnik.tests.NotificationRecorder">
  <method name="Click"><arg name="id" type="u" direction="in"/><arg name="action" type="s" direction="in"/></method>
</interface>
</node>"""

record = sys.argv[1]
last_id = 0
loop = GLib.MainLoop()


def on_call(bus, sender, path, interface, method, args, call):
    global last_id
    if method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = args.unpack()
        last_id += 1
        image = hints.get("image-data")
        entry = {"id": last_id, "sender": sender, "app_name": app_name, "replaces_id": replaces, "app_icon": icon,
                 "summary": summary, "body": body, "actions": actions, "hint_names": sorted(hints),
                 "urgency": hints.get("urgency"), "image_size": list(image[:3]) + [len(image[6])] if image else None,
                 "expire_timeout": timeout}
        with open(record, "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        call.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "CloseNotification":
        call.return_value(None)
        bus.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (args.unpack()[0], 3)))
    elif method == "GetCapabilities":
        call.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        call.return_value(GLib.Variant("(ssss)", ("recorder", "tarnik-tests", "1", "1.2")))
    elif method == "Click":
        nid, action = args.unpack()
        call.return_value(None)
        bus.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
        bus.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))


def main():
    open(record, "a").close()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        bus.register_object(PATH, info, on_call, None, None)
    # Announced on standard output once the name is ours, so the test knows the server is there.
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("serving", flush=True), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
