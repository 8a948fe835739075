"""A stand-in for an engine worker that turns hostile at its first window command: it runs the
real worker as its child, passing lines both ways until then, and from the first
prepare_pdf_window on behaves as MODE says.

  hostile_worker.py MODE PROGRAM ARGS...

MODE   "silent": says nothing more, ever;
       "wrong-ids": the real worker answers, but every answer carries another id, and a pong of
       another id follows every 50 ms;
       "flood-lines": writes lines that are not protocol (1 KiB each) on its output without end;
       "flood-line": writes one line without end (no line feed, ever);
       "junk-cache": puts a 1 GiB file (sparse) in the window's persistent layout cache folder,
       then lets the real worker answer.
PROGRAM ARGS  the real worker's command line

Only the standard library is used. It ends only when killed or when its output is closed.
"""

import json
import os
import subprocess
import sys
import threading
import time


def main():
    mode, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    hostile = threading.Event()

    def answers():
        for line in child.stdout:
            if hostile.is_set() and mode == "wrong-ids":
                try:
                    event = json.loads(line)
                except ValueError:
                    event = None
                if isinstance(event, dict) and "id" in event:
                    event["id"] = "wjob-0"
                    line = (json.dumps(event, ensure_ascii=False) + "\n").encode()
            out.write(line)

    threading.Thread(target=answers, daemon=True).start()
    for raw in sys.stdin.buffer:
        try:
            command_line = json.loads(raw)
        except ValueError:
            command_line = {}
        if command_line.get("cmd") == "prepare_pdf_window" and not hostile.is_set():
            hostile.set()
            turn(mode, command_line, out)
        child.stdin.write(raw)
        child.stdin.flush()
    child.stdin.close()
    return child.wait()


def turn(mode, command_line, out):
    """What the mode does at the first window command; returns only where the real worker is to
    answer it."""
    if mode == "silent":
        forever(lambda: time.sleep(3600))
    elif mode == "flood-lines":
        line = b"not a protocol line " + b"x" * 1003 + b"\n"
        forever(lambda: out.write(line * 64))
    elif mode == "flood-line":
        piece = b"y" * (1 << 20)
        forever(lambda: out.write(piece))
    elif mode == "wrong-ids":
        def pongs():
            while True:
                out.write(b'{"id": "wjob-0", "event": "pong"}\n')
                time.sleep(0.05)

        threading.Thread(target=pongs, daemon=True).start()
    elif mode == "junk-cache":
        folder = (command_line.get("options") or {}).get("persistentLayoutCacheDir")
        if folder:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "junk.bin"), "wb") as junk:
                junk.truncate(1 << 30)


def forever(step):
    try:
        while True:
            step()
    except OSError:  # the application stopped reading
        os._exit(1)


if __name__ == "__main__":
    sys.exit(main())
