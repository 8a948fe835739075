"""Pages turned by /Rotate (tools/engine-pack/pdf2zh): their lines are read as the reader sees
them, translated, and set across the page as it is shown, with the page's other text, its look
and its links where they were; a page printed sideways is read as it is stored."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_to_record  # noqa: E402
from pdf2zh import velmora_rotation  # noqa: E402

SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
OUR_FONTS = ("DroidSansFallback", "DejaVuSans", "DejaVuSerif")
PARAGRAPHS = (["The parser reads the definitions and builds a tree of nodes that the",
               "later stages walk in turn, each of them keeping its own name and type."],
              ["Every change written back is checked against the schema before the",
               "file on disk is replaced, so a failed write leaves the old one intact."])
URL = "https://example.org/terms.html"


def turned_page(path, rotation):
    """A landscape page as a reader sees it (two paragraphs and a link), stored turned: its
    lines drawn turned across the unturned page, and /Rotate `rotation`."""
    doc = fitz.open()
    page = doc.new_page(width=842, height=595) if rotation == 180 else doc.new_page(width=595, height=842)
    page.insert_font(fontname="serif", fontfile=SERIF)
    page.set_rotation(rotation)
    unturn = page.derotation_matrix
    page.set_rotation(0)
    seen = [((72, 100 + 60 * n + 14 * i), line, (0, 0, 0)) for n, lines in enumerate(PARAGRAPHS)
            for i, line in enumerate(lines)] + [((72, 300), URL, (0, 0, 1))]
    for point, line, colour in seen:
        page.insert_text(fitz.Point(point) * unturn, line, fontsize=11, fontname="serif", color=colour,
                         rotate=rotation)
    page.set_rotation(rotation)
    page.insert_link({"kind": fitz.LINK_URI, "uri": URL, "from": fitz.Rect(72, 290, 240, 303) * unturn})
    doc.save(path)


def seen_spans(page):
    """(text, rect, direction) of each span as the page is shown, turned by its /Rotate."""
    turn = page.rotation_matrix
    spans = []
    for b in page.get_text("dict")["blocks"]:
        for line in b.get("lines", []):
            direction = fitz.Point(line["dir"]) * turn - fitz.Point(0, 0) * turn
            spans += [(s["text"], fitz.Rect(s["bbox"]) * turn, (round(direction.x, 3), round(direction.y, 3)))
                      for s in line["spans"] if s["text"].strip()]
    return spans


class Rotated(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_a_turned_page_is_translated_across_the_page_as_it_is_shown(self):
        for rotation in (90, 180, 270):
            with self.subTest(rotation=rotation):
                source = os.path.join(self.tmp.name, "turned%d.pdf" % rotation)
                turned_page(source, rotation)
                prepared = engine.prepareRun(source, [1], "en", "zh", {})
                run_id = prepared["preparedRunId"]
                self.addCleanup(engine.disposeRun, run_id)
                units = [unit_to_record(u) for u in engine.ENGINE.runs.get(run_id).units if u.requires_translation]
                self.assertEqual(len(units), 2, [u.get("sourceText") for u in units])
                translations = {u["unitId"]: "解析器读取定义并建立节点树，后续阶段依次遍历每个节点。" for u in units}
                result = engine.renderPages(run_id, translations, os.path.join(self.tmp.name, "out%d" % rotation))[0]
                self.assertEqual((result["status"], result["fallbackUnitCount"]), ("translated", 0), result)
                with fitz.open(source) as src, fitz.open(result["artifactPath"]) as out:
                    page = out[0]
                    self.assertEqual(page.rect, src[0].rect)
                    spans = seen_spans(page)
                    text = " ".join(t for t, _, _ in spans)
                    for word in ("parser", "definitions", "schema", "replaced", "intact"):
                        self.assertNotIn(word, text)
                    ours = [(t, r, d) for t, r, d in spans if "节点" in t]
                    self.assertEqual(len(ours), 2, spans)
                    for _, rect, direction in ours:
                        self.assertEqual(direction, (1.0, 0.0))
                        self.assertLess(abs(rect.x0 - 72), 3, rect)
                    self.assertLess(ours[0][1].y1, ours[1][1].y0)
                    self.assertLess(abs(ours[0][1].y0 - 90), 6, ours[0][1])
                    # The address stays where it was shown, and so does its link.
                    kept = [r for t, r, _ in spans if t == URL]
                    self.assertEqual(len(kept), 1, spans)
                    self.assertLess(abs(kept[0].x0 - 72) + abs(kept[0].y1 - 303), 4, kept)
                    links = page.get_links()
                    self.assertEqual(len(links), 1)
                    area = fitz.Rect(links[0]["from"]) * page.rotation_matrix
                    self.assertLess(abs(area.x0 - 72) + abs(area.y0 - 290) + abs(area.x1 - 240), 2, area)
                    # Shown as the source is: the same size, and the address's ink where it was.
                    shown, was = page.get_pixmap(dpi=36), src[0].get_pixmap(dpi=36)
                    self.assertEqual((shown.width, shown.height), (was.width, was.height))
                    clip = fitz.IRect(fitz.Rect(72, 290, 240, 303) * 0.5)
                    self.assertEqual(shown.color_count(clip=clip), was.color_count(clip=clip))

    def test_text_set_up_an_unturned_page_is_read_turned(self):
        # A layout that sets a landscape table turned on a portrait page: its lines run up the
        # page as it is stored and shown; they are translated, and run up it still.
        source = os.path.join(self.tmp.name, "up.pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        page.insert_font(fontname="serif", fontfile=SERIF)
        for n, lines in enumerate(PARAGRAPHS):
            for i, line in enumerate(lines):
                page.insert_text((100 + 60 * n + 14 * i, 770), line, fontsize=11, fontname="serif", rotate=90)
        doc.save(source)
        doc.close()
        prepared = engine.prepareRun(source, [1], "en", "zh", {})
        run_id = prepared["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        units = [unit_to_record(u) for u in engine.ENGINE.runs.get(run_id).units if u.requires_translation]
        self.assertEqual([u["sourceText"] for u in units], [" ".join(lines) for lines in PARAGRAPHS])
        translations = {u["unitId"]: "解析器读取定义并建立节点树，后续阶段依次遍历每个节点。" for u in units}
        result = engine.renderPages(run_id, translations, os.path.join(self.tmp.name, "up"))[0]
        self.assertEqual((result["status"], result["fallbackUnitCount"]), ("translated", 0), result)
        with fitz.open(source) as src, fitz.open(result["artifactPath"]) as out:
            self.assertEqual(out[0].rect, src[0].rect)
            spans = seen_spans(out[0])
            self.assertFalse([t for t, _, _ in spans if "parser" in t or "schema" in t], spans)
            ours = [(r, d) for t, r, d in spans if "节点" in t]
            self.assertEqual(len(ours), 2, spans)
            for rect, direction in ours:
                self.assertEqual(direction, (0.0, -1.0))
                self.assertLess(abs(rect.y1 - 770), 3, rect)

    def test_pages_read_across_as_they_are_stored_are_left_as_they_are(self):
        # An unturned page, and a page printed sideways: its lines run across the unturned page.
        source = os.path.join(self.tmp.name, "turned.pdf")
        turned_page(source, 90)
        with fitz.open(source) as doc:
            for rotation in (0, 90):
                page = doc.new_page(width=300, height=200)
                page.insert_text((20, 40), "a line set across the stored page", fontsize=11)
                page.set_rotation(rotation)
            before = [doc.xref_object(doc[n].xref) for n in (1, 2)]
            velmora_rotation.upright(doc)
            self.assertEqual([doc.xref_object(doc[n].xref) for n in (1, 2)], before)
            self.assertEqual((doc[0].rotation, doc[2].rotation), (0, 90))

    def test_a_file_opened_again_is_set_upright_alike_and_one_rewritten_is_read_anew(self):
        source = os.path.join(self.tmp.name, "again.pdf")

        def opened():
            with velmora_rotation.upright(fitz.open(source)) as doc:
                return [(p.rotation, p.rect, p.read_contents()) for p in doc]

        turned_page(source, 270)
        first = opened()
        self.assertEqual(first[0][0], 0)
        self.assertEqual(opened(), first)
        with fitz.open() as doc:  # the same path, now a page to leave as it is
            doc.new_page(width=300, height=200).insert_text((20, 40), "a line across", fontsize=11)
            doc.new_page(width=300, height=200).set_rotation(90)
            doc.save(source)
            stored = [(p.rotation, p.rect, p.read_contents()) for p in doc]
        self.assertEqual(opened(), stored)

if __name__ == "__main__":
    unittest.main()
