"""The development engine (tools/engine-pack/pdf2zh/velmora_engine.py) on PDFs made here.

Pages with several text boxes, two columns, an image, a drawing and a rotated page are prepared
and rendered with translations; each translation must be extractable from its unit's box, images
and drawings must survive, and no translated text may leave its box or the page.
"""

import contextlib
import io
import json
import os
import re
import struct
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402

LEFT = "Left column: the pump must be primed before the first start, or the seals will run dry."
RIGHT = "Right column: replace the filter every six months and record the date in the log."
TITLE = "Operating manual for the water pump model WP-200"


def make_source(path):
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_textbox(fitz.Rect(72, 60, 523, 100), TITLE, fontsize=16)
    page.insert_textbox(fitz.Rect(72, 120, 290, 300), LEFT, fontsize=11)
    page.insert_textbox(fitz.Rect(305, 120, 523, 300), RIGHT, fontsize=11)
    page.insert_text((72, 330), "E = m c^2 = x y", fontsize=11)
    page.insert_text((72, 360), "pump --prime --port=/dev/ttyS0", fontsize=10, fontname="cour")
    page.insert_text((290, 800), "12", fontsize=9)
    page.draw_rect(fitz.Rect(72, 400, 290, 460), color=(0, 0, 1), width=2)
    pixmap = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 32, 32), False)
    pixmap.clear_with(180)
    page.insert_image(fitz.Rect(320, 400, 400, 480), pixmap=pixmap)
    rotated = doc.new_page(width=595, height=842)
    rotated.insert_textbox(fitz.Rect(72, 72, 400, 140), "This page is printed sideways in landscape.", fontsize=12)
    rotated.set_rotation(90)
    doc.new_page(width=595, height=842)  # a page without text
    doc.save(path)


def without_id(path):
    """A PDF file's bytes with its trailer's /ID (new at every save) left out."""
    with open(path, "rb") as f:
        data = f.read()
    return re.sub(rb"/ID\s*\[\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*\]",
                  b"/ID", data)


class DevelopmentEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.source = os.path.join(self.dir, "source.pdf")
        make_source(self.source)
        self.model = os.path.join(self.dir, "model.onnx")
        with open(self.model, "wb") as f:
            f.write(b"placeholder model")
        self.scratch = os.path.join(self.dir, "scratch")
        os.makedirs(self.scratch)

    def tearDown(self):
        self.tmp.cleanup()

    def options(self, cache_dir=None):
        return {"modelPath": self.model, "scratchDir": self.scratch, "cleanupScratchDir": True,
                "persistentLayoutCacheDir": cache_dir or os.path.join(self.dir, "cache"),
                "persistentLayoutCacheKey": "key-1", "persistentSourceFingerprint": "sha256:abc"}

    def prepare(self, pages=None, options=None):
        prepared = engine.prepareRun(self.source, pages, "en", "zh", options or self.options())
        return prepared, engine.collectUnits(prepared["preparedRunId"])

    def test_units_carry_reading_order_kinds_and_unique_ids(self):
        prepared, units = self.prepare([1, 2, 3])
        self.assertEqual(prepared["pages"], [1, 2, 3])
        self.assertEqual(prepared["sourcePageCount"], 3)
        self.assertEqual(prepared["unitCount"], len(units))
        self.assertEqual(len({u["unitId"] for u in units}), len(units))
        page1 = [u for u in units if u["pageNumber"] == 1]
        texts = [u["sourceText"] for u in page1]
        self.assertLess(texts.index(TITLE), texts.index(LEFT))
        self.assertLess(texts.index(LEFT), texts.index(RIGHT))  # the left column is read first
        kinds = {u["sourceText"]: (u["kind"], u["requiresTranslation"]) for u in page1}
        self.assertEqual(kinds["12"], ("number", False))
        self.assertEqual(kinds["pump --prime --port=/dev/ttyS0"], ("code", False))
        self.assertEqual(kinds["E = m c^2 = x y"][1], False)
        self.assertEqual(kinds[LEFT], ("text", True))
        self.assertEqual([u["orderOnPage"] for u in page1], list(range(len(page1))))
        self.assertEqual(os.listdir(self.scratch), [])  # nothing is kept in the scratch folder
        for unit in units:
            self.assertEqual(unit["sourceChars"], len(unit["sourceText"]))

    def test_pages_outside_the_document_are_refused(self):
        for pages in ([0], [4], ["1"]):
            with self.assertRaises(ValueError):
                engine.prepareRun(self.source, pages, "en", "zh", self.options())

    def test_rendered_page_holds_each_translation_in_its_box(self):
        prepared, units = self.prepare([1, 2, 3])
        translatable = [u for u in units if u["requiresTranslation"]]
        translations = {u["unitId"]: "译文第%d段：泵在首次启动前必须灌水，否则密封件会干转。" % i for i, u in enumerate(translatable)}
        out = os.path.join(self.dir, "out")
        reported = []
        results = engine.renderPages(prepared["preparedRunId"], translations, out, pages=[1, 2, 3],
                                     onPageResult=reported.append)
        self.assertEqual(results, reported)
        by_page = {r["pageNumber"]: r for r in results}
        self.assertEqual(by_page[3]["status"], "no_text")
        for number in (1, 2):
            result = by_page[number]
            self.assertEqual(result["status"], "translated")
            self.assertEqual(result["sourceUnitCount"], result["translatedUnitCount"] + result["fallbackUnitCount"])
            self.assertEqual(result["fallbackUnitCount"], 0)
            self.assertEqual(os.path.getsize(result["artifactPath"]), result["artifactBytes"])
            self.assertEqual(os.path.dirname(result["artifactPath"]), out)
            doc = fitz.open(result["artifactPath"])
            self.assertEqual(doc.page_count, 1)
            page = doc[0]
            self.assertEqual(page.rotation, 90 if number == 2 else 0)
            for unit in (u for u in translatable if u["pageNumber"] == number):
                box = fitz.Rect(next(u.bbox for u in engine.ENGINE.runs.get(prepared["preparedRunId"]).units
                                     if u.unit_id == unit["unitId"]))
                # A translation may take the free width right of its box before it shrinks.
                found = "".join(page.get_textbox(fitz.Rect(box.x0 - 1, box.y0 - 1, page.mediabox.width, box.y1 + 1)).split())
                self.assertIn("".join(translations[unit["unitId"]].split()), found)
                self.assertNotIn(unit["sourceText"][:12], page.get_text())
            # Every translated line stays inside the page and inside some unit box, widened at most
            # to the page's right edge.
            boxes = [fitz.Rect(u.bbox) for u in engine.ENGINE.runs.get(prepared["preparedRunId"]).units
                     if u.page_number == number]
            for block in page.get_text("dict")["blocks"]:
                if block["type"] != 0:
                    continue
                rect = fitz.Rect(block["bbox"])
                self.assertTrue(fitz.Rect(0, 0, page.mediabox.width, page.mediabox.height).contains(rect))
                self.assertTrue(any((fitz.Rect(b.x0, b.y0, page.mediabox.width, b.y1) + (-1, -1, 1, 1)).contains(rect)
                                    for b in boxes), rect)
            if number == 1:
                self.assertEqual(len(page.get_images()), 1)
                self.assertGreaterEqual(len(page.get_drawings()), 1)
                text = page.get_text()
                for kept in ("12", "pump --prime"):
                    self.assertIn(kept, text)  # units that need no translation keep their text

    def test_missing_empty_and_broken_translations_keep_the_source(self):
        prepared, units = self.prepare([1])
        translatable = [u for u in units if u["requiresTranslation"]]
        title, left, right = (next(u for u in translatable if u["sourceText"] == t) for t in (TITLE, LEFT, RIGHT))
        translations = {title["unitId"]: "", left["unitId"]: "含有 {v3} 的译文"}  # right: none at all
        result = engine.renderPages(prepared["preparedRunId"], translations, os.path.join(self.dir, "o"))[0]
        self.assertEqual(result["fallbackUnitCount"], 3)
        self.assertEqual(result["emptyTranslationCount"], 1)
        self.assertEqual(result["placeholderMismatchCount"], 1)
        self.assertEqual(result["sourceUnitCount"], result["translatedUnitCount"] + result["fallbackUnitCount"])
        self.assertLessEqual(result["emptyTranslationCount"] + result["placeholderMismatchCount"],
                             result["fallbackUnitCount"])
        rendered = fitz.open(result["artifactPath"])
        text = rendered[0].get_text()
        for source in (TITLE, LEFT, RIGHT):
            self.assertIn(source.split()[0], text)

    def test_a_translation_too_long_for_its_box_shrinks_or_falls_back(self):
        prepared, units = self.prepare([1])
        number_box = next(u for u in units if u["sourceText"] == LEFT)
        long_text = "很长的译文" * 60
        result = engine.renderPages(prepared["preparedRunId"], {number_box["unitId"]: long_text},
                                    os.path.join(self.dir, "o"))[0]
        self.assertEqual(result["translatedUnitCount"] + result["fallbackUnitCount"], result["sourceUnitCount"])
        rendered = fitz.open(result["artifactPath"])
        page = rendered[0]
        spans = [s for b in page.get_text("dict")["blocks"] if b["type"] == 0 for l in b["lines"] for s in l["spans"]
                 if "很" in s["text"]]
        self.assertTrue(spans)
        self.assertLess(max(s["size"] for s in spans), 11)

    def test_persistent_layout_cache_and_reset(self):
        cache = os.path.join(self.dir, "cache")
        first, units = self.prepare([1])
        self.assertFalse(first["persistentLayoutCacheHit"])
        with open(os.path.join(cache, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["model"], engine.persistent_layout_model_signature(self.model))
        self.assertIsInstance(manifest["model"], str)
        self.assertEqual(manifest["layoutFile"], "layout.npz")
        self.assertEqual(manifest["schemaVersion"], engine._PERSISTENT_LAYOUT_CACHE_SCHEMA)
        second, again = self.prepare([1])
        self.assertTrue(second["persistentLayoutCacheHit"])
        self.assertEqual(again, units)
        # With what the render needs of them: boxes, sizes, colours, styles.
        self.assertEqual(engine.ENGINE.runs.get(second["preparedRunId"]).units, engine.ENGINE.runs.get(first["preparedRunId"]).units)
        # Another fingerprint or window is a miss.
        options = self.options()
        options["persistentSourceFingerprint"] = "sha256:other"
        self.assertFalse(engine.prepareRun(self.source, [1], "en", "zh", options)["persistentLayoutCacheHit"])
        self.assertFalse(engine.prepareRun(self.source, [1, 2], "en", "zh", self.options())["persistentLayoutCacheHit"])
        engine.resetRun(second["preparedRunId"])
        engine.disposeRun(second["preparedRunId"])
        with self.assertRaises(KeyError):
            engine.resetRun(second["preparedRunId"])

    def test_a_prepare_runs_its_phases_in_the_hooks_it_is_given(self):
        seen = []

        class Recorder:
            def phase(self, name, page_index=None, call_options=None):
                seen.append((name, page_index))
                return contextlib.nullcontext()

        engine.prepareRun(self.source, [1, 3], "en", "zh", self.options(), hooks=Recorder())
        self.assertEqual(seen[:2], [("fontAssets", None), ("prepareDocument", None)])
        # Each page's layout, then the collection of its units.
        self.assertEqual(sorted(seen[2::2]), [("layout", 0), ("layout", 2)])
        self.assertEqual(seen[3::2], [("unitCollection", None)] * 2)

    def test_a_damaged_layout_file_is_laid_out_again(self):
        cache = os.path.join(self.dir, "cache")
        _, units = self.prepare([1])
        with open(os.path.join(cache, "layout.npz"), "rb") as f:
            good = f.read()
        with zipfile.ZipFile(io.BytesIO(good)) as z:
            member = max(z.infolist(), key=lambda m: m.compress_size)
        name_length, extra_length = struct.unpack_from("<HH", good, member.header_offset + 26)
        middle = bytearray(good)  # a byte of the largest array's deflated data
        middle[member.header_offset + 30 + name_length + extra_length + member.compress_size // 2] ^= 0xFF
        for name, damaged in (("empty", b""), ("not a zip", b"PK\x03\x04" + b"x" * 64), ("cut short", good[:len(good) // 2]),
                              ("a byte changed", bytes(middle))):
            with self.subTest(damage=name):
                with open(os.path.join(cache, "layout.npz"), "wb") as f:
                    f.write(damaged)
                prepared, again = self.prepare([1])
                self.assertFalse(prepared["persistentLayoutCacheHit"])
                self.assertEqual(again, units)
                # Stored again whole: the next prepare reuses it.
                self.assertTrue(self.prepare([1])[0]["persistentLayoutCacheHit"])

    def test_each_render_starts_from_the_source(self):
        prepared, units = self.prepare([1])
        left = next(u for u in units if u["sourceText"] == LEFT)
        out = os.path.join(self.dir, "o")
        engine.renderPages(prepared["preparedRunId"], {left["unitId"]: "第一次译文"}, out)
        result = engine.renderPages(prepared["preparedRunId"], {left["unitId"]: "第二次译文"}, out)[0]
        rendered = fitz.open(result["artifactPath"])
        text = "".join(rendered[0].get_text().split())
        self.assertIn("第二次译文", text)
        self.assertNotIn("第一次译文", text)

    def test_a_render_from_the_text_the_prepare_read_equals_one_that_reads_it_again(self):
        # The first render of each page takes the blocks the prepare read (the rotated page's),
        # or reads them where images part them otherwise (the first page's); the second reads
        # every page afresh.
        prepared, units = self.prepare([1, 2])
        translations = {u["unitId"]: "译文 " + u["sourceText"][:20] for u in units if u["requiresTranslation"]}
        files = []
        for name in ("first", "second"):
            results = engine.renderPages(prepared["preparedRunId"], translations, os.path.join(self.dir, name))
            self.assertTrue(all(r["translatedUnitCount"] > 0 for r in results))
            files.append([without_id(r["artifactPath"]) for r in results])
        self.assertEqual(files[0], files[1])

    def test_prewarm_reports_the_current_contract(self):
        report = engine.prewarm({"modelPath": self.model})
        self.assertEqual(report["contractVersion"], 2)
        self.assertGreaterEqual(report["engineRevision"], 1)
        self.assertEqual(sorted(report["capabilities"]), sorted(engine.CAPABILITIES))
        self.assertIsInstance(report["timingsMs"]["syntheticLayoutPrediction"], int)


if __name__ == "__main__":
    unittest.main()
