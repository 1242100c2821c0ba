#!/usr/bin/env python3
"""Draws the application icon (a white "Q" ring on a rounded indigo square)
and writes it as RGBA PNG files of the sizes the bundle lists, with the
44x44 notification-area icon.

Usage: python3 icons/generate_icons.py  (writes next to this script)
Only the standard library is used; the output is deterministic.
"""
import math
import os
import struct
import zlib

SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "tray-icon.png": 44}
SUPERSAMPLE = 4


def coverage(u, v):
    """RGBA of the design at unit coordinates (0..1, 0..1), or None outside."""
    # Rounded square with a margin.
    m, r = 0.04, 0.20
    x0, y0, x1, y1 = m, m, 1 - m, 1 - m
    cx = min(max(u, x0 + r), x1 - r)
    cy = min(max(v, y0 + r), y1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r or not (x0 <= u <= x1 and y0 <= v <= y1):
        return None
    # Diagonal gradient from indigo to violet.
    t = (u + v) / 2
    bg = (int(79 + (124 - 79) * t), int(70 + (58 - 70) * t), int(229 + (237 - 229) * t))
    # The "Q": a ring and a tail towards the lower right.
    dx, dy = u - 0.47, v - 0.47
    d = math.hypot(dx, dy)
    ring = 0.20 <= d <= 0.29
    # Tail: a thick segment from (0.58, 0.58) to (0.78, 0.78).
    px, py = u - 0.58, v - 0.58
    along = (px + py) / math.sqrt(2)
    across = abs(px - py) / math.sqrt(2)
    tail = 0 <= along <= 0.29 and across <= 0.05
    if ring or tail:
        return (255, 255, 255, 255)
    return bg + (255,)


def render(size):
    n = SUPERSAMPLE
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = coverage((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    if c is not None:
                        a = c[3]
                        acc[0] += c[0] * a
                        acc[1] += c[1] * a
                        acc[2] += c[2] * a
                        acc[3] += a
            alpha = acc[3]
            if alpha:
                row += bytes((acc[0] // alpha, acc[1] // alpha, acc[2] // alpha, alpha // (n * n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, size in SIZES.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()
