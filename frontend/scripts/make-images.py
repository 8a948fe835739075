#!/usr/bin/env python3
"""Draws the images of public/: the page icon (512 x 512 RGBA, a rounded ink-blue square with a
paper-white V) and two illustrations of a page beside its translation."""
import struct
import zlib
from pathlib import Path

SIZE = 512
R = 96  # corner radius


def inside_rounded(x, y):
    cx = min(max(x, R), SIZE - 1 - R)
    cy = min(max(y, R), SIZE - 1 - R)
    return (x - cx) ** 2 + (y - cy) ** 2 <= R * R


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return ((px - qx) ** 2 + (py - qy) ** 2) ** 0.5


rows = []
for y in range(SIZE):
    row = bytearray([0])
    for x in range(SIZE):
        if not inside_rounded(x, y):
            row += bytes((0, 0, 0, 0))
            continue
        t = y / SIZE
        r, g, b = int(30 + 20 * t), int(58 + 30 * t), int(110 + 40 * t)
        d = min(dist_to_segment(x, y, 150, 140, 256, 380), dist_to_segment(x, y, 362, 140, 256, 380))
        if d < 30:
            r, g, b = 246, 241, 230
        elif d < 32:
            k = (d - 30) / 2
            r, g, b = int(246 * (1 - k) + r * k), int(241 * (1 - k) + g * k), int(230 * (1 - k) + b * k)
        row += bytes((r, g, b, 255))
    rows.append(bytes(row))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
png += chunk(b"IEND", b"")
out = Path(__file__).resolve().parent.parent / "public" / "icon.png"
out.write_bytes(png)
print(out, len(png))


def banner(path, width, height, hue):
    """A quiet two-page spread: source lines on the left, translated lines on the right."""
    raw = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            page = 0 if x < width // 2 else 1
            margin_x = width // 12
            inside = margin_x < x < width - margin_x and height // 8 < y < height - height // 8 and abs(x - width // 2) > 12
            line = inside and (y // 14) % 3 == 0 and ((x + 37 * (y // 42)) % (width // 4)) < width // 5
            if line:
                r, g, b = (60, 60, 70) if page == 0 else hue
                a = 200
            elif inside:
                r, g, b, a = 250, 247, 240, 255
            else:
                r, g, b, a = 0, 0, 0, 0
            row += bytes((r, g, b, a))
        raw.append(bytes(row))
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(b"".join(raw), 9))
    data += chunk(b"IEND", b"")
    path.write_bytes(data)
    print(path, len(data))


public = out.parent
banner(public / "Group 22.png", 1336, 816, (40, 74, 134))
banner(public / "Group-23.png", 1289, 782, (47, 107, 58))
