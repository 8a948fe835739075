"""A stand-in for an engine worker that breaks on one page: it runs the real worker as its child,
passing its command lines and answers through, and when a render command names the chosen page
it crashes or hangs instead.

  faulty_worker.py PAGE MODE PROGRAM ARGS...

PAGE   the page number whose render breaks the worker
MODE   "crash": the worker dies at once, by a segmentation fault, as a crashing native library
       would make it; "hang": the worker says nothing more, ever, and ends only when killed
PROGRAM ARGS  the real worker's command line

Only the standard library is used.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time


def main():
    page, mode, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
    out = os.fdopen(os.dup(1), "wb", buffering=0)

    def answers():
        for line in child.stdout:
            out.write(line)

    threading.Thread(target=answers, daemon=True).start()
    for raw in sys.stdin.buffer:
        try:
            command_line = json.loads(raw)
        except ValueError:
            command_line = {}
        if command_line.get("cmd") == "render_pdf_window" and page in (command_line.get("pages") or []):
            child.kill()
            child.wait()
            if mode == "crash":
                os.kill(os.getpid(), signal.SIGSEGV)
            while True:
                time.sleep(3600)
        child.stdin.write(raw)
        child.stdin.flush()
    child.stdin.close()
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())
