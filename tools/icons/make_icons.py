#!/usr/bin/env python3
"""Draws the application mark and writes the icon set into config/icons/.

The mark: a rounded square in the brand blue #0915FF with a white "T". Everything is computed
here (standard library only) with 4x4 supersampling, so the set can be regenerated anywhere:

    python3 tools/icons/make_icons.py
"""
import os
import struct
import zlib

BLUE = (0x09, 0x15, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(x, y):
    """Colour and alpha at a point of the unit square (0..1)."""
    r = 0.22  # corner radius
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    in_bar = 0.24 <= x <= 0.76 and 0.24 <= y <= 0.36
    in_stem = 0.43 <= x <= 0.57 and 0.24 <= y <= 0.78
    return WHITE if (in_bar or in_stem) else BLUE


def render(size, samples=4):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            n = samples * samples
            if hits:
                pixels += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / n)])
            else:
                pixels += b"\0\0\0\0"
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(entries):
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for size, data in entries:
        dim = 0 if size >= 256 else size
        dirs += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + dirs + blobs


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config", "icons")
    os.makedirs(out, exist_ok=True)
    images = {s: render(s) for s in (32, 128, 256, 512)}
    pngs = {s: png(s, images[s]) for s in images}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]),
        "icon.icns": icns([(b"icp5", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
        # The built-in window and tray icon: raw RGBA, 32 x 32 x 4 = 4096 bytes.
        "32x32.rgba": images[32],
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
