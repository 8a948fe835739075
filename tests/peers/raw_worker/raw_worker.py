"""A raw stand-in for the engine worker process, for the protocol edge cases of the application.

It speaks the worker's JSON-lines protocol from a scenario given in the environment instead of
running an engine:

RAW_WORKER_STARTUP  a JSON list of start-up steps, written in order before commands are read;
                    each is a line (a JSON value is written compactly, a string raw), or one of
                    {"stderr": n} (n standard-error lines "line 1".."line n"), {"exit": code},
                    {"sleep": seconds}, {"raw": "bytes as latin-1"}, {"env": path} (the
                    environment and argv written to path as JSON).
                    Default: warming 1 and 2, then a ready with the current capability report.
RAW_WORKER_ANSWERS  a JSON object from command name to a list of steps answering it; in string
                    steps "{id}" is replaced by the command's id, "{page}" by its first page. A
                    key "render_pdf_window:5" answers renders of page 5. Default: one fitting
                    answer.
RAW_WORKER_LOG      a file that receives every command line read, one per line.

Only the standard library is used; the application starts it through the pack's interpreter.
"""

import json
import os
import sys
import time

READY = {
    "event": "ready",
    "importMs": 5,
    "yoloWarmupMs": 1,
    "yoloWarmupStatus": "completed",
    "yoloWarmupDevice": "onnx",
    "capabilities": {
        "contractVersion": 2,
        "engineRevision": 1,
        "capabilities": [
            "authoritative-render-slots",
            "durable-layout-cache",
            "partial-page-accounting",
            "reusable-prepared-run",
        ],
    },
    "cachedOwnerKeys": [],
}

DEFAULT_STARTUP = [
    {"event": "warming", "step": 1, "totalSteps": 2, "label": "加载 PDF engine"},
    {"event": "warming", "step": 2, "totalSteps": 2, "label": "预热版面模型"},
    READY,
]

PREPARED = (
    '{"id": "{id}", "event": "prepared_pdf_window", "preparedRun": {"preparedRunId": "run-1", '
    '"sourcePageCount": 3, "pages": [1], "unitCount": 1, "sourceChars": 5}, "units": [{"unitId": "p1-u0", '
    '"pageNumber": 1, "orderOnPage": 0, "sourceText": "Hello", "sourceChars": 5, "kind": "text", '
    '"requiresTranslation": true}], "cacheHit": false, "cacheTier": "miss", "cachedOwnerKeys": ["job-1"], '
    '"timingsMs": {"fontAssets": 0, "prepareDocument": 1, "layout": 2, "unitCollection": 0, "total": 4, '
    '"other": 1, "cacheReset": 0}}'
)

PAGE_RESULT = (
    '{"id": "{id}", "event": "page_result", "pageResult": {"pageNumber": {page}, "status": "translated", '
    '"artifactPath": "/tmp/page-0001.pdf", "sourceUnitCount": 1, "translatedUnitCount": 1, "sourceChars": 5, '
    '"translatedChars": 2, "emptyTranslationCount": 0, "placeholderMismatchCount": 0}}'
)

DEFAULT_ANSWERS = {
    "prepare_pdf_window": ['{"id": "{id}", "event": "stage", "stage": "preparePdfWindow", "status": "started"}', PREPARED],
    "render_pdf_window": [PAGE_RESULT, '{"id": "{id}", "event": "done", "resultCount": 1}'],
    "dispose_pdf_window": ['{"id": "{id}", "event": "disposed_pdf_window", "cachedOwnerKeys": []}'],
}

out = os.fdopen(os.dup(1), "wb", buffering=0)


def write_line(text):
    out.write(text.encode("utf-8") + b"\n")


def run_step(step, job_id="", page=""):
    if isinstance(step, str):
        write_line(step.replace("{id}", job_id).replace("{page}", page))
    elif isinstance(step, dict) and set(step) == {"stderr"}:
        for n in range(1, step["stderr"] + 1):
            sys.stderr.write("line %d\n" % n)
        sys.stderr.flush()
    elif isinstance(step, dict) and set(step) == {"exit"}:
        sys.stderr.flush()
        os._exit(step["exit"])
    elif isinstance(step, dict) and set(step) == {"sleep"}:
        time.sleep(step["sleep"])
    elif isinstance(step, dict) and set(step) == {"env"}:
        with open(step["env"], "w", encoding="utf-8") as f:
            json.dump({"environ": dict(os.environ), "argv": sys.argv, "cwd": os.getcwd()}, f)
    elif isinstance(step, dict) and set(step) == {"raw"}:
        out.write(step["raw"].encode("latin-1"))
    else:
        write_line(json.dumps(step, ensure_ascii=False))


def main():
    startup = json.loads(os.environ.get("RAW_WORKER_STARTUP") or "null") or DEFAULT_STARTUP
    answers = dict(DEFAULT_ANSWERS)
    answers.update(json.loads(os.environ.get("RAW_WORKER_ANSWERS") or "{}"))
    log_path = os.environ.get("RAW_WORKER_LOG")
    for step in startup:
        run_step(step)
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        if log_path:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(line + "\n")
        command = json.loads(line)
        pages = command.get("pages") or [1]
        cmd = command.get("cmd")
        steps = answers.get("%s:%s" % (cmd, pages[0]), answers.get(cmd, []))
        for step in steps:
            run_step(step, command.get("id", ""), str(pages[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
