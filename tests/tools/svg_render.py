"""Renders an SVG with rsvg-convert and tells what it drew outside its own
figure: the drawing is rendered on a canvas three times as wide, with the
figure in the middle third, and every pixel that is not transparent outside
that third (or below the figure) was cut off in the real figure."""

import math
import re
import shutil
import struct
import subprocess
import zlib

RSVG = shutil.which("rsvg-convert")


def png_rgba(data):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG, as
    rsvg-convert writes it."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), "an 8-bit RGBA PNG without interlace expected"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def drawn_outside(svg_text, zoom=0.5):
    """The (first x, last x, y) spans, in pixels of the figure at `zoom`
    from its left edge, of what the SVG draws outside its width and
    height: [] when everything fits."""
    m = re.search(r'(<svg[^>]*?)\bwidth="([\d.]+)" height="([\d.]+)" viewBox="0 0 [\d.]+ [\d.]+"', svg_text)
    assert m, "an <svg> with width, height and a viewBox from 0 0"
    w, h = float(m.group(2)), float(m.group(3))
    wide = (svg_text[:m.start()] + m.group(1)
            + f'width="{3 * w:g}" height="{2 * h:g}" viewBox="{-w:g} 0 {3 * w:g} {2 * h:g}"' + svg_text[m.end():])
    png = subprocess.run([RSVG, "-z", str(zoom), "-f", "png"], input=wide.encode("utf-8"), capture_output=True,
                         check=True, timeout=60).stdout
    width, height, rows = png_rgba(png)
    # The figure's own edge pixels may be partly covered: they count as inside.
    left = math.floor(w * zoom)
    right, bottom = left + math.ceil(w * zoom), math.ceil(h * zoom)
    outside = []
    for y, row in enumerate(rows):
        alpha = row[3::4]
        xs = [x for x, a in enumerate(alpha) if a > 40 and (x < left or x >= right or y >= bottom)]
        if xs:
            outside.append((xs[0] - left, xs[-1] - left, y))
    return outside
