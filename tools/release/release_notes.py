#!/usr/bin/env python3
"""Reads a release's notes from a folder with one file per locale of the page.

    release_notes.py DIR

The files are named after the page's locales: ko.txt, en.txt, ja.txt, zh-tw.txt, zh-cn.txt, vi.txt,
th.txt, id.txt, ms.txt. Each holds plain UTF-8 text of 1 to 2,000 characters (one line break at its
end is not counted and not kept), with no control characters but line breaks and tabs: the launcher
shows nothing else (src/update/manifest.hpp). A locale may be left out; any other file in the
folder is refused, so that a misspelt name is not silently left out.

Prints the notes as the manifest's "notes" member (a JSON object) and warns of each locale left
out. Exit status 0 when every file passes; 1, one line per refusal on standard error, otherwise.
"""
import json
import os
import sys

LOCALES = ("ko", "en", "ja", "zh-tw", "zh-cn", "vi", "th", "id", "ms")
MAX_CHARACTERS = 2000


def problem(text):
    """Why the launcher would not show `text`, or None."""
    if not text:
        return "it is empty"
    if len(text) > MAX_CHARACTERS:
        return f"it is {len(text)} characters long, more than the {MAX_CHARACTERS} a launcher shows"
    for c in text:
        if (ord(c) < 0x20 and c not in "\n\r\t") or 0x7F <= ord(c) <= 0x9F:
            return f"it holds the control character U+{ord(c):04X}, and the notes are plain text"
    return None


def main(argv):
    if len(argv) != 2:
        print("usage: release_notes.py DIR", file=sys.stderr)
        return 2
    folder = argv[1]
    try:
        names = sorted(os.listdir(folder))
    except OSError as e:
        print(f"{folder}: cannot read the notes folder: {e.strerror}", file=sys.stderr)
        return 1
    notes, refused = {}, False
    for name in names:
        path = os.path.join(folder, name)
        locale = name[:-4] if name.endswith(".txt") else None
        if locale not in LOCALES:
            print(f"{path}: not a notes file; the files are named {', '.join(l + '.txt' for l in LOCALES)}",
                  file=sys.stderr)
            refused = True
            continue
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8")
        except OSError as e:
            print(f"{path}: cannot be read: {e.strerror}", file=sys.stderr)
            refused = True
            continue
        except UnicodeDecodeError:
            print(f"{path}: it is not UTF-8 text", file=sys.stderr)
            refused = True
            continue
        text = text.removeprefix("\ufeff")
        text = text[:-2] if text.endswith("\r\n") else text[:-1] if text.endswith("\n") else text
        why = problem(text)
        if why:
            print(f"{path}: {why}", file=sys.stderr)
            refused = True
            continue
        notes[locale] = text
    if refused:
        return 1
    if not notes:
        print(f"{folder}: no notes file in the folder (ko.txt, en.txt, …)", file=sys.stderr)
        return 1
    missing = [l for l in LOCALES if l not in notes]
    if missing:
        print(f"make_release: warning: no release notes for {', '.join(missing)}; a launcher shown in "
              f"{'that language' if len(missing) == 1 else 'those languages'} shows none", file=sys.stderr)
    json.dump(notes, sys.stdout, ensure_ascii=False, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
