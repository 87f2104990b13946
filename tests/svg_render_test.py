"""tscheck --svg as a renderer draws it: for the sample and every corpus
stream, the SVG parses as XML, rsvg-convert turns it into a PNG, and the
PNG is not blank and shows every PID's colour of the legend inside the
panels, the sample's with its exact legend. The PNG is read here with zlib
alone."""

import concurrent.futures
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"

# The sample's legend: PID with its stream type, in Okabe and Ito's first
# two colours.
SAMPLE_LEGEND = [("0x0100 H.264 video", "#E69F00"), ("0x0101 AAC audio", "#56B4E9")]


def read_png(path):
    """Width, height and rows of RGBA bytes of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            line = bytearray(add_bytes(bytes(line), bytes(previous)))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


def add_bytes(a, b):
    """a + b byte by byte, modulo 256, all bytes at once as one integer."""
    n = len(a)
    x, y = int.from_bytes(a, "little"), int.from_bytes(b, "little")
    low = int.from_bytes(b"\x7f" * n, "little")
    high = int.from_bytes(b"\x80" * n, "little")
    return (((x & low) + (y & low)) ^ ((x ^ y) & high)).to_bytes(n, "little")


def rgb(hex_colour):
    return bytes(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


def legend_of(root):
    """(words, colour) of each legend entry, in order: each swatch is
    followed by its text."""
    children = list(root)
    return [(children[i + 1].text, e.get("stroke")) for i, e in enumerate(children)
            if e.tag == SVG + "path" and e.get("class") == "legend"]


def plot_areas(root):
    return [tuple(float(r.get(k)) for k in ("x", "y", "width", "height"))
            for r in root.iter(SVG + "rect") if r.get("class") == "plot-area"]


def check(name, stream, tscheck, folder):
    svg_path = os.path.join(folder, name + ".svg")
    png_path = os.path.join(folder, name + ".png")
    with open(stream, "rb") as f:
        run = subprocess.run([tscheck, "--svg", svg_path], stdin=f, stdout=subprocess.DEVNULL)
    assert run.returncode in (0, 1), run.returncode
    root = ET.parse(svg_path).getroot()  # well-formed, or this raises
    assert root.tag == SVG + "svg", root.tag
    subprocess.run(["rsvg-convert", "-f", "png", "-o", png_path, svg_path], check=True)
    width, height, channels, rows = read_png(png_path)
    assert (width, height) == (int(root.get("width")), int(root.get("height"))), (width, height)

    # Not blank: a fair share of the pixels is not white.
    white = b"\xff" * channels
    inked = width * height - sum(row.count(white) for row in rows)
    assert inked > width * height // 50, f"only {inked} pixels drawn"

    legend = legend_of(root)
    if name == "sample":
        assert legend == SAMPLE_LEGEND, legend
    assert legend, "no PID in the legend"
    # Each PID's colour inside the panels, not only in its legend swatch.
    areas = plot_areas(root)
    assert len(areas) >= 4, areas
    for words, colour in legend:
        want = rgb(colour) + (b"\xff" if channels == 4 else b"")
        seen = 0
        for x, y, w, h in areas:
            for row in rows[int(y) + 1:int(y + h)]:
                seen += row[(int(x) + 1) * channels:int(x + w) * channels].count(want)
        assert seen >= 10, f"{words} ({colour}): {seen} pixels in the panels"


def main():
    source, tscheck = sys.argv[1], sys.argv[2]
    streams = [("sample", os.path.join(source, "samples", "sample.ts"))]
    corpus = os.path.join(source, "tests", "streams")
    streams += [(f[:-3], os.path.join(corpus, f)) for f in sorted(os.listdir(corpus)) if f.endswith(".ts")]
    failed = 0
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ProcessPoolExecutor() as pool:
        runs = [(name, pool.submit(check, name, stream, tscheck, folder)) for name, stream in streams]
        for name, run in runs:
            try:
                run.result()
                print(f"ok {name}")
            except (AssertionError, ET.ParseError, subprocess.CalledProcessError) as e:
                failed += 1
                print(f"FAIL {name}: {e}")
    print(f"{len(streams) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
