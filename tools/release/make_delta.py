#!/usr/bin/env python3
"""Makes the update delta from one release's archive to the next.

    make_delta.py --old-archive OLD.tar.gz --new-archive NEW.tar.gz --from V0 --version V1 --out FILE.delta

Each archive holds one top-level Name.app folder (anything else is refused, as are entries the
launcher would refuse to unpack). The delta lists the whole new bundle and takes each file's bytes
from the cheapest place: the running bundle's file at the same path when it is unchanged, or at
another path when it was renamed; a zstd patch against the running file at the same path when it
changed (zstd --patch-from); the new file compressed alone when there is nothing to patch against,
or when the patch would be larger. The launcher rebuilds the new bundle from the running one and
the delta, checks every file against the listing, and falls back to the full archive whenever it
cannot. Needs the zstd program.

The file, byte for byte:

  TARNIK-DELTA 1\\n            the magic line (the format's version)
  <N>\\n                       the index's length in bytes, decimal, no leading zero
  <index>                     N bytes: one UTF-8 JSON object
  <payload>                   the blobs, up to the end of the file

The index:

  {"from": "<old version>", "version": "<new version>", "bundle": "Name.app", "mode": M,
   "entries": [...], "removed": ["<path>", ...]}

"bundle" names the new archive's folder (informational: the installed bundle may have been renamed)
and "mode" is that folder's own permission bits. Every path is relative to the bundle folder,
"/"-separated, without empty, "." or ".." segments, NUL or backslash. The entries list the whole
new bundle, every parent folder before what it holds:

  {"path": P, "type": "dir", "mode": M}
  {"path": P, "type": "link", "target": T}       a relative target that stays inside the bundle
  {"path": P, "type": "file", "mode": M, "size": S, "sha256": H, "source": SOURCE}

SOURCE is one of
  {"copy": OLD_PATH, "sha256": H}                the running bundle's file as it is
  {"patch": BLOB, "old": OLD_PATH, "sha256": OLD_H}
                                                 a zstd frame made with the old file as its prefix
  {"whole": BLOB}                                a zstd frame of the new file alone
with BLOB = {"offset": O, "length": L}, O counted from the start of the payload. M is a number from
0 to 0o777 (no set-uid, set-gid or sticky bit), H a SHA-256 in 64 lower-case hexadecimal digits.
"removed" names the old bundle's paths that have no place in the new one (informational).

Patches are made only between files of at most 1 GiB (the launcher holds the old file in memory),
with `zstd -19 --long=30 --patch-from=OLD`; the launcher's decoder accepts the window such a patch
needs. Whole files are compressed with `zstd -19`.

Prints one summary line on standard error. Exit status: 0 when the delta was written, 1 when an
archive was refused, 2 when the delta could not be made (no zstd program, a file that cannot be
read or written).
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zlib

MAGIC = b"TARNIK-DELTA 1\n"
# The launcher's limits: what it would refuse is never made.
MAX_PATCHED_FILE_BYTES = 1 << 30
MAX_UNPACKED_BYTES = 4 << 30
MAX_ENTRIES = 250_000
MAX_INDEX_BYTES = 16 << 20
MAX_PATH_BYTES = 4096
# A folder the archive implies without listing it gets the mode tar would give it.
IMPLIED_FOLDER_MODE = 0o755
PIECE = 1 << 20


class Refused(Exception):
    """An archive that no delta is made from."""


class CannotMake(Exception):
    """The delta could not be made, whatever the archives hold."""


class Entry:
    def __init__(self, kind, mode=0, target=None, data=None, size=0, sha256=None):
        self.kind = kind  # "dir", "link" or "file"
        self.mode = mode
        self.target = target
        self.data = data  # a file's bytes, in a scratch file
        self.size = size
        self.sha256 = sha256


class Bundle:
    def __init__(self):
        self.name = None
        self.mode = IMPLIED_FOLDER_MODE
        self.entries = {}  # path below the bundle folder -> Entry


def segments_key(path):
    """Sorts every folder before what it holds."""
    return path.split("/")


def check_path(path, where):
    if len(path.encode("utf-8", "surrogateescape")) > MAX_PATH_BYTES:
        raise Refused(f"{where}: {path!r}: the path is too long")
    if "\\" in path or "\0" in path:
        raise Refused(f"{where}: {path!r}: a backslash or NUL in the path")
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused(f"{where}: {path!r}: the path is not UTF-8") from None


def inside_bundle(link_path, target):
    """Whether the link's target, taken lexically from the folder that holds the link, stays in the bundle."""
    depth = link_path.count("/")
    for part in target.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if depth == 0:
                return False
            depth -= 1
        else:
            depth += 1
    return True


def copy_out(stream, scratch):
    """Writes the stream to a new scratch file; its name, size and SHA-256."""
    digest = hashlib.sha256()
    size = 0
    fd, name = tempfile.mkstemp(dir=scratch)
    with os.fdopen(fd, "wb") as out:
        while True:
            piece = stream.read(PIECE)
            if not piece:
                break
            digest.update(piece)
            size += len(piece)
            out.write(piece)
    return name, size, digest.hexdigest()


def read_bundle(archive, scratch):
    """The bundle an archive holds, each file's bytes put in `scratch`."""
    bundle = Bundle()
    files_by_member = {}
    try:
        tar = tarfile.open(archive, "r:gz")
    except tarfile.TarError as e:
        raise Refused(f"{archive}: not a gzip-compressed tar archive ({e})") from None
    except OSError as e:
        raise CannotMake(f"{archive}: {e}") from None
    with tar:
        try:
            members = tar.getmembers()
        except (OSError, tarfile.TarError, EOFError, zlib.error) as e:
            raise Refused(f"{archive}: damaged ({e})") from None
        for m in members:
            raw = m.name
            if raw.startswith("/"):
                raise Refused(f"{archive}: {raw!r}: an absolute path")
            parts = [p for p in raw.split("/") if p not in ("", ".")]
            if ".." in parts or not parts:
                raise Refused(f"{archive}: {raw!r}: a path outside the bundle")
            top = parts[0]
            if not top.endswith(".app") or top == ".app":
                raise Refused(f"{archive}: {raw!r}: not inside one Name.app folder")
            if bundle.name is None:
                bundle.name = top
            elif top != bundle.name:
                raise Refused(f"{archive}: {raw!r}: a second top-level folder beside {bundle.name}")
            if m.mode & 0o7000:
                raise Refused(f"{archive}: {raw!r}: a set-uid, set-gid or sticky bit")
            mode = m.mode & 0o777
            path = "/".join(parts[1:])
            if not path:
                if not m.isdir():
                    raise Refused(f"{archive}: {raw!r}: the bundle is not a folder")
                bundle.mode = mode
                continue
            check_path(path, archive)
            if path in bundle.entries:
                raise Refused(f"{archive}: {raw!r}: listed twice")
            if m.isdir():
                entry = Entry("dir", mode)
            elif m.issym():
                target = m.linkname
                if not target or target.startswith("/") or "\0" in target:
                    raise Refused(f"{archive}: {raw!r}: a link whose target is not a relative path")
                if not inside_bundle(path, target):
                    raise Refused(f"{archive}: {raw!r}: a link that leads outside the bundle")
                check_path(target, archive)
                entry = Entry("link", target=target)
            elif m.islnk() or (m.isreg() and m.type != tarfile.CONTTYPE and not m.issparse()):
                if m.islnk():
                    to = [p for p in m.linkname.split("/") if p not in ("", ".")]
                    if ".." in to or len(to) < 2 or to[0] != bundle.name or "/".join(to[1:]) not in files_by_member:
                        raise Refused(f"{archive}: {raw!r}: a hard link to no earlier file of the bundle")
                try:
                    stream = tar.extractfile(m)
                    data, size, sha = copy_out(stream, scratch)
                except (OSError, tarfile.TarError, EOFError, zlib.error) as e:
                    raise Refused(f"{archive}: {raw!r}: damaged ({e})") from None
                entry = Entry("file", mode, data=data, size=size, sha256=sha)
                files_by_member[path] = entry
            else:
                raise Refused(f"{archive}: {raw!r}: neither a file, a folder nor a link")
            bundle.entries[path] = entry
    if bundle.name is None or not bundle.entries:
        raise Refused(f"{archive}: no bundle in it")
    # Folders tar would make for what lies in them; nothing may lie below a file or a link.
    for path in sorted(bundle.entries, key=segments_key):
        parent = path.rpartition("/")[0]
        while parent:
            held = bundle.entries.get(parent)
            if held is None:
                bundle.entries[parent] = Entry("dir", IMPLIED_FOLDER_MODE)
            elif held.kind != "dir":
                raise Refused(f"{archive}: {path!r}: lies below a {held.kind}")
            parent = parent.rpartition("/")[0]
    if len(bundle.entries) > MAX_ENTRIES:
        raise Refused(f"{archive}: more entries than the launcher takes")
    return bundle


def zstd(program, args):
    done = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    if done.returncode != 0:
        raise CannotMake(f"zstd {' '.join(args)}: {done.stderr.strip() or 'failed'}")


def make_delta(old, new, from_version, version, program, scratch):
    """The delta's bytes (as a list of pieces) and what the summary counts."""
    old_by_sha = {}
    for path in sorted(old.entries, key=segments_key):
        e = old.entries[path]
        if e.kind == "file":
            old_by_sha.setdefault(e.sha256, path)

    payload = []  # scratch files, in order
    payload_size = 0
    blobs = {}  # what a blob holds -> its place in the payload
    counts = {"copied": 0, "renamed": 0, "patched": 0, "whole": 0}

    def add_blob(key, name):
        nonlocal payload_size
        if key not in blobs:
            length = os.path.getsize(name)
            blobs[key] = {"offset": payload_size, "length": length}
            payload.append(name)
            payload_size += length
        return blobs[key]

    def compress_whole(e):
        out = e.data + ".zst"
        if not os.path.exists(out):
            zstd(program, ["-19", "-q", "-f", e.data, "-o", out])
        return out

    entries = []
    unpacked = 0
    for path in sorted(new.entries, key=segments_key):
        e = new.entries[path]
        if e.kind == "dir":
            entries.append({"path": path, "type": "dir", "mode": e.mode})
            continue
        if e.kind == "link":
            entries.append({"path": path, "type": "link", "target": e.target})
            continue
        unpacked += e.size
        if unpacked > MAX_UNPACKED_BYTES:
            raise Refused("the new bundle's files are larger than the launcher unpacks")
        same = old.entries.get(path)
        same = same if same is not None and same.kind == "file" else None
        if same is not None and same.sha256 == e.sha256:
            source = {"copy": path, "sha256": e.sha256}
            counts["copied"] += 1
        elif e.sha256 in old_by_sha:
            source = {"copy": old_by_sha[e.sha256], "sha256": e.sha256}
            counts["copied"] += 1
            counts["renamed"] += 1
        else:
            whole = compress_whole(e)
            source = None
            if same is not None and same.size <= MAX_PATCHED_FILE_BYTES and e.size <= MAX_PATCHED_FILE_BYTES:
                patch = e.data + ".patch"
                zstd(program, ["-19", "--long=30", f"--patch-from={same.data}", "-q", "-f", e.data, "-o", patch])
                if os.path.getsize(patch) <= os.path.getsize(whole):
                    blob = add_blob(("patch", same.sha256, e.sha256), patch)
                    source = {"patch": blob, "old": path, "sha256": same.sha256}
                    counts["patched"] += 1
            if source is None:
                source = {"whole": add_blob(("whole", e.sha256), whole)}
                counts["whole"] += 1
        entries.append({"path": path, "type": "file", "mode": e.mode, "size": e.size, "sha256": e.sha256,
                        "source": source})

    index = {
        "from": from_version,
        "version": version,
        "bundle": new.name,
        "mode": new.mode,
        "entries": entries,
        "removed": sorted((p for p in old.entries if p not in new.entries), key=segments_key),
    }
    text = json.dumps(index, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if len(text) > MAX_INDEX_BYTES:
        raise Refused("the index is larger than the launcher reads")
    head = MAGIC + str(len(text)).encode("ascii") + b"\n" + text
    return head, payload, counts


def write_atomically(out_path, head, payload):
    """The delta at `out_path` whole or not at all: written beside it, flushed, then renamed over it."""
    folder = os.path.dirname(os.path.abspath(out_path))
    fd, temp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out_path) + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(head)
            for name in payload:
                with open(name, "rb") as blob:
                    shutil.copyfileobj(blob, out, PIECE)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temp, 0o644)
        os.replace(temp, out_path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return os.path.getsize(out_path)


def main(argv):
    parser = argparse.ArgumentParser(prog="make_delta.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old-archive", required=True, help="the archive of the release the delta starts from")
    parser.add_argument("--new-archive", required=True, help="the archive of the release the delta makes")
    parser.add_argument("--from", dest="from_version", required=True, help="the old release's version")
    parser.add_argument("--version", required=True, help="the new release's version")
    parser.add_argument("--out", required=True, help="where the delta is written")
    args = parser.parse_args(argv)
    for name, value in (("--from", args.from_version), ("--version", args.version)):
        if not value or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
            print(f"make_delta: {name} is empty or holds control characters", file=sys.stderr)
            return 1
    program = shutil.which("zstd")
    if program is None:
        print("make_delta: the zstd program is missing (Debian: apt-get install zstd; macOS: brew install zstd)",
              file=sys.stderr)
        return 2
    try:
        with tempfile.TemporaryDirectory(prefix="make-delta-") as scratch:
            os.mkdir(os.path.join(scratch, "old"))
            os.mkdir(os.path.join(scratch, "new"))
            old = read_bundle(args.old_archive, os.path.join(scratch, "old"))
            new = read_bundle(args.new_archive, os.path.join(scratch, "new"))
            head, payload, counts = make_delta(old, new, args.from_version, args.version, program, scratch)
            delta_size = write_atomically(args.out, head, payload)
        full_size = os.path.getsize(args.new_archive)
    except Refused as e:
        print(f"make_delta: refused: {e}", file=sys.stderr)
        return 1
    except (CannotMake, OSError) as e:
        print(f"make_delta: {e}", file=sys.stderr)
        return 2
    share = f"{100 * delta_size / full_size:.1f} %" if full_size else "-"
    print(f"make_delta: {args.from_version} -> {args.version}: {counts['copied']} copied ({counts['renamed']} renamed), "
          f"{counts['patched']} patched, {counts['whole']} whole; delta {delta_size} bytes, full archive "
          f"{full_size} bytes ({share})", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
