"""The carried worker script against a scenario engine module.

Each test writes its own `pdf2zh/velmora_engine.py` into a temporary folder, runs the real script
as the application does (its own process, JSON lines on stdin and on the protocol channel) and
reads every line it answers. Cache rules are also checked on the script imported as a module.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "managed_pdf2zh",
                      "velmora_pdf2zh_worker.py")

CAPS = ('{"contractVersion": 2, "engineRevision": 1, "capabilities": ["authoritative-render-slots", '
        '"durable-layout-cache", "partial-page-accounting", "reusable-prepared-run"]}')

# A scenario engine: prepared runs are counters; the render reports the pages it is told to in
# SCENARIO_RESULTS (statuses), failing after SCENARIO_FAIL_AFTER results when set.
ENGINE = textwrap.dedent('''
    import os, json
    calls = []
    _n = [0]
    def prewarm(options):
        report = json.loads(%r)
        if os.environ.get("SCENARIO_TIMINGS"):
            report["timingsMs"] = {"syntheticLayoutPrediction": 42}
        return report
    def prepareRun(source, pages, lang_in, lang_out, options):
        calls.append(("prepare", source))
        if os.environ.get("SCENARIO_PREPARE_FAILS"):
            raise RuntimeError("x" * 5000)
        _n[0] += 1
        return {"preparedRunId": "run-%%d" %% _n[0], "sourcePageCount": 3, "pages": pages or [1, 2, 3],
                "unitCount": 1, "sourceChars": 4, "persistentLayoutCacheHit": bool(os.environ.get("SCENARIO_DISK")),
                "optionsSeen": options, "langs": [lang_in, lang_out]}
    def collectUnits(run_id):
        return [{"unitId": "p1-u0", "pageNumber": 1, "orderOnPage": 0, "sourceText": "Text",
                 "sourceChars": 4, "kind": "text", "requiresTranslation": True}]
    def disposeRun(run_id):
        calls.append(("dispose", run_id))
        if os.environ.get("SCENARIO_DISPOSE_FAILS"):
            raise OSError("cannot free " + run_id)
    def renderPages(run_id, translations, output_dir, pages=None, onPageResult=None):
        results = []
        fail_after = os.environ.get("SCENARIO_FAIL_AFTER")
        for i, status in enumerate(os.environ.get("SCENARIO_RESULTS", "translated").split(",")):
            if fail_after is not None and i == int(fail_after):
                raise ValueError("render broke")
            result = {"pageNumber": i + 1, "status": status}
            results.append(result)
            onPageResult(result)
        return results
''') % CAPS

RESET = textwrap.dedent('''
    def resetRun(run_id):
        calls.append(("reset", run_id))
        if os.environ.get("SCENARIO_RESET_FAILS"):
            raise RuntimeError("cannot reset")
''')


# An engine that runs its phases in the hooks it is given: one document, two pages' layouts.
HOOKED = ENGINE + textwrap.dedent('''
    import time
    _prepare = prepareRun
    def prepareRun(source, pages, lang_in, lang_out, options, hooks=None):
        with hooks.phase("prepareDocument"):
            time.sleep(0.02)
        for page in (0, 1):
            with hooks.phase("layout", page, {"layoutImgsz": 800}):
                time.sleep(0.03)
        return _prepare(source, pages, lang_in, lang_out, options)
''')


class WorkerRun:
    def __init__(self, engine_text, env=None, model=True):
        self.dir = tempfile.TemporaryDirectory()
        package = os.path.join(self.dir.name, "pdf2zh")
        os.makedirs(package)
        with open(os.path.join(package, "velmora_engine.py"), "w", encoding="utf-8") as f:
            f.write(engine_text)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMORA_", "SCENARIO_"))}
        self.env["PYTHONPATH"] = self.dir.name
        self.env["PYTHONUTF8"] = "1"
        if model:
            model_path = os.path.join(self.dir.name, "model.onnx")
            open(model_path, "wb").close()
            self.env["VELMORA_DOCLAYOUT_MODEL"] = model_path
        self.env.update(env or {})

    def run(self, lines):
        text = "".join(line + "\n" for line in lines)
        done = subprocess.run([sys.executable, SCRIPT], input=text.encode("utf-8"), capture_output=True,
                              env=self.env, cwd=self.dir.name, timeout=60)
        events = [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]
        return done.returncode, events, done.stderr.decode("utf-8", "replace")

    def close(self):
        self.dir.cleanup()


def prepare(job, key="k1", owner="job-a", **extra):
    command = {"id": job, "cmd": "prepare_pdf_window", "file": "/x/source.pdf", "pages": [1], "cacheKey": key,
               "cacheOwnerKey": owner, "thread": 1, "options": {"cleanupScratchDir": True}}
    command.update(extra)
    return json.dumps(command)


class StartUp(unittest.TestCase):
    def test_missing_model_is_fatal(self):
        w = WorkerRun(ENGINE, model=False)
        code, events, _ = w.run([])
        w.close()
        self.assertEqual(code, 3)
        self.assertEqual([e["event"] for e in events], ["warming", "fatal"])
        self.assertEqual(events[0]["label"], "加载 PDF engine")
        self.assertIn("VELMORA_DOCLAYOUT_MODEL is missing or does not point to a file; update the Velmora PDF "
                      "component pack.", events[1]["message"])

    def test_engine_that_cannot_be_imported_is_fatal(self):
        w = WorkerRun("raise ImportError('no engine here')\n")
        code, events, _ = w.run([])
        w.close()
        self.assertEqual(code, 3)
        self.assertEqual([e["event"] for e in events], ["warming", "fatal"])
        self.assertIn("Traceback", events[1]["message"])
        self.assertIn("no engine here", events[1]["message"])

    def test_ready_carries_the_report_and_warmup_time(self):
        for timings, expected in (("1", 42), ("", None)):
            w = WorkerRun(ENGINE, {"SCENARIO_TIMINGS": timings})
            code, events, _ = w.run([])
            w.close()
            self.assertEqual(code, 0)
            self.assertEqual([e["event"] for e in events], ["warming", "warming", "ready"])
            self.assertEqual(events[1]["label"], "预热版面模型")
            ready = events[2]
            self.assertEqual(list(ready), ["event", "importMs", "yoloWarmupMs", "yoloWarmupStatus",
                                           "yoloWarmupDevice", "capabilities", "cachedOwnerKeys"])
            self.assertEqual(ready["yoloWarmupMs"], expected)
            self.assertEqual(ready["capabilities"]["contractVersion"], 2)
            self.assertNotIn("linuxCpuSession", ready["capabilities"])  # no get_layout_model offered


class CommandLoop(unittest.TestCase):
    def setUp(self):
        self.worker = WorkerRun(ENGINE + RESET)

    def tearDown(self):
        self.worker.close()

    def answers(self, lines, **env):
        self.worker.env.update(env)
        code, events, stderr = self.worker.run(lines)
        self.assertEqual(code, 0, stderr)
        return events[3:]

    def test_framing_errors_and_simple_commands(self):
        events = self.answers(["not json", "   ", '{"id": "w1", "cmd": "bogus"}', '{"cmd": null}',
                               '{"id": "w2", "cmd": "ping"}', '{"id": "w3", "cmd": "exit"}', '{"id": "w4", "cmd": "ping"}'])
        self.assertEqual(events, [
            {"event": "error", "message": "invalid job json"},
            {"id": "w1", "event": "error", "message": "unknown cmd: bogus"},
            {"id": "", "event": "error", "message": "unknown cmd: None"},
            {"id": "w2", "event": "pong"},
        ])

    def test_engine_failure_is_an_error_of_800_characters(self):
        events = self.answers([prepare("w1")], SCENARIO_PREPARE_FAILS="1")
        self.assertEqual([e["event"] for e in events], ["stage", "error"])
        self.assertEqual(len(events[1]["message"]), 800)
        self.assertTrue(events[1]["message"].startswith("RuntimeError: xxx"))
        self.assertEqual(events[1]["cachedOwnerKeys"], [])
        # A missing file fails before any stage.
        events = self.answers(['{"id": "w2", "cmd": "prepare_pdf_window"}'])
        self.assertEqual([e["event"] for e in events], ["error"])
        self.assertEqual(events[0]["message"], "KeyError: 'file'")

    def test_same_key_twice_is_a_memory_hit(self):
        events = self.answers([prepare("w1"), prepare("w2")])
        answers = [e for e in events if e["event"] == "prepared_pdf_window"]
        self.assertEqual([a["cacheTier"] for a in answers], ["miss", "memory"])
        self.assertEqual(answers[0]["preparedRun"]["preparedRunId"], answers[1]["preparedRun"]["preparedRunId"])
        self.assertEqual(answers[0]["units"], answers[1]["units"])
        fresh, hit = answers[0]["timingsMs"], answers[1]["timingsMs"]
        self.assertEqual(list(fresh), ["fontAssets", "prepareDocument", "layout", "unitCollection", "total", "other",
                                       "cacheReset"])
        self.assertEqual(list(hit), ["total", "fontAssets", "prepareDocument", "layout", "unitCollection", "other",
                                     "cacheReset"])
        self.assertEqual(hit["total"], hit["cacheReset"])
        self.assertTrue(answers[1]["cacheHit"])
        self.assertEqual(answers[1]["cachedOwnerKeys"], ["job-a"])
        options = answers[0]["preparedRun"]["optionsSeen"]
        self.assertEqual(options["thread"], 1)
        self.assertTrue(options["cleanupScratchDir"])
        self.assertFalse(options["singlePageDeflate"])
        self.assertTrue(options["singlePageDeflateImages"])
        stage = [e for e in events if e["event"] == "stage"][1]
        self.assertEqual(stage["details"]["cacheEntryCount"], 1)
        self.assertEqual(stage["details"]["cacheMaxEntries"], 6)

    def test_the_phases_an_engine_runs_in_its_hooks_are_timed(self):
        w = WorkerRun(HOOKED, {"VELMORA_PDF_DIAGNOSTICS": "1"})
        self.addCleanup(w.close)
        code, events, stderr = w.run([prepare("w1")])
        self.assertEqual(code, 0, stderr)
        [timings] = [e["timingsMs"] for e in events if e["event"] == "prepared_pdf_window"]
        # (Lower bounds alone: a loaded machine only makes each phase longer.)
        self.assertGreaterEqual(timings["prepareDocument"], 20)
        self.assertGreaterEqual(timings["layout"], 60)
        self.assertEqual((timings["fontAssets"], timings["unitCollection"]), (0, 0))
        self.assertGreaterEqual(timings["total"], timings["prepareDocument"] + timings["layout"])
        marker = "[velmora-pdf-diagnostic] "
        pages = [json.loads(line[len(marker):]) for line in stderr.splitlines() if line.startswith(marker)]
        pages = [p for p in pages if p["event"] == "layout_page"]
        self.assertEqual([(p["jobId"], p["pageIndex"], p["layoutImgsz"]) for p in pages],
                         [("w1", 0, 800), ("w1", 1, 800)])
        self.assertTrue(all(p["durationMs"] >= 30 for p in pages), pages)

    def test_a_dispose_between_makes_the_next_prepare_fresh(self):
        events = self.answers([prepare("w1"), '{"id": "w2", "cmd": "dispose_pdf_window", "preparedRunId": "run-1"}',
                               prepare("w3"), '{"id": "w4", "cmd": "dispose_pdf_window"}'], SCENARIO_DISK="1")
        answers = [e for e in events if e["event"] in ("prepared_pdf_window", "disposed_pdf_window")]
        self.assertEqual([a.get("cacheTier") for a in answers], ["disk", None, "disk", None])
        self.assertEqual(answers[2]["preparedRun"]["preparedRunId"], "run-2")
        self.assertEqual(answers[3], {"id": "w4", "event": "disposed_pdf_window", "cachedOwnerKeys": ["job-a"]})

    def test_a_failed_reset_prepares_afresh(self):
        events = self.answers([prepare("w1"), prepare("w2")], SCENARIO_RESET_FAILS="1")
        answers = [e for e in events if e["event"] == "prepared_pdf_window"]
        self.assertEqual([a["cacheTier"] for a in answers], ["miss", "miss"])
        self.assertEqual(answers[1]["preparedRun"]["preparedRunId"], "run-2")

    def test_render_reports_each_page_and_counts_failures(self):
        events = self.answers(['{"id": "w1", "cmd": "render_pdf_window", "preparedRunId": "r", "outputDir": "/o", "pages": [1]}'],
                              SCENARIO_RESULTS="translated,failed,no_text")
        self.assertEqual([e["event"] for e in events], ["stage", "page_result", "page_result", "page_result", "stage", "done"])
        self.assertEqual(events[4]["details"], {"pageCount": 3, "failedPageCount": 1})
        self.assertEqual(events[5], {"id": "w1", "event": "done", "resultCount": 3})

    def test_render_failing_after_two_pages_has_no_done(self):
        events = self.answers(['{"id": "w1", "cmd": "render_pdf_window", "preparedRunId": "r", "outputDir": "/o"}',
                               '{"id": "w2", "cmd": "render_pdf_window", "outputDir": "/o"}'],
                              SCENARIO_RESULTS="translated,translated,translated", SCENARIO_FAIL_AFTER="2")
        self.assertEqual([e["event"] for e in events], ["stage", "page_result", "page_result", "error", "error"])
        self.assertEqual(events[3]["message"], "ValueError: render broke")
        self.assertEqual(events[4]["message"], "KeyError: 'preparedRunId'")

    def test_a_failed_dispose_answers_error(self):
        events = self.answers([prepare("w1"), '{"id": "w2", "cmd": "dispose_pdf_window", "preparedRunId": "run-1"}',
                               prepare("w3")], SCENARIO_DISPOSE_FAILS="1")
        self.assertEqual(events[3]["event"], "error")
        self.assertEqual(events[3]["message"], "OSError: cannot free run-1")
        # The run is out of the memory cache all the same.
        self.assertEqual(events[-1]["cacheTier"], "miss")

    def test_engine_without_reset_holds_one_run(self):
        self.worker.close()
        self.worker = WorkerRun(ENGINE)
        events = self.answers([prepare("w1", key="a"), prepare("w2", key="b"), prepare("w3", key="a")])
        answers = [e for e in events if e["event"] == "prepared_pdf_window"]
        self.assertEqual([a["cacheTier"] for a in answers], ["miss", "miss", "miss"])
        stages = [e for e in events if e["event"] == "stage" and e["status"] == "completed"]
        self.assertEqual([s["details"]["cacheEntryCount"] for s in stages], [1, 1, 1])


def load_script():
    spec = importlib.util.spec_from_file_location("velmora_pdf2zh_worker_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class FakeEngine:
    def __init__(self):
        self.freed = []

    def disposeRun(self, run_id):
        self.freed.append(run_id)


class Caches(unittest.TestCase):
    def setUp(self):
        self.worker = load_script()
        self.worker._engine = FakeEngine()
        self.saved = dict(os.environ)

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.saved)

    def entry(self, key, run, owner=""):
        return {"cacheKey": key, "ownerKey": owner, "preparedRunId": run, "prepared": {}, "units": []}

    def test_capacity(self):
        for value, capacity in (("0", 1), ("100", 32), ("abc", 6), (" 3 ", 3), ("", 6)):
            os.environ["VELMORA_PDF_PREPARE_CACHE_ENTRIES"] = value
            self.assertEqual(self.worker.prepare_cache_max_entries(), capacity, value)

    def test_seventh_key_evicts_the_least_recently_used(self):
        os.environ.pop("VELMORA_PDF_PREPARE_CACHE_ENTRIES", None)
        for n in range(6):
            self.worker.cache_prepared_run(self.entry("k%d" % n, "r%d" % n))
        self.worker._prepare_cache.move_to_end("k0")  # a hit in between
        self.worker.cache_prepared_run(self.entry("k6", "r6"))
        self.assertEqual(self.worker._engine.freed, ["r1"])
        self.worker.cache_prepared_run(self.entry("", "r7"))
        self.assertIn("prepared:r7", self.worker._prepare_cache)

    def test_owner_order(self):
        os.environ.pop("VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT", None)
        self.worker._persistent_cache_owner_keys.update({"b", "a"})
        self.worker.cache_prepared_run(self.entry("k1", "r1", "c"))
        self.worker.cache_prepared_run(self.entry("k2", "r2", "a"))
        self.assertEqual(self.worker.cached_owner_keys(), ["a", "b", "c"])

    def test_deflate_switches(self):
        os.environ["VELMORA_PDF_SINGLE_PAGE_DEFLATE"] = " 1"
        os.environ["VELMORA_PDF_SINGLE_PAGE_DEFLATE_IMAGES"] = "OFF"
        options = self.worker.engine_options({}, None)
        self.assertFalse(options["singlePageDeflate"])
        self.assertFalse(options["singlePageDeflateImages"])
        os.environ.pop("VELMORA_PDF_SINGLE_PAGE_DEFLATE_IMAGES")
        self.assertTrue(self.worker.engine_options({}, None)["singlePageDeflateImages"])

    def test_diagnostics_switch(self):
        for value, on in ((" Yes ", True), ("2", False)):
            os.environ["VELMORA_PDF_DIAGNOSTICS"] = value
            self.assertEqual(self.worker.diagnostics_enabled(), on)

    def test_owners_discovered_from_disk_and_pruned(self):
        with tempfile.TemporaryDirectory() as root:
            os.environ["VELMORA_PDF_PREPARE_CACHE_JOBS_ROOT"] = root

            class Engine(FakeEngine):
                ENGINE_VERSION = "e1"
                _PERSISTENT_LAYOUT_CACHE_SCHEMA = 1

                @staticmethod
                def persistent_layout_model_signature(path):
                    return "model-sig"

            self.worker._engine = Engine()
            for job, model in (("job-ok", "model-sig"), ("job-other-model", "other")):
                entry = os.path.join(root, job, "pdf-prepare-cache", "v1", "e")
                os.makedirs(entry)
                with open(os.path.join(root, job, "pdf_source.json"), "w") as f:
                    json.dump({"sourceFingerprint": "sha256:f"}, f)
                with open(os.path.join(entry, "manifest.json"), "w") as f:
                    json.dump({"schemaVersion": 1, "engineVersion": "e1", "sourceFingerprint": "sha256:f",
                               "model": model, "layoutFile": "layout.npz"}, f)
                open(os.path.join(entry, "layout.npz"), "wb").close()
            self.assertEqual(self.worker.discover_persistent_cache_owner_keys(), ["job-ok"])
            self.worker._persistent_cache_owner_keys.update(["job-ok"])
            import shutil
            shutil.rmtree(os.path.join(root, "job-ok", "pdf-prepare-cache"))
            self.assertEqual(self.worker.cached_owner_keys(), [])


if __name__ == "__main__":
    unittest.main()
