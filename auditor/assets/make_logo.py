#!/usr/bin/env python3
"""Draws the report logo, logo.png: a 1281 x 1281 RGBA PNG.

A dark disc carrying a light ring with a tail (a "Q") and an amber dot at
its centre, on a transparent background, anti-aliased from signed
distances. Standard library only; the output is the same on every run.

    python3 auditor/assets/make_logo.py [OUTPUT]   (default: logo.png beside this script)
"""
import math
import os
import struct
import sys
import zlib

SIZE = 1281
C = (SIZE - 1) / 2.0

DISC = (0x12, 0x34, 0x3B)
RING = (0xE8, 0xF1, 0xF2)
DOT = (0xF2, 0x9F, 0x05)


def coverage(distance):
    """Signed distance (negative inside) to pixel coverage."""
    return min(1.0, max(0.0, 0.5 - distance))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def over(dst, colour, alpha):
    """Composites an opaque colour with coverage alpha over an RGBA pixel."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda c, d: (c * alpha + d * a * (1.0 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def pixel(x, y):
    d = math.hypot(x - C, y - C)
    px = (0.0, 0.0, 0.0, 0.0)
    px = over(px, DISC, coverage(d - 600.0))
    ring = abs(d - 330.0) - 62.0
    tail = segment_distance(x, y, C + 170.0, C + 170.0, C + 380.0, C + 380.0) - 58.0
    px = over(px, RING, coverage(min(ring, tail)))
    px = over(px, DOT, coverage(d - 110.0))
    return px


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.png")
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            row += bytes((round(r), round(g), round(b), round(a * 255.0)))
        rows.append(bytes(row))
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
