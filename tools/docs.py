#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the printed examples and the figure of the documents from a build.

    tools/docs.py [--check] [--detsim PROGRAM]

Each printed example in README.md and docs/*.md stands between the lines

    <!-- made by tools/docs.py: NAME -->
    <!-- end of NAME -->

and is the output of the command of that NAME below, run by the build's
detsim (by default build/i686/sim/detsim/detsim) on the shipped
configuration with a fixed noise seed and without waiting. The figure
docs/quicklook.png is the quick look of the example exposure.
Without --check the documents are rewritten; with --check nothing is
written, and the status is 1 when an example or the figure is not what the
build makes now (the figure within a small tolerance).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

import numpy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIGURE = os.path.join("docs", "quicklook.png")
SHELL_SCRIPT = """set coadds 3
get coadds
set intTime 5 ms
set inttime 2
state
"""


def configuration(folder):
    """The shipped configuration with a fixed noise seed and no waiting."""
    text = open(os.path.join(ROOT, "config", "detsim.toml"), encoding="utf-8").read()
    text, seeds = re.subn(r"(?m)^noise_seed = .*$", "noise_seed = 1", text)
    text, scales = re.subn(r"(?m)^time_scale = .*$", "time_scale = 0", text)
    if seeds != 1 or scales != 1:
        sys.exit("config/detsim.toml: no single noise_seed and time_scale line under [controller]")
    path = os.path.join(folder, "detsim.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def run(detsim, args, cwd, stdin=None, status=0):
    r = subprocess.run([detsim, *args], cwd=cwd, input=stdin, capture_output=True, text=True, timeout=600)
    if r.returncode != status:
        sys.exit(f"detsim {' '.join(args)}: status {r.returncode}, not {status}\n{r.stdout}{r.stderr}")
    return r.stdout + r.stderr


def keep(text, drop):
    """The lines of text but those matching one of drop (what varies from
    run to run: times, rates, the build's paths)."""
    lines = [l for l in text.splitlines() if not any(re.search(d, l) for d in drop)]
    return "\n".join(lines) + "\n"


def make(detsim, work):
    """{name: text} of every example, and the figure's path."""
    cfg = configuration(work)
    common = ["--config", cfg, "-o", "out"]
    varying = [r"^detsim: library ", r"^  took ", r"^detsim: saving took "]
    expose = run(detsim, common + ["expose", "--look", "quicklook.png"], work)
    expose = expose.replace(work + "/", "/home/observer/")
    look = run(detsim, ["look", "out/detsim_00001.fits", "-o", "look.png"], work)
    shell_file = os.path.join(work, "session.txt")
    with open(shell_file, "w", encoding="utf-8") as f:
        f.write(SHELL_SCRIPT)
    shell = run(detsim, ["--config", cfg, "shell", "session.txt"], work, status=1)
    bad = run(detsim, ["expose", "--coadds", "0"], work, status=2)
    examples = {
        "expose": "$ detsim expose --look quicklook.png\n" + keep(expose, varying),
        "look": "$ detsim look out/detsim_00001.fits -o look.png\n" + keep(look, varying),
        "shell": "$ detsim shell session.txt\n" + keep(shell, varying),
        "bad-option": "$ detsim expose --coadds 0\n" + keep(bad, varying),
    }
    return examples, os.path.join(work, "quicklook.png")


def documents():
    names = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    names += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return names


BLOCK = re.compile(r"(<!-- made by tools/docs\.py: ([\w-]+) -->\n)(.*?)(<!-- end of \2 -->)", re.S)


def rewrite(text, examples, path, missing):
    def put(m):
        name = m.group(2)
        if name not in examples:
            missing.append(f"{path}: no example named {name}")
            return m.group(0)
        return m.group(1) + "```\n" + examples[name] + "```\n" + m.group(4)

    return BLOCK.sub(put, text)


def png_pixels(path):
    """The pixels of an 8-bit RGB or RGBA PNG without interlace, as an array."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour, interlace = body[8], body[9], body[12]
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                raise ValueError(f"{path}: not 8-bit RGB or RGBA without interlace")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * bpp
    out = numpy.zeros((height, stride), dtype=numpy.uint8)
    prev = numpy.zeros(stride, dtype=numpy.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = numpy.frombuffer(raw, dtype=numpy.uint8, count=stride, offset=y * (stride + 1) + 1).astype(numpy.int32)
        if f == 0:
            cur = line
        elif f == 2:
            cur = (line + prev) & 255
        elif f in (1, 3, 4):
            cur = numpy.zeros(stride, dtype=numpy.int32)
            for x in range(stride):
                a = cur[x - bpp] if x >= bpp else 0
                b = prev[x]
                if f == 1:
                    p = a
                elif f == 3:
                    p = (a + b) // 2
                else:
                    c = prev[x - bpp] if x >= bpp else 0
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[x] = (line[x] + p) & 255
        else:
            raise ValueError(f"{path}: filter {f}")
        out[y] = cur
        prev = cur
    return out.reshape(height, width, bpp)


def same_figure(made, kept):
    """Whether two quick looks agree: the same size, and at most 0.5 % of the
    pixels differ by more than a few levels (anti-aliased text may)."""
    try:
        a, b = png_pixels(made), png_pixels(kept)
    except (OSError, ValueError) as e:
        print(e)
        return False
    if a.shape != b.shape:
        return False
    far = numpy.abs(a.astype(int) - b.astype(int)).max(axis=2) > 8
    return far.mean() <= 0.005


def main():
    args = sys.argv[1:]
    check = "--check" in args
    detsim = os.path.join(ROOT, "build", "i686", "sim", "detsim", "detsim")
    if "--detsim" in args:
        detsim = os.path.abspath(args[args.index("--detsim") + 1])
    if not os.access(detsim, os.X_OK):
        sys.exit(f"no detsim at {detsim}: build it first (cmake --workflow --preset i686)")
    with tempfile.TemporaryDirectory(prefix="detsim-docs-") as work:
        examples, figure = make(detsim, os.path.realpath(work))
        stale, missing = [], []
        for path in documents():
            text = open(path, encoding="utf-8").read()
            new = rewrite(text, examples, path, missing)
            if new != text:
                stale.append(os.path.relpath(path, ROOT))
                if not check:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(new)
        kept = os.path.join(ROOT, FIGURE)
        if check:
            if not same_figure(figure, kept):
                stale.append(FIGURE)
        else:
            shutil.copyfile(figure, kept)
    for m in missing:
        print(m)
    if check and (stale or missing):
        print("stale, remake with tools/docs.py: " + ", ".join(stale))
        sys.exit(1)
    if not check:
        print("remade: " + (", ".join(stale) if stale else "every example was current") + "; and " + FIGURE)
    else:
        print("every printed example and the figure are what the build makes")


if __name__ == "__main__":
    main()
