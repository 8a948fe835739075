#!/usr/bin/env python3
"""Compares the exports of two kept measure runs byte for byte, the trailer's /ID aside.

A change that should not alter the output (a refactoring of the engine) is checked by measuring
the corpus with --keep --json before and after it, then:

    compare_exports.py before.json after.json

The second run may hold part of the first's files: only its own are compared.
"""
import argparse
import json
import os
import re
import sys

# The file identifier is new on every save; it is the same length every time, so blanking it
# keeps every offset of the file.
_ID = re.compile(rb"/ID\s*\[\s*<[0-9A-Fa-f]*>\s*<[0-9A-Fa-f]*>\s*\]")


def _blank(match):
    return b" " * len(match.group(0))


def export_bytes(run):
    # (measure.py's --json keeps the data folder; the export is translated.pdf in it)
    path = run.get("export") or (os.path.join(run["root"], "translated.pdf") if run.get("root") else None)
    if not path or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return _ID.sub(_blank, f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    args = parser.parse_args()
    with open(args.before) as f:
        before = json.load(f)
    with open(args.after) as f:
        after = json.load(f)
    differing = 0
    # A run of part of the corpus is compared with the files of a whole run it holds.
    for pdf in sorted(after):
        if pdf not in before:
            print("not in the first run:", pdf)
            differing += 1
            continue
        old, new = export_bytes(before[pdf]), export_bytes(after[pdf])
        if old != new:
            print("differs:", pdf, "(%s bytes before, %s after)" % (
                len(old) if old is not None else "no export", len(new) if new is not None else "no export"))
            differing += 1
    print("%d of %d exports differ (%d files of the first run not in the second)" % (
        differing, len(after), len(set(before) - set(after))))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
