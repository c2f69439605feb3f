#!/usr/bin/env python3
"""Draws the selection dialog's card images (plain RGBA PNGs, no dependencies).

  cert.png  128 x 128  a certificate sheet with a seal (system certificate)
  key.png   128 x 128  a key (certificate whose key is on a device)
  frame.png  62 x 62   a rounded frame laid over either picture
"""
import struct
import sys
import zlib


def png(path, w, h, pixel):
    rows = b""
    for y in range(h):
        rows += b"\0" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(w))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def supersample(shade, n=3):
    """Averages `shade` (x, y) -> (r, g, b, a) over n x n points of a pixel."""
    def pixel(px, py):
        acc = [0.0] * 4
        for i in range(n):
            for j in range(n):
                r, g, b, a = shade(px - 0.5 + (i + 0.5) / n, py - 0.5 + (j + 0.5) / n)
                acc[0] += r * a; acc[1] += g * a; acc[2] += b * a; acc[3] += a
        a = acc[3] / (n * n)
        if a == 0:
            return (0, 0, 0, 0)
        return tuple(int(round(c / acc[3])) for c in acc[:3]) + (int(round(a)),)
    return pixel


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def cert(x, y):
    if (x - 86) ** 2 + (y - 90) ** 2 <= 18 ** 2:
        return (200, 40, 40, 255)  # seal
    if 78 <= x <= 94 and 100 <= y <= 122 and abs(x - 86) >= (y - 100) * 0.35:
        return (200, 40, 40, 255)  # ribbon
    if in_round_rect(x, y, 14, 10, 114, 110, 6):
        border = not in_round_rect(x, y, 18, 14, 110, 106, 4)
        if border:
            return (40, 90, 160, 255)
        if 30 <= x <= 98 and any(abs(y - ly) <= 2 for ly in (34, 48, 62)):
            return (120, 140, 170, 255)  # text lines
        return (250, 250, 240, 255)
    return (0, 0, 0, 0)


def key(x, y):
    ring = (x - 40) ** 2 + (y - 64) ** 2
    if 9 ** 2 <= ring <= 26 ** 2:
        return (210, 160, 30, 255)  # bow with a hole
    if 62 <= x <= 116 and 58 <= y <= 70:
        return (210, 160, 30, 255)  # shaft
    if (92 <= x <= 100 or 106 <= x <= 114) and 70 <= y <= 86:
        return (210, 160, 30, 255)  # bits
    return (0, 0, 0, 0)


def frame(x, y):
    if in_round_rect(x, y, 1, 1, 61, 61, 8) and not in_round_rect(x, y, 4, 4, 58, 58, 6):
        return (90, 130, 190, 255)
    return (0, 0, 0, 0)


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    png(out + "/cert.png", 128, 128, supersample(cert))
    png(out + "/key.png", 128, 128, supersample(key))
    png(out + "/frame.png", 62, 62, supersample(frame))
