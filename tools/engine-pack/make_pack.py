#!/usr/bin/env python3
"""Builds the development engine pack as the Linux profile's archive.

The archive holds one folder, linux-x64/, with
  python/bin/python         a wrapper that runs /usr/bin/python3 with the pack's modules first
  python/lib/site-packages/pdf2zh/   the engine package
  bin/pdf2zh                the pack's entry program
  engine-capabilities.json  equal to the capabilities the program requires
  python/lib/site-packages/pdf2zh/fonts/   the fonts translations are set in (--font), with
                            their copyright and licence files (--notice)
  models/, assets/babeldoc/fonts/    the files the readiness checks look for (placeholders:
                            the development engine needs no layout model and sets text in the
                            fonts above)
No symbolic links (the installer refuses them). Entries are sorted, owned by 0 and dated 0, so
the same sources give the same bytes. Prints the archive's SHA-256 and size and writes them
beside it as <archive>.sha256 and <archive>.size.

--pad-files N --pad-bytes B add N generated files of B bytes in total (for the extraction bench).
"""

import argparse
import gzip
import hashlib
import io
import os
import random
import sys
import tarfile

TOP = "linux-x64"

PYTHON_WRAPPER = """#!/bin/sh
# The pack's interpreter: the system's Python 3 (the one with PyMuPDF), with this pack's own
# modules ahead of everything else on its path.
pack_python_dir=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
PYTHONPATH="$pack_python_dir/lib/site-packages${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONPATH
exec /usr/bin/python3 "$@"
"""

ENTRY = """#!/bin/sh
pack_dir=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
exec "$pack_dir/python/bin/python" -m pdf2zh "$@"
"""

FONTS = ["SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"]
MODEL = "doclayout_yolo_docstructbench_imgsz1024.onnx"


def add_bytes(tar, name, data, mode):
    info = tarfile.TarInfo(TOP + "/" + name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name):
    info = tarfile.TarInfo(TOP + "/" + name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    info.mtime = 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    tar.addfile(info)


def padding_files(count, total, seed=7):
    """Generated text-like files (they compress like source code, not like noise)."""
    rng = random.Random(seed)
    words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 10)))).encode()
             for _ in range(4096)]
    each = total // count if count else 0
    for i in range(count):
        size = each if i < count - 1 else total - each * (count - 1)
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words)
            out += b"\n" if rng.random() < 0.1 else b" "
        yield "python/lib/site-packages/padding/d%03d/f%05d.py" % (i // 100, i), bytes(out[:size])


def build(sources, capabilities, out, pad_files, pad_bytes, fonts=(), notices=()):
    files = {
        "python/bin/python": (PYTHON_WRAPPER.encode(), 0o755),
        "bin/pdf2zh": (ENTRY.encode(), 0o755),
        "engine-capabilities.json": (open(capabilities, "rb").read(), 0o644),
        "models/" + MODEL: (b"velmora development pack: no layout model is needed by its engine\n", 0o644),
    }
    for font in FONTS:
        files["assets/babeldoc/fonts/" + font] = (b"placeholder font of the development pack\n", 0o644)
    for name in sorted(os.listdir(sources)):
        if name.endswith(".py"):
            with open(os.path.join(sources, name), "rb") as f:
                files["python/lib/site-packages/pdf2zh/" + name] = (f.read(), 0o644)
    for path in fonts:
        with open(path, "rb") as f:
            files["python/lib/site-packages/pdf2zh/fonts/" + os.path.basename(path)] = (f.read(), 0o644)
    for path, name in notices:
        with open(path, "rb") as f:
            files["python/lib/site-packages/pdf2zh/fonts/" + name] = (f.read(), 0o644)
    for name, data in padding_files(pad_files, pad_bytes):
        files[name] = (data, 0o644)

    dirs = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))

    tmp = out + ".tmp"
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=6) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT) as tar:
                add_dir(tar, "")
                for d in sorted(dirs):
                    add_dir(tar, d)
                for name in sorted(files):
                    data, mode = files[name]
                    add_bytes(tar, name, data, mode)
    os.replace(tmp, out)

    digest = hashlib.sha256(open(out, "rb").read()).hexdigest()
    size = os.path.getsize(out)
    with open(out + ".sha256", "w") as f:
        f.write(digest + "\n")
    with open(out + ".size", "w") as f:
        f.write("%d\n" % size)
    print("%s sha256=%s size=%d" % (out, digest, size))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sources", required=True, help="folder of the pdf2zh package")
    p.add_argument("--capabilities", required=True, help="engine-capabilities.json to carry")
    p.add_argument("--out", required=True)
    p.add_argument("--font", action="append", default=[], help="a font file to carry")
    p.add_argument("--notice", nargs=2, action="append", default=[], metavar=("PATH", "NAME"),
                   help="a copyright or licence file to carry beside the fonts, as NAME")
    p.add_argument("--pad-files", type=int, default=0)
    p.add_argument("--pad-bytes", type=int, default=0)
    a = p.parse_args()
    build(a.sources, a.capabilities, a.out, a.pad_files, a.pad_bytes, a.font, a.notice)
    return 0


if __name__ == "__main__":
    sys.exit(main())
