"""Scanned pages as OCR tools write them: an image of the page with the OCR's text over it,
invisible, in a face that says it is monospaced (tools/engine-pack/pdf2zh)."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402

# (a name that reads as code is no placeholder on a scan: it has no glyph to be set again from)
LINES = ["Scanned pages are among the documents people bring most often,",
         "and their text layer reads fine with any reader we have tried;",
         "set_colour() changes the colours."]
HAN = "扫描页面是人们最常带来的文件之一它们的文字层可以读取"


# Entries of a contents page as OCR reads them: title, leader and number one line, across a
# column centred on the page.
CONTENTS = ["2.6 Spacing and optional arguments ..............0.-. 6",
            "2.7 Testing special values ....................00-004 7",
            "2.8 Access to the argument specification ...........-. 9"]


def scan(path, with_layer=True, lines=LINES, x=72, size=12):
    """A page of `lines` drawn, rasterised to an image on paper of a grey-white, and
    (with_layer) the same text over it in render mode 3."""
    drawn = fitz.open()
    page = drawn.new_page(width=595, height=842)
    page.draw_rect(page.rect, color=None, fill=(0.96, 0.95, 0.93))
    for i, line in enumerate(lines):
        page.insert_text((x, 100 + 16 * i), line, fontsize=size, fontname="cour")
    image = page.get_pixmap(dpi=100)
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_image(page.rect, pixmap=image)
    if with_layer:
        for i, line in enumerate(lines):
            page.insert_text((x, 100 + 16 * i), line, fontsize=size, fontname="cour", render_mode=3)
    doc.save(path)


class Scans(unittest.TestCase):
    def test_a_scan_is_translated_visibly_on_a_patch_of_its_paper(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "scan.pdf")
            scan(path)
            prepared = engine.prepareRun(path, [1], "en", "zh", {})
            run_id = prepared["preparedRunId"]
            self.addCleanup(engine.disposeRun, run_id)
            units = engine.collectUnits(run_id)
            self.assertEqual([(u["sourceText"], u["kind"], u["requiresTranslation"]) for u in units],
                             [(" ".join(LINES), "text", True)])
            result = engine.renderPages(run_id, {units[0]["unitId"]: HAN}, os.path.join(tmp, "out"))[0]
            self.assertEqual((result["status"], result["fallbackUnitCount"]), ("translated", 0), result)
            with fitz.open(result["artifactPath"]) as out:
                spans = out[0].get_texttrace()
                drawn = [chr(c[0]) for s in spans if s["type"] != 3 and s.get("opacity", 1) > 0 for c in s["chars"]
                         if chr(c[0]).strip()]
                # The translation shows; nothing of the invisible layer is drawn visibly, and
                # nothing of the translation invisibly.
                self.assertEqual("".join(drawn), HAN)
                self.assertFalse(any(chr(c[0]) in HAN for s in spans if s["type"] == 3 for c in s["chars"]))
                # Over the scan's ink of the unit: a patch of its paper, in place of its text.
                box = fitz.Rect(engine.ENGINE.runs.get(run_id).units[0].bbox)
                patch = [d for d in out[0].get_drawings() if d.get("fill") and d["rect"].contains(box)]
                self.assertTrue(patch)
                self.assertTrue(all(abs(a - b) < 0.03 for a, b in zip(patch[-1]["fill"], (0.96, 0.95, 0.93))),
                                patch[-1]["fill"])
                self.assertNotIn("Scanned", out[0].get_text())  # (the layer's own glyphs are taken out)

    def test_a_contents_entry_of_a_scan_keeps_to_its_left_edge(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "contents.pdf")
            scan(path, lines=CONTENTS, x=140, size=10)
            prepared = engine.prepareRun(path, [1], "en", "zh", {})
            run_id = prepared["preparedRunId"]
            self.addCleanup(engine.disposeRun, run_id)
            units = engine.collectUnits(run_id)
            self.assertEqual([u["sourceText"] for u in units], CONTENTS)
            # (each title shorter in Chinese, its leader and number as they were)
            answers = {u["unitId"]: u["sourceText"][:4] + HAN[:6] + u["sourceText"][u["sourceText"].index(" ."):]
                       for u in units}
            result = engine.renderPages(run_id, answers, os.path.join(tmp, "out"))[0]
            self.assertEqual(result["fallbackUnitCount"], 0, result)
            with fitz.open(result["artifactPath"]) as out:
                drawn = [s for s in out[0].get_texttrace() if s["type"] != 3]
        rows = {round(s["bbox"][3]) for s in drawn if any(chr(c[0]) in HAN for c in s["chars"])}
        self.assertEqual(len(rows), len(CONTENTS))
        right = 140 + 6.0 * len(CONTENTS[0])  # (a Courier character is 0.6 em wide)
        for row in rows:  # each entry from the column's left edge to its right, as the source's
            on_row = [s["bbox"] for s in drawn if round(s["bbox"][3]) == row]
            self.assertAlmostEqual(min(b[0] for b in on_row), 140, delta=1.5)
            self.assertAlmostEqual(max(b[2] for b in on_row), right, delta=6.0)

    def test_an_image_alone_still_says_it_has_no_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "image.pdf")
            scan(path, with_layer=False)
            prepared = engine.prepareRun(path, [1], "en", "zh", {})
            self.addCleanup(engine.disposeRun, prepared["preparedRunId"])
            result = engine.renderPages(prepared["preparedRunId"], {}, os.path.join(tmp, "out"))[0]
        self.assertEqual((result["status"], result.get("noTextReason")), ("no_text", "no-text"))


if __name__ == "__main__":
    unittest.main()
