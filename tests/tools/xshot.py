#!/usr/bin/env python3
"""Screenshots of X windows for tests: xwd's dump of one window read into rows
of (r, g, b) and written as PNG, without any imaging library.

    img = XShot.capture(window_id, display=":5")
    img.rows[y][x] -> (r, g, b); img.save_png(path)
"""

import os
import struct
import subprocess
import time
import zlib


class XShot:
    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows
        self.taken = 0.0

    @classmethod
    def capture(cls, window, display):
        env = dict(os.environ, DISPLAY=display)
        data = subprocess.run(["xwd", "-silent", "-id", str(window)], capture_output=True, env=env,
                              check=True, timeout=20).stdout
        taken = time.monotonic()
        img = cls.from_xwd(data)
        img.taken = taken  # when xwd had the picture (parsing takes a while)
        return img

    @classmethod
    def from_xwd(cls, data):
        h = struct.unpack(">25I", data[:100])
        header_size, fmt, width, height = h[0], h[2], h[4], h[5]
        byte_order, bpp, bpl, ncolors = h[7], h[11], h[12], h[19]
        if fmt != 2 or bpp not in (24, 32):
            raise ValueError("xwd: only 24/32-bit ZPixmap dumps are read (format %d, %d bpp)" % (fmt, bpp))
        red_mask, green_mask, blue_mask = h[14], h[15], h[16]
        start = header_size + 12 * ncolors
        step = bpp // 8
        rows = []

        def shift(mask):
            s = 0
            while mask and not mask & 1:
                mask >>= 1
                s += 1
            return s

        rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
        for y in range(height):
            line = data[start + y * bpl:start + y * bpl + width * step]
            row = []
            for x in range(width):
                px = line[x * step:(x + 1) * step]
                v = int.from_bytes(px, "little" if byte_order == 0 else "big")
                row.append(((v & red_mask) >> rs, (v & green_mask) >> gs, (v & blue_mask) >> bs))
            rows.append(row)
        return cls(width, height, rows)

    def save_png(self, path):
        raw = bytearray()
        for row in self.rows:
            raw.append(0)
            for r, g, b in row:
                raw += bytes((r, g, b))

        def chunk(kind, body):
            c = struct.pack(">I", len(body)) + kind + body
            return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
            f.write(chunk(b"IEND", b""))
