#!/usr/bin/env python3
"""Reads the update key a launcher executable was built with, from the file's own structure.

    update_key.py EXECUTABLE

The build keeps the minisign public keys that updates are verified with in a section of its own
(src/update/update_key.cpp): ".tarnik_update_key" in an ELF file, "__tarnik_ukey" in the __TEXT
segment of a Mach-O file, holding the key's text and a NUL. The section is found through the
file's section headers (ELF) or load commands (Mach-O, each slice of a universal file), never by
searching the bytes for something that looks like a key.

Prints one line per slice: "<architecture> <keys>" (several keys separated by commas, without
blanks), with "-" for a build without a key (an empty section) and "?" for a slice without the section at all. Exit status 0 when the file was read,
2 (and one line on standard error) when it is no executable this tool can read.
"""
import re
import struct
import sys

ELF_SECTION = b".tarnik_update_key"
MACHO_SEGMENT = b"__TEXT"
MACHO_SECTION = b"__tarnik_ukey"
# One key, or several separated by commas (white space around each allowed), as the build takes them.
KEY_TEXT = re.compile(rb"[A-Za-z0-9+/=, \t]{1,4096}")

CPU_NAMES = {0x7: "i386", 0x01000007: "x86_64", 0xC: "arm", 0x0100000C: "arm64", 0x0200000C: "arm64_32"}


class Unreadable(Exception):
    pass


SCRIPT_KEY_MARK = b"TARNIK-UPDATE-KEY:"


def take(data, offset, size):
    if offset < 0 or size < 0 or offset + size > len(data):
        raise Unreadable("it ends before its headers say")
    return data[offset:offset + size]


def section_text(content):
    """The key of a section's bytes: its text before the NUL (padding NULs after it allowed)."""
    text, nul, rest = content.partition(b"\0")
    if not nul or rest.strip(b"\0"):
        raise Unreadable("its update key section does not hold one NUL-ended text")
    if text and not KEY_TEXT.fullmatch(text):
        raise Unreadable("its update key section holds no Base64 text")
    return ",".join(k.strip() for k in text.decode("ascii").split(","))


def elf_key(data):
    if len(data) < 16 or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise Unreadable("it is no ELF file of a known class")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack(order + "Q", take(data, 0x28, 8))
        shentsize, shnum, shstrndx = struct.unpack(order + "HHH", take(data, 0x3A, 6))
        header, entry_size = order + "IIQQQQIIQQ", 64
    else:
        shoff, = struct.unpack(order + "I", take(data, 0x20, 4))
        shentsize, shnum, shstrndx = struct.unpack(order + "HHH", take(data, 0x2E, 6))
        header, entry_size = order + "IIIIIIIIII", 40
    if shoff == 0:
        return None
    if shentsize != entry_size:
        raise Unreadable("its section headers have an unknown size")

    def section(index):
        # name, type, flags, addr, offset, size, link, ...
        return struct.unpack(header, take(data, shoff + index * entry_size, entry_size))

    first = section(0)
    if shnum == 0:  # more sections than the header's field holds: the count is in section 0
        shnum = first[5]
    if shstrndx == 0xFFFF:
        shstrndx = first[6]
    if shnum > 1 << 20 or shstrndx >= shnum:
        raise Unreadable("its section headers are out of range")
    names = section(shstrndx)
    strings = take(data, names[4], names[5])
    for index in range(shnum):
        name, kind, _, _, offset, size = section(index)[:6]
        end = strings.find(b"\0", name)
        if name >= len(strings) or end < 0 or strings[name:end] != ELF_SECTION:
            continue
        if kind == 8:  # SHT_NOBITS: nothing in the file
            raise Unreadable("its update key section holds no bytes")
        return section_text(take(data, offset, size))
    return None


def macho_key(data, start, end):
    """The key of the thin Mach-O file at data[start:end]."""
    magic = take(data, start, 4)
    order = "<" if magic in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe") else ">"
    wide = magic in (b"\xcf\xfa\xed\xfe", b"\xfe\xed\xfa\xcf")
    cputype, _, _, ncmds, sizeofcmds = struct.unpack(order + "iiIII", take(data, start + 4, 20))
    at = start + (32 if wide else 28)
    if at + sizeofcmds > end or ncmds > sizeofcmds // 8:
        raise Unreadable("its load commands run past its end")
    key = None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack(order + "II", take(data, at, 8))
        if cmdsize < 8 or at + cmdsize > end:
            raise Unreadable("a load command runs past its end")
        if cmd in (0x19, 0x1):  # LC_SEGMENT_64, LC_SEGMENT
            seg_size, sect_size = (72, 80) if cmd == 0x19 else (56, 68)
            nsects, = struct.unpack(order + "I", take(data, at + seg_size - 8, 4))
            if seg_size + nsects * sect_size > cmdsize:
                raise Unreadable("a segment's sections run past its load command")
            for k in range(nsects):
                s = at + seg_size + k * sect_size
                sectname, segname = take(data, s, 16).rstrip(b"\0"), take(data, s + 16, 16).rstrip(b"\0")
                if sectname != MACHO_SECTION or segname != MACHO_SEGMENT:
                    continue
                if cmd == 0x19:
                    size, offset = struct.unpack(order + "QI", take(data, s + 40, 12))
                else:
                    size, offset = struct.unpack(order + "II", take(data, s + 36, 8))
                if offset + size > end - start:
                    raise Unreadable("its update key section runs past its end")
                key = section_text(take(data, start + offset, size))
        at += cmdsize
    return CPU_NAMES.get(cputype, f"cpu{cputype:#x}"), key


def read_keys(data):
    """[(architecture, key or None)] of an executable's bytes."""
    head = data[:4]
    if head == b"\x7fELF":
        return [("elf", elf_key(data))]
    if head in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe", b"\xfe\xed\xfa\xcf", b"\xfe\xed\xfa\xce"):
        return [macho_key(data, 0, len(data))]
    if head in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf"):
        wide = head == b"\xca\xfe\xba\xbf"
        count, = struct.unpack(">I", take(data, 4, 4))
        if not 0 < count < 32:
            raise Unreadable("it is no universal file")
        slices = []
        for k in range(count):
            if wide:
                _, _, offset, size = struct.unpack(">iiQQ", take(data, 8 + k * 32, 24))
            else:
                _, _, offset, size = struct.unpack(">iiII", take(data, 8 + k * 20, 16))
            if offset + size > len(data) or size < 28:
                raise Unreadable("a slice runs past its end")
            slices.append(macho_key(data, offset, offset + size))
        return slices
    # A program of another kind standing in for the launcher (a script, given --platform) tells
    # its key the way it tells its version: a mark, "TARNIK-UPDATE-KEY:" and the key, NUL-ended.
    at = data.find(SCRIPT_KEY_MARK)
    if at >= 0:
        end = data.find(b"\0", at)
        if end < 0:
            raise Unreadable("its update key mark has no end")
        return [("script", section_text(data[at + len(SCRIPT_KEY_MARK):end + 1]))]
    raise Unreadable("it is neither an ELF nor a Mach-O file")


def main(argv):
    if len(argv) != 2:
        print("usage: update_key.py EXECUTABLE", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
        slices = read_keys(data)
    except OSError as e:
        print(f"cannot read {argv[1]}: {e.strerror}", file=sys.stderr)
        return 2
    except (Unreadable, struct.error) as e:
        print(f"cannot read the update key of {argv[1]}: {e}", file=sys.stderr)
        return 2
    for arch, key in slices:
        print(arch, "?" if key is None else key or "-")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
