"""Velmora PDF engine worker.

A thin protocol host around the engine module `pdf2zh.velmora_engine` of the installed pack. It
reads one JSON command per line on standard input and answers with JSON lines on a protocol
channel, a duplicate of the standard output it was started with; everything else the process
prints goes to standard error. Start-up reports `warming` twice, then `ready` (or `fatal` and
exit code 3); commands are then served one at a time until `exit` or the end of input.
"""

import collections
import contextlib
import inspect
import json
import os
import sys
import threading
import time
import traceback
from typing import NamedTuple

_emit_lock = threading.Lock()
_protocol = None
_engine = None
_model_path = ""

_DEFAULT_PREPARE_CACHE_ENTRIES = 6
_MAX_PREPARE_CACHE_ENTRIES = 32

# Prepared runs held in memory, least recently used first: internal key -> entry.
_prepare_cache = collections.OrderedDict()
# Job ids known to own a usable persistent layout cache.
_persistent_cache_owner_keys = set()

_TRUE_WORDS = ("1", "true", "yes", "on")
_FALSE_WORDS = ("0", "false", "no", "off")


# --- protocol channel -------------------------------------------------------------------------


def make_protocol_channel():
    """Keeps the original standard output for protocol lines and points fd 1 at standard error."""
    fd = os.dup(1)
    channel = open(fd, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=True)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return channel


def emit(payload):
    line = json.dumps(payload, ensure_ascii=False)
    with _emit_lock:
        _protocol.write(line + "\n")
        _protocol.flush()


def emit_error(job_id, message, with_owner_keys):
    payload = collections.OrderedDict()
    if job_id is not None:
        payload["id"] = job_id
    payload["event"] = "error"
    payload["message"] = message
    if with_owner_keys:
        payload["cachedOwnerKeys"] = cached_owner_keys()
    emit(payload)


def answer(job_id, event, *pairs):
    payload = collections.OrderedDict([("id", job_id), ("event", event)])
    for key, value in pairs:
        payload[key] = value
    emit(payload)


def safe_error(error):
    return (type(error).__name__ + ": " + str(error))[:800]


# --- environment ------------------------------------------------------------------------------


def diagnostics_enabled():
    return os.environ.get("VELMORA_PDF_DIAGNOSTICS", "").strip().lower() in _TRUE_WORDS


def emit_diagnostic(event, **details):
    if not diagnostics_enabled():
        return
    payload = {"event": event}
    payload.update(details)
    text = json.dumps(payload, ensure_ascii=False, sort_keys=True, default=str)
    sys.stderr.write("[velmora-pdf-diagnostic] " + text + "\n")
    sys.stderr.flush()


def prepare_cache_max_entries():
    raw = os.environ.get("VELMORA_PDF_PREPARE_CACHE_ENTRIES", "").strip()
    try:
        value = int(raw, 10) if raw else _DEFAULT_PREPARE_CACHE_ENTRIES
    except ValueError:
        value = _DEFAULT_PREPARE_CACHE_ENTRIES
    return max(1, min(_MAX_PREPARE_CACHE_ENTRIES, value))


def jobs_root():
    return os.environ.get("VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT", "").strip()


def cpu_affinity():
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None


# --- Linux CPU layout session -----------------------------------------------------------------


def linux_physical_core_count():
    if not sys.platform.startswith("linux"):
        return None
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        allowed = list(range(max(1, os.cpu_count() or 1)))
    cores = set()
    for cpu in allowed:
        base = "/sys/devices/system/cpu/cpu%d/topology/" % cpu
        try:
            with open(base + "physical_package_id", encoding="utf-8") as f:
                package = f.read().strip()
            with open(base + "core_id", encoding="utf-8") as f:
                core = f.read().strip()
        except OSError:
            continue
        cores.add((package, core))
    if cores:
        return len(cores)
    return max(1, len(allowed) // 2)


def intra_op_thread_count():
    raw = os.environ.get("VELMORA_PDF_ORT_INTRA_OP_THREADS", "").strip()
    try:
        count = int(raw, 10) if raw else None
    except ValueError:
        count = None
    if count is None:
        count = linux_physical_core_count()
    if not count:
        count = 1
    return max(1, min(64, count))


def configure_linux_cpu_layout_session(model_path):
    if not sys.platform.startswith("linux"):
        return None
    get_layout_model = getattr(_engine, "get_layout_model", None)
    if not callable(get_layout_model):
        return None
    layout_model = get_layout_model(model_path)
    session = getattr(layout_model, "model", None)
    get_providers = getattr(session, "get_providers", None)
    if not callable(get_providers):
        return None
    before = list(get_providers())
    if any(p not in ("AzureExecutionProvider", "CPUExecutionProvider") for p in before):
        return None
    import onnxruntime

    threads = intra_op_thread_count()
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = threads
    options.add_session_config_entry("session.intra_op.allow_spinning", "1")
    model_file = model_path + ".optimized" if os.path.isfile(model_path + ".optimized") else model_path
    layout_model.model = onnxruntime.InferenceSession(model_file, options, providers=["CPUExecutionProvider"])
    return {
        "providersBefore": before,
        "providersAfter": list(layout_model.model.get_providers()),
        "intraOpThreads": threads,
        "physicalCoreCount": linux_physical_core_count(),
    }


# --- persistent layout cache owners -----------------------------------------------------------


def _read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def discover_persistent_cache_owner_keys():
    root = jobs_root()
    if not root:
        return []
    signature = getattr(_engine, "persistent_layout_model_signature", None)
    schema = getattr(_engine, "_PERSISTENT_LAYOUT_CACHE_SCHEMA", None)
    version = getattr(_engine, "ENGINE_VERSION", None)
    if not callable(signature) or schema is None or not version:
        return []
    try:
        expected_model = signature(_model_path)
        job_dirs = sorted(e.name for e in os.scandir(root) if e.is_dir())
    except (OSError, ValueError, TypeError):
        return []
    owners = set()
    for job in job_dirs:
        job_dir = os.path.join(root, job)
        try:
            source = _read_json(os.path.join(job_dir, "pdf_source.json"))
            fingerprint = str(source.get("sourceFingerprint") or "")
            cache_root = os.path.join(job_dir, "pdf-prepare-cache", "v1")
            entries = sorted(e.name for e in os.scandir(cache_root) if e.is_dir())
        except Exception:
            continue
        for entry in entries:
            entry_dir = os.path.join(cache_root, entry)
            try:
                manifest = _read_json(os.path.join(entry_dir, "manifest.json"))
            except Exception:
                continue
            if (
                isinstance(manifest, dict)
                and manifest.get("schemaVersion") == schema
                and manifest.get("engineVersion") == version
                and manifest.get("sourceFingerprint") == fingerprint
                and manifest.get("model") == expected_model
                and manifest.get("layoutFile") == "layout.npz"
                and os.path.isfile(os.path.join(entry_dir, "layout.npz"))
            ):
                owners.add(job)
                break
    return sorted(owners)


def remember_persistent_cache_owner(owner_key, options):
    if not owner_key:
        return
    folder = str(options.get("persistentLayoutCacheDir") or "").strip()
    if not folder:
        return
    if os.path.isfile(os.path.join(folder, "manifest.json")) and os.path.isfile(os.path.join(folder, "layout.npz")):
        _persistent_cache_owner_keys.add(owner_key)


def cached_owner_keys():
    root = jobs_root()
    if root:
        for owner in list(_persistent_cache_owner_keys):
            if not os.path.isdir(os.path.join(root, owner, "pdf-prepare-cache", "v1")):
                _persistent_cache_owner_keys.discard(owner)
    keys = sorted(_persistent_cache_owner_keys)
    for entry in _prepare_cache.values():
        owner = entry["ownerKey"]
        if owner and owner not in keys:
            keys.append(owner)
    return keys


# --- memory cache of prepared runs ------------------------------------------------------------


def _dispose_quietly(run_id):
    try:
        _engine.disposeRun(run_id)
    except Exception:
        pass


def cache_prepared_run(entry):
    key = entry["cacheKey"] or "prepared:" + entry["preparedRunId"]
    old = _prepare_cache.pop(key, None)
    if old is not None:
        _dispose_quietly(old["preparedRunId"])
    _prepare_cache[key] = entry
    capacity = prepare_cache_max_entries()
    while len(_prepare_cache) > capacity:
        _, evicted = _prepare_cache.popitem(last=False)
        _dispose_quietly(evicted["preparedRunId"])


def remove_cached_run(run_id):
    for key, entry in list(_prepare_cache.items()):
        if entry["preparedRunId"] == run_id:
            del _prepare_cache[key]
            return entry
    return None


def clear_prepare_cache():
    first_error = None
    while _prepare_cache:
        _, entry = _prepare_cache.popitem(last=False)
        try:
            _engine.disposeRun(entry["preparedRunId"])
        except Exception as error:
            if first_error is None:
                first_error = error
    if first_error is not None:
        raise first_error


# --- prepare ----------------------------------------------------------------------------------


def _ms(seconds):
    return int(seconds * 1000)


# The phases a prepare reports the time of, in the order of its timings.
_PHASES = ("fontAssets", "prepareDocument", "layout", "unitCollection")


class PhaseTimer:
    """The hooks a prepare runs its phases in (the engine's velmora_hooks.PrepareHooks): the
    time each phase took in all, and a diagnostic for each page's layout."""

    def __init__(self, job_id):
        self.job_id = job_id
        self.totals = {phase: 0.0 for phase in _PHASES}  # ms

    @contextlib.contextmanager
    def phase(self, name, page_index=None, call_options=None):
        started = time.monotonic()
        cpu_started = time.process_time()
        try:
            yield
        finally:
            elapsed = time.monotonic() - started
            if name in self.totals:
                self.totals[name] += elapsed * 1000.0
            if name == "layout":
                emit_diagnostic(
                    "layout_page",
                    jobId=self.job_id,
                    pageIndex=page_index,
                    durationMs=round(elapsed * 1000.0, 3),
                    processCpuMs=round((time.process_time() - cpu_started) * 1000.0, 3),
                    layoutImgsz=call_options.get("layoutImgsz") if isinstance(call_options, dict) else None,
                )


def _takes_hooks(function):
    """Whether the engine's `function` runs its phases in hooks it is given (one that does not is
    timed as a whole)."""
    try:
        return "hooks" in inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False


def timed_prepare_run(source, pages, lang_in, lang_out, options, job_id):
    timer = PhaseTimer(job_id)
    hooks = {"hooks": timer} if _takes_hooks(_engine.prepareRun) else {}
    started = time.monotonic()
    prepared = _engine.prepareRun(source, pages, lang_in, lang_out, options, **hooks)
    total = (time.monotonic() - started) * 1000.0
    totals = timer.totals
    timings = collections.OrderedDict()
    for phase in _PHASES:
        timings[phase] = int(totals[phase])
    timings["total"] = int(total)
    timings["other"] = max(0, int(total - sum(totals.values())))
    timings["cacheReset"] = 0
    return prepared, timings


class Prepared(NamedTuple):
    """A prepare as the worker answers it."""

    run: dict  # the engine's prepared run
    units: list
    timings: dict
    hit: bool  # whether it was held (in memory or in the persistent layout cache)
    tier: str  # "memory", "disk" or "miss"


def engine_options(command, scratch_dir):
    options = dict(command.get("options") or {})
    if scratch_dir:
        options["scratchDir"] = scratch_dir
        options.setdefault("cleanupScratchDir", False)
    model = os.environ.get("VELMORA_DOCLAYOUT_MODEL", "")
    if model:
        options.setdefault("modelPath", model)
    if "thread" in command:
        options.setdefault("thread", int(command.get("thread") or 0) or 1)
    if "layoutImgsz" in command:
        options.setdefault("layoutImgsz", command.get("layoutImgsz"))
    options.setdefault(
        "singlePageDeflate", os.environ.get("VELMORA_PDF_SINGLE_PAGE_DEFLATE", "").lower() in _TRUE_WORDS
    )
    options.setdefault(
        "singlePageDeflateImages",
        os.environ.get("VELMORA_PDF_SINGLE_PAGE_DEFLATE_IMAGES", "").lower() not in _FALSE_WORDS,
    )
    return options


def run_prepare(command):
    started = time.monotonic()
    job_id = str(command.get("id") or "")
    source = command["file"]
    scratch_dir = command.get("tmpDir") or None
    if not scratch_dir and command.get("outputDir"):
        scratch_dir = os.path.join(command["outputDir"], "tmp")
    if scratch_dir:
        os.makedirs(scratch_dir, exist_ok=True)
    options = engine_options(command, scratch_dir)
    pages = command.get("pages")
    lang_in = command.get("langIn") or "en"
    lang_out = command.get("langOut") or "zh"
    emit_diagnostic(
        "prepare_request",
        jobId=job_id,
        pageCount=len(pages) if isinstance(pages, list) else 0,
        langIn=lang_in,
        langOut=lang_out,
        threadCount=options.get("thread"),
        layoutImgsz=options.get("layoutImgsz"),
        cpuAffinity=cpu_affinity(),
        processId=os.getpid(),
    )
    cache_key = str(command.get("cacheKey") or "")
    owner_key = str(command.get("cacheOwnerKey") or "")
    capacity = prepare_cache_max_entries()
    answer(job_id, "stage", ("stage", "preparePdfWindow"), ("status", "started"))

    reset_run = getattr(_engine, "resetRun", None)
    held = memory_cache_hit(cache_key, reset_run)
    if held is not None:
        outcome = Prepared(*held, True, "memory")
    else:
        if not callable(reset_run):
            clear_prepare_cache()
        prepared, timings = timed_prepare_run(source, pages, lang_in, lang_out, options, job_id)
        hit, tier = (True, "disk") if prepared.get("persistentLayoutCacheHit") is True else (False, "miss")
        run_id = prepared["preparedRunId"]
        try:
            units = _engine.collectUnits(run_id)
        except Exception:
            _dispose_quietly(run_id)
            raise
        cache_prepared_run(
            {"cacheKey": cache_key, "ownerKey": owner_key, "preparedRunId": run_id, "prepared": prepared, "units": units}
        )
        remember_persistent_cache_owner(owner_key, options)
        outcome = Prepared(prepared, units, timings, hit, tier)
    answer_prepared(job_id, started, outcome, capacity)


def memory_cache_hit(cache_key, reset_run):
    """(prepared run, units, timings) of the entry held under `cache_key`, reset for a new
    render; None when there is none, the engine cannot reset runs, or the reset failed (the
    entry is then dropped and its run freed)."""
    entry = _prepare_cache.get(cache_key) if cache_key else None
    if entry is None or not callable(reset_run):
        return None
    reset_started = time.monotonic()
    try:
        reset_run(entry["preparedRunId"])
    except Exception:
        _prepare_cache.pop(cache_key, None)
        _dispose_quietly(entry["preparedRunId"])
        return None
    reset_ms = _ms(time.monotonic() - reset_started)
    _prepare_cache.move_to_end(cache_key)
    timings = collections.OrderedDict(
        [
            ("total", reset_ms),
            ("fontAssets", 0),
            ("prepareDocument", 0),
            ("layout", 0),
            ("unitCollection", 0),
            ("other", 0),
            ("cacheReset", reset_ms),
        ]
    )
    return entry["prepared"], entry["units"], timings


def answer_prepared(job_id, started, outcome, capacity):
    """The prepare's result diagnostic, its completed stage and its answer (`outcome`: its
    Prepared)."""
    prepared, units, timings, hit, tier = outcome
    duration = _ms(time.monotonic() - started)
    emit_diagnostic(
        "prepare_result",
        jobId=job_id,
        durationMs=duration,
        timingsMs=timings,
        pageCount=len(prepared.get("pages") or []),
        unitCount=len(units),
    )
    owners = cached_owner_keys()
    details = collections.OrderedDict(
        [
            ("preparedRunId", prepared["preparedRunId"]),
            ("pageCount", len(prepared.get("pages") or [])),
            ("unitCount", len(units)),
            ("sourceChars", sum(int(u.get("sourceChars") or 0) for u in units)),
            ("cacheHit", hit),
            ("cacheTier", tier),
            ("cacheEntryCount", len(_prepare_cache)),
            ("cacheMaxEntries", capacity),
            ("cachedOwnerKeys", owners),
            ("timingsMs", timings),
        ]
    )
    answer(
        job_id,
        "stage",
        ("stage", "preparePdfWindow"),
        ("status", "completed"),
        ("durationMs", duration),
        ("details", details),
    )
    answer(
        job_id,
        "prepared_pdf_window",
        ("preparedRun", prepared),
        ("units", units),
        ("cacheHit", hit),
        ("cacheTier", tier),
        ("cachedOwnerKeys", owners),
        ("timingsMs", timings),
    )


# --- render and dispose -----------------------------------------------------------------------


def run_render(command):
    job_id = str(command.get("id") or "")
    run_id = command["preparedRunId"]
    output_dir = command["outputDir"]
    translations = command.get("translationsByUnitId") or {}
    started = time.monotonic()
    answer(job_id, "stage", ("stage", "renderPdfWindow"), ("status", "started"))
    counts = {"pages": 0, "failed": 0}
    counts_lock = threading.Lock()

    def on_page_result(result):
        with counts_lock:
            counts["pages"] += 1
            if result.get("status") == "failed":
                counts["failed"] += 1
        answer(job_id, "page_result", ("pageResult", result))

    results = _engine.renderPages(
        run_id, translations, output_dir, pages=command.get("pages"), onPageResult=on_page_result
    )
    answer(
        job_id,
        "stage",
        ("stage", "renderPdfWindow"),
        ("status", "completed"),
        ("durationMs", _ms(time.monotonic() - started)),
        ("details", collections.OrderedDict([("pageCount", counts["pages"]), ("failedPageCount", counts["failed"])])),
    )
    answer(job_id, "done", ("resultCount", len(results)))


def run_dispose(command):
    job_id = str(command.get("id") or "")
    run_id = command.get("preparedRunId") or ""
    if run_id:
        remove_cached_run(run_id)
        _engine.disposeRun(run_id)
    answer(job_id, "disposed_pdf_window", ("cachedOwnerKeys", cached_owner_keys()))


# --- start-up and the command loop ------------------------------------------------------------


def command_loop():
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError:
            emit_error(None, "invalid job json", False)
            continue
        if not isinstance(command, dict):
            emit_error(None, "invalid job json", False)
            continue
        job_id = command.get("id")
        job_id = "" if job_id is None else str(job_id)
        cmd = command.get("cmd")
        try:
            if cmd == "ping":
                emit(collections.OrderedDict([("id", job_id), ("event", "pong")]))
            elif cmd == "exit":
                return
            elif cmd == "prepare_pdf_window":
                run_prepare(command)
            elif cmd == "render_pdf_window":
                run_render(command)
            elif cmd == "dispose_pdf_window":
                run_dispose(command)
            else:
                emit_error(job_id, "unknown cmd: %s" % (cmd,), False)
        except BaseException as error:  # every failure of a command is answered; none ends the worker
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            emit_error(job_id, safe_error(error), True)


def main():
    global _protocol, _engine, _model_path
    _protocol = make_protocol_channel()
    started = time.monotonic()
    try:
        emit(collections.OrderedDict([("event", "warming"), ("step", 1), ("totalSteps", 2), ("label", "加载 PDF engine")]))
        from pdf2zh import velmora_engine

        _engine = velmora_engine
        _model_path = os.environ.get("VELMORA_DOCLAYOUT_MODEL", "")
        if not _model_path or not os.path.isfile(_model_path):
            raise RuntimeError(
                "VELMORA_DOCLAYOUT_MODEL is missing or does not point to a file; update the Velmora PDF component pack."
            )
        session_report = configure_linux_cpu_layout_session(_model_path)
        emit(collections.OrderedDict([("event", "warming"), ("step", 2), ("totalSteps", 2), ("label", "预热版面模型")]))
        report = _engine.prewarm({"modelPath": _model_path})
        if session_report is not None:
            report["linuxCpuSession"] = session_report
        _persistent_cache_owner_keys.update(discover_persistent_cache_owner_keys())
    except Exception:
        emit(collections.OrderedDict([("event", "fatal"), ("message", traceback.format_exc(limit=8))]))
        sys.stderr.flush()
        os._exit(3)
    warmup = report.get("timingsMs") if isinstance(report, dict) else None
    warmup_ms = warmup.get("syntheticLayoutPrediction") if isinstance(warmup, dict) else None
    emit(
        collections.OrderedDict(
            [
                ("event", "ready"),
                ("importMs", _ms(time.monotonic() - started)),
                ("yoloWarmupMs", warmup_ms),
                ("yoloWarmupStatus", "completed"),
                ("yoloWarmupDevice", "onnx"),
                ("capabilities", report),
                ("cachedOwnerKeys", cached_owner_keys()),
            ]
        )
    )
    command_loop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
