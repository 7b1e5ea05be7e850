#!/usr/bin/env python3
"""Refuses a launcher bundle that would not start on a user's machine.

    check_bundle.py --platform mac|linux BUNDLE.app

macOS (checked on any system: llvm's otool and lipo read Mach-O everywhere):
  - every executable and library in the bundle loads libraries only from inside the bundle or from
    /usr/lib and /System, and searches no run path outside them;
  - each has an arm64 slice;
  - none declares a newer minimum macOS than the bundle's LSMinimumSystemVersion;
  - on a Mac, `codesign --verify --strict` accepts the bundle.
Linux:
  - every library that the executables in the bundle need is found on this system, as the system's
    own loader looks for them.

Each refusal is one line on standard error, "<file in the bundle>: <reason>"; the exit status is 1
when anything was refused, 2 when the check itself could not run, 0 when the bundle passes.
"""
import os
import platform as host_platform
import plistlib
import re
import shutil
import subprocess
import sys

SYSTEM_PREFIXES = ("/usr/lib/", "/System/")
MACHO_MAGICS = {b"\xfe\xed\xfa\xce", b"\xfe\xed\xfa\xcf", b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe"}
FAT_MAGICS = {b"\xca\xfe\xba\xbe", b"\xbe\xba\xfe\xca", b"\xca\xfe\xba\xbf", b"\xbf\xba\xfe\xca"}
LOAD_COMMANDS = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB", "LC_LOAD_UPWARD_DYLIB",
                 "LC_LAZY_LOAD_DYLIB"}


class CannotCheck(Exception):
    pass


def find_tool(names):
    """The first of `names` on PATH; llvm's versioned names (llvm-otool-16) are tried too."""
    for name in names:
        for candidate in [name] + [f"{name}-{v}" for v in range(22, 13, -1)]:
            path = shutil.which(candidate)
            if path:
                return path
    return None


def run(args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    return done.returncode, done.stdout, done.stderr


def version_tuple(text):
    """A macOS version as three numbers: "14" is 14.0.0, as macOS reads it."""
    parts = [int(p) for p in text.split(".")]
    return tuple(parts + [0] * (3 - len(parts)))


def inside(path, root):
    path, root = os.path.normpath(path), os.path.normpath(root)
    return path == root or path.startswith(root + os.sep)


def file_head(path, n=4):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return b""


def is_macho(path):
    head = file_head(path, 8)
    if head[:4] in MACHO_MAGICS:
        return True
    # A universal file; Java class files share the magic but give a version where the slice count is.
    return head[:4] in FAT_MAGICS and 0 < int.from_bytes(head[4:8], "big") < 32


def bundle_files(bundle, refuse):
    """Regular files under Contents/, and refusals for links that leave the bundle."""
    contents = os.path.join(bundle, "Contents")
    for root, dirs, files in os.walk(contents):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                target = os.path.realpath(path)
                if not inside(target, os.path.realpath(bundle)):
                    refuse(path, f"is a link to {os.readlink(path)}, outside the bundle")
                continue
            if name in files and os.path.isfile(path):
                yield path


# ---- macOS ----

def macho_load_commands(otool, path):
    """The arm64 slice's load commands as a list of dicts (cmd, name, path, minos, version)."""
    code, out, err = run([otool, "-arch", "arm64", "-l", path])
    if code != 0:
        raise CannotCheck(f"{otool} cannot read {path}: {err.strip() or out.strip()}")
    commands, current = [], None
    for line in out.splitlines():
        stripped = line.strip()
        if stripped.startswith("Load command "):
            current = {}
            commands.append(current)
            continue
        if current is None or stripped in ("Section",):
            continue
        key, _, value = stripped.partition(" ")
        value = value.strip()
        if key in ("cmd", "name", "path", "minos", "version", "platform") and key not in current:
            if key in ("name", "path"):
                value = re.sub(r" \(offset \d+\)$", "", value)
            current[key] = value
    return commands


def check_mac(bundle, refuse):
    otool = find_tool(["llvm-otool", "otool"])
    lipo = find_tool(["llvm-lipo", "lipo"])
    if not otool or not lipo:
        raise CannotCheck("needs otool and lipo (llvm-otool and llvm-lipo on Linux: scripts/setup.sh installs them)")
    bundle = os.path.realpath(bundle)
    plist_path = os.path.join(bundle, "Contents", "Info.plist")
    try:
        with open(plist_path, "rb") as f:
            minimum_text = str(plistlib.load(f).get("LSMinimumSystemVersion", ""))
        minimum = version_tuple(minimum_text)
    except (OSError, plistlib.InvalidFileException, ValueError) as e:
        refuse(plist_path, f"names no readable LSMinimumSystemVersion ({e})")
        return
    macos_dir = os.path.join(bundle, "Contents", "MacOS")

    images = {}
    for path in bundle_files(bundle, refuse):
        if is_macho(path):
            images[path] = None
    if not images:
        refuse(macos_dir, "holds no Mach-O executable")
        return

    for path in sorted(images):
        code, out, err = run([lipo, "-archs", path])
        archs = out.split() if code == 0 else []
        if code != 0:
            refuse(path, f"cannot be read as Mach-O: {err.strip()}")
            continue
        if "arm64" not in archs:
            refuse(path, f"has no arm64 slice (only {' '.join(archs) or 'none'}), so it cannot run on Apple silicon")
            continue
        images[path] = macho_load_commands(otool, path)

    def expand(entry, image_dir):
        if entry.startswith("@executable_path/"):
            return os.path.normpath(os.path.join(macos_dir, entry[len("@executable_path/"):]))
        if entry.startswith("@loader_path/"):
            return os.path.normpath(os.path.join(image_dir, entry[len("@loader_path/"):]))
        return entry

    # The run paths a library is searched along: its own and those of the executables that load it.
    executables = [p for p in images if images[p] is not None and os.path.dirname(p) == macos_dir]
    executable_rpaths = [expand(c["path"], macos_dir) for p in executables for c in images[p]
                         if c.get("cmd") == "LC_RPATH" and "path" in c]

    for path in sorted(p for p in images if images[p] is not None):
        image_dir = os.path.dirname(path)
        own_rpaths = []
        for c in images[path]:
            cmd = c.get("cmd")
            if cmd == "LC_RPATH" and "path" in c:
                expanded = expand(c["path"], image_dir)
                own_rpaths.append(expanded)
                if expanded.startswith("@"):
                    refuse(path, f"searches the run path {c['path']}, which no loader expands")
                elif not inside(expanded, bundle) and not expanded.startswith(SYSTEM_PREFIXES):
                    refuse(path, f"searches the run path {c['path']}, outside the bundle")
            elif cmd == "LC_BUILD_VERSION" and "minos" in c:
                try:
                    needs = version_tuple(c["minos"])
                except ValueError:
                    refuse(path, f"declares an unreadable minimum macOS {c['minos']}")
                    continue
                if needs > minimum:
                    refuse(path, f"needs macOS {c['minos']}, newer than the bundle's LSMinimumSystemVersion {minimum_text}")
            elif cmd == "LC_VERSION_MIN_MACOSX" and "version" in c:
                if version_tuple(c["version"]) > minimum:
                    refuse(path, f"needs macOS {c['version']}, newer than the bundle's LSMinimumSystemVersion {minimum_text}")
        for c in images[path]:
            if c.get("cmd") not in LOAD_COMMANDS or "name" not in c:
                continue
            name = c["name"]
            if name.startswith(SYSTEM_PREFIXES):
                continue
            if name.startswith("@rpath/"):
                rest = name[len("@rpath/"):]
                found = [os.path.join(r, rest) for r in own_rpaths + executable_rpaths
                         if inside(r, bundle) and os.path.isfile(os.path.join(r, rest))]
                if not found:
                    refuse(path, f"loads {name}, which no run path finds inside the bundle")
                continue
            target = expand(name, image_dir)
            if target.startswith("@"):
                refuse(path, f"loads {name}, which no loader expands")
            elif not inside(target, bundle):
                refuse(path, f"loads {name} from outside the bundle")
            elif not os.path.isfile(target):
                refuse(path, f"loads {name}, which the bundle does not hold")

    if host_platform.system() == "Darwin":
        code, out, err = run(["/usr/bin/codesign", "--verify", "--strict", "--deep", "--verbose=2", bundle])
        if code != 0:
            refuse(bundle, "is refused by codesign --verify --strict: " + (err.strip() or out.strip()).replace("\n", "; "))


# ---- Linux ----

def elf_interpreter(path):
    """(is_elf, e_type, interpreter or None) of an ELF file."""
    try:
        with open(path, "rb") as f:
            ident = f.read(16)
            if ident[:4] != b"\x7fELF":
                return False, None, None
            wide = ident[4] == 2
            order = "little" if ident[5] == 1 else "big"
            header = f.read(48 if wide else 36)
            e_type = int.from_bytes(header[0:2], order)
            if wide:
                phoff = int.from_bytes(header[16:24], order)
                phentsize = int.from_bytes(header[38:40], order)
                phnum = int.from_bytes(header[40:42], order)
            else:
                phoff = int.from_bytes(header[12:16], order)
                phentsize = int.from_bytes(header[26:28], order)
                phnum = int.from_bytes(header[28:30], order)
            for k in range(phnum):
                f.seek(phoff + k * phentsize)
                ph = f.read(phentsize)
                if int.from_bytes(ph[0:4], order) != 3:  # PT_INTERP
                    continue
                offset = int.from_bytes(ph[8:16] if wide else ph[4:8], order)
                size = int.from_bytes(ph[32:40] if wide else ph[16:20], order)
                f.seek(offset)
                return True, e_type, f.read(size).rstrip(b"\0").decode(errors="replace")
            return True, e_type, None
    except OSError:
        return False, None, None


def check_linux(bundle, refuse):
    elves = []
    for path in bundle_files(bundle, refuse):
        is_elf, e_type, interp = elf_interpreter(path)
        if is_elf and (interp or e_type == 3):  # an executable, or a shared library (ET_DYN)
            elves.append((path, interp))
    if not elves:
        return  # nothing in it loads a library (a script, a static executable)
    loaders = [i for _, i in elves if i]
    # Only the system's own loader is run, in its tracing mode (as ldd runs it: it maps the
    # libraries, lists each as found or not found, and runs none of their code), never a program the
    # file names: a loader outside the system's folders is refused. What a user's session would not
    # have (a library path or preload of this shell) is left out.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT")}
    env["LD_TRACE_LOADED_OBJECTS"] = "1"
    for path, interp in sorted(elves):
        loader = interp or (loaders[0] if loaders else None)
        if loader is None:
            continue
        if not loader.startswith(("/lib", "/usr/lib")):
            refuse(path, f"names the loader {loader}, which is not one of the system's")
            continue
        if not os.path.isfile(loader):
            refuse(path, f"needs the loader {loader}, which this system lacks")
            continue
        done = subprocess.run([loader, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="replace", env=env)
        missing = [m.group(1) for m in re.finditer(r"^\s*(\S+) => not found", done.stdout, re.M)]
        for lib in missing:
            refuse(path, f"needs {lib}, which this system lacks")
        # A library of too old a version is found, and the loader's tracing still ends well: it only
        # says so on its error output ("version `GLIBC_2.38' not found (required by ...)").
        for m in re.finditer(r"version `([^']+)' not found \(required by ([^)]+)\)", done.stderr):
            refuse(path, f"needs {m.group(1)} (for {os.path.basename(m.group(2))}), which this system lacks")
            missing.append(m.group(1))
        if done.returncode != 0 and not missing:
            refuse(path, f"cannot be loaded here: {(done.stderr.strip() or done.stdout.strip())[:300]}")


def main(argv):
    args = argv[1:]
    if len(args) != 3 or args[0] != "--platform" or args[1] not in ("mac", "linux"):
        print("usage: check_bundle.py --platform mac|linux BUNDLE.app", file=sys.stderr)
        return 2
    platform_name, bundle = args[1], args[2].rstrip("/")
    refusals = []

    def refuse(path, reason):
        shown = os.path.relpath(path, os.path.dirname(os.path.realpath(bundle))) if inside(
            os.path.realpath(path), os.path.dirname(os.path.realpath(bundle))) else path
        refusals.append(f"{shown}: {reason}")

    try:
        (check_mac if platform_name == "mac" else check_linux)(bundle, refuse)
    except CannotCheck as e:
        print(f"check_bundle: {e}", file=sys.stderr)
        return 2
    for line in refusals:
        print(line, file=sys.stderr)
    return 1 if refusals else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
