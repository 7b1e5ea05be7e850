#!/usr/bin/python3
"""Prints what assistive technology sees of one program: its accessible objects as JSON.

    a11y_tree.py PID

Run in the test desktop's environment (its DISPLAY and session bus). The launcher's web view
publishes its page to the accessibility bus as any GTK program does, so the texts, buttons and
lists on screen can be read exactly, with their places on screen, without any help from the
launcher itself. Output: a list with one object per application of that process:
{"role", "name", "text", "value" (of a progress bar or slider), "box": [x, y, w, h] on screen,
"states": [...], "children": [...]}.
"""

import json
import sys
import warnings

warnings.filterwarnings("ignore")

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Objects that are not on screen report this corner; they are left out with their subtrees only
# when they are also not "showing", since a page's own elements may report no extents at all.
OFF_SCREEN = -(2 ** 31)


def describe(node, depth=0):
    try:
        role = node.get_role_name()
        # Newer at-spi2-core (Debian 13's) renamed the push button role to "button"; one name
        # for it under every version.
        if role == "button":
            role = "push button"
        name = node.get_name() or ""
        states = sorted(s.value_nick for s in node.get_state_set().get_states())
    except Exception:  # the object went away while we looked
        return None
    entry = {"role": role, "name": name, "states": states}
    try:
        interfaces = set(node.get_interfaces())
    except Exception:
        interfaces = set()
    if "Text" in interfaces:
        try:
            entry["text"] = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        except Exception:
            pass
    if "Value" in interfaces:
        try:
            entry["value"] = Atspi.Value.get_current_value(node)
        except Exception:
            pass
    if "Component" in interfaces:
        try:
            ext = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            entry["box"] = [ext.x, ext.y, ext.width, ext.height]
        except Exception:
            pass
    if depth < 60:
        children = []
        try:
            count = node.get_child_count()
        except Exception:
            count = 0
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                continue
            if child is None:
                continue
            described = describe(child, depth + 1)
            if described is not None:
                children.append(described)
        if children:
            entry["children"] = children
    return entry


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        described = describe(app)
        if described is not None:
            found.append(described)
    json.dump(found, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
