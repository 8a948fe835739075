"""Translated pages as a reader gets them from the development engine (tools/engine-pack).

Prepared and rendered through the engine module as the worker drives it, on pages made here
for each rule and on real pdfTeX manuals from Debian's documentation packages, with echoed
translations (the source text itself) and with Chinese of about half the source length. Every
page is checked for:
- words kept: the words of each unit that is not replaced stay, same text and place; with
  echoed translations every source word of the page is in its text;
- fonts embedded, and real glyphs with no font installed (an empty fontconfig);
- translated lines inside their unit's box (widened to the right, or to the left for a running
  header set flush right, lengthened into the free room below it), clear of kept text and of
  each other,
  none starting with a closing mark or ending with an opening one, Latin words whole;
- set sizes: the median at least 0.85 of the source's where the translation fits, headings
  above body text.
With VELMORA_ARTIFACTS_DIR set, source and translated pages are written there side by side.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_from_record  # noqa: E402

MANUALS = {
    "libtasn1": ("/usr/share/doc/libtasn1-doc/libtasn1.pdf", [1, 3, 7, 12, 25]),
    "shared-mime-info": ("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", [1, 2, 3, 6]),
}
OUR_FONTS = ("DroidSansFallback", "DejaVuSans", "DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSerif",
             "DejaVuSerif-Bold", "DejaVuSerif-Italic", "DejaVuSansMono", "DejaVuSansMono-Bold")
CLOSING = set("。，、；：？！）」』】》〉〕,.;:!?)]}")
OPENING = set("（「『【《〈〔([{")
# The pages made here are set in faces the engine does not carry, so its own lines stand apart.
SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Oblique.ttf"
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型程序可以从中读取值再写回"


def chinese(text, seed=0):
    """Chinese of about half the length of `text`, with marks every few characters and the
    source's numbers and identifiers kept in brackets, so breaks meet every rule. A page
    number ("i", "12") is left as it is, as a translator would."""
    if len(text.strip()) <= 3:
        return text
    out, i = [], seed
    for word in text.split():
        if not any(ch.isalnum() for ch in word):
            continue  # dot leaders, bullets
        if re.search(r"[\d_]|\w\.\w", word):
            out.append("（%s）" % word.strip(",.;:()"))
            continue
        for _ in range(max(1, len(word) // 2)):
            out.append(HAN[i % len(HAN)])
            i += 1
            if i % 7 == 0:
                out.append("，" if i % 3 else "。")
    return "".join(out).rstrip("，") + "。"


def our_lines(page):
    """(text, rect, size) of each line set in the engine's fonts: the rect and size of its spans
    in them, the text of all its spans (a formula or name set again in its source font stands
    on the line too)."""
    lines = []
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", []):
            spans = [s for s in line["spans"] if s["font"].split("+")[-1] in OUR_FONTS]
            if spans:
                rect = fitz.Rect(spans[0]["bbox"])
                for span in spans[1:]:
                    rect |= span["bbox"]
                lines.append(("".join(s["text"] for s in line["spans"]).strip(), rect,
                              statistics.median(s["size"] for s in spans)))
    return [l for l in lines if l[0]]


def words(page, clip=None):
    return [(w[4], fitz.Rect(w[:4])) for w in page.get_text("words", clip=clip)]


def literal(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def line_units(source, pages):
    units = []
    with fitz.open(source) as doc:
        for number in pages:
            lines = [l for b in doc[number - 1].get_text("dict")["blocks"] for l in b.get("lines", [])]
            for order, line in enumerate(lines):
                text = "".join(s["text"] for s in line["spans"]).strip()
                number_only = not any(ch.isalpha() for ch in text)
                units.append({"unitId": "p%d-u%d" % (number, order), "pageNumber": number, "orderOnPage": order,
                              "sourceText": text, "sourceChars": len(text), "kind": "number" if number_only else "text",
                              "requiresTranslation": not number_only, "bbox": list(line["bbox"]),
                              "fontSize": line["spans"][0]["size"], "color": 0})
    return units


def joined(text):
    """`text` without white space, and without the marks of inline styles, which are never set."""
    return "".join(re.sub(r"</?(?:code|b|i)>", "", text).split())


class Fidelity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.empty_fonts = os.path.join(cls.tmp.name, "empty-fonts.conf")
        with open(cls.empty_fonts, "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig></fontconfig>\n')
        cls.artifacts = os.environ.get("VELMORA_ARTIFACTS_DIR", "")
        if cls.artifacts:
            os.makedirs(cls.artifacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def folder(self, name):
        path = os.path.join(self.tmp.name, name)
        os.makedirs(path, exist_ok=True)
        return path

    def run_engine(self, source, pages, translate, name, by_line=False):
        """Prepare and render as the worker does; (results by page, units by page). With
        `by_line`, the prepared units are replaced by one unit per text line (a page number
        apart from its running header), numbers kept as they are."""
        work = self.folder(name)
        model = os.path.join(work, "model.onnx")
        with open(model, "wb") as f:
            f.write(b"placeholder")
        options = {"modelPath": model, "scratchDir": self.folder(name + "/scratch"), "cleanupScratchDir": True,
                   "persistentLayoutCacheDir": os.path.join(work, "cache"), "persistentLayoutCacheKey": "k",
                   "persistentSourceFingerprint": "sha256:" + name}
        prepared = engine.prepareRun(source, pages, "en", "zh", options)
        run_id = prepared["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        if by_line:
            engine.ENGINE.runs.get(run_id).units = list(map(unit_from_record, line_units(source, pages)))
        wire = engine.collectUnits(run_id)
        boxes = {u.unit_id: u.bbox for u in engine.ENGINE.runs.get(run_id).units}
        held = {u.unit_id: u.objects for u in engine.ENGINE.runs.get(run_id).units}
        translations = {u["unitId"]: translate(u) for u in wire if u["requiresTranslation"]}
        results = engine.renderPages(run_id, translations, os.path.join(work, "out"), pages=pages)
        units = {}
        for unit in wire:
            translation = translations.get(unit["unitId"])
            if translation is not None:  # its placeholders as the glyphs they stand for
                translation = re.sub(r"\{v(\d+)\}", lambda m: held[unit["unitId"]][int(m.group(1))][5], translation)
            unit = dict(unit, bbox=fitz.Rect(boxes[unit["unitId"]]), translation=translation)
            units.setdefault(unit["pageNumber"], []).append(unit)
        return {r["pageNumber"]: r for r in results}, units

    # --- the checks every page gets ----------------------------------------------------------

    def check_page(self, source_page, result, units, echo=False, expect_fit=True):
        self.assertNotEqual(result["status"], "failed", result.get("error"))
        self.assertEqual(result["sourceUnitCount"], result["translatedUnitCount"] + result["fallbackUnitCount"])
        if expect_fit:
            self.assertEqual(result["fallbackUnitCount"], 0)
        doc = fitz.open(result["artifactPath"])
        self.addCleanup(doc.close)
        page = doc[0]
        out_words = words(page)
        text = joined(page.get_text())
        replaced = [u for u in units if u["translation"]]
        kept = [u for u in units if not u["translation"]]

        # Words kept: every word of a unit that stays, same text and place (but the first dots
        # of a TOC leader, which give way to a longer title, its page number staying).
        by_text = {}
        for w, r in out_words:
            by_text.setdefault(w, []).append(r)
        for unit in kept:
            for w, r in words(source_page, clip=unit["bbox"]):
                if not w.strip(".\u00b7\u2026"):
                    continue
                self.assertTrue(any(abs(o.x0 - r.x0) < 0.5 and abs(o.y1 - r.y1) < 0.5 for o in by_text.get(w, [])),
                                "%r of %r moved or lost" % (w, unit["sourceText"][:40]))
        if echo:
            # A word can straddle two units (a TOC title and the first dot of its leader): then
            # each unit's part of it, and all of the word between them, must be there.
            parts = [(w, r) for u in units for w, r in words(source_page, clip=u["bbox"])]

            def plain(w):
                # (TeX's "c" with an enclosing circle for the copyright sign: the circle is not set)
                return "".join(ch for ch in w.rstrip("-") if unicodedata.category(ch) not in ("Mn", "Me"))

            for w, rect in words(source_page):
                if plain(w) in text:
                    continue
                pieces = sorted((p for p in parts if len(p[0]) < len(w) and
                                 rect.contains(fitz.Point((p[1].x0 + p[1].x1) / 2, (p[1].y0 + p[1].y1) / 2))),
                                key=lambda p: p[1].x0)
                self.assertEqual("".join(p for p, _ in pieces), w, "source word lost: %r" % w)
                for piece, _ in pieces:
                    self.assertIn(plain(piece), text, "source word lost: %r of %r" % (piece, w))
            # Latin letters at the font's own widths, not one em each.
            for line, rect, size in our_lines(page):
                if len(line) > 20 and line.isascii():
                    self.assertLess(rect.width / (len(line) * size), 0.7, line)
        # Each translation is there, in reading order within its unit.
        if expect_fit:
            for unit in replaced:
                self.assertIn(joined(unit["translation"]), text)
        # Fonts: ours are embedded as subsets, and nothing the source embedded is lost.
        source_fonts = {f[3].split("+")[-1]: f[1] for f in source_page.get_fonts()}
        source_names = {f[3] for f in source_page.get_fonts()}
        for xref, ext, _, name, _, _ in page.get_fonts():
            base = name.split("+")[-1]
            if base in OUR_FONTS and name not in source_names:
                self.assertEqual(name[6], "+", name)
            self.assertTrue(ext != "n/a" or source_fonts.get(base) == "n/a", "%s is not embedded" % name)
        # Lines: inside their unit's box widened to the right (a flush-right one to the left) and
        # down (how far is the room around it: kept words and other lines are checked apart),
        # clear of kept words and of each other, marks placed by the rules; headings above the
        # body size.
        width = page.mediabox.width
        kept_words = [r for u in kept for w, r in words(source_page, clip=u["bbox"])
                      if any(abs(o.x0 - r.x0) < 0.5 and abs(o.y1 - r.y1) < 0.5 for o in by_text.get(w, []))]
        lines = our_lines(page)
        for i, (_, rect, _) in enumerate(lines):
            for _, other, _ in lines[i + 1:]:
                overlap = rect & other
                self.assertFalse(overlap.width > 0.5 and overlap.height > 0.5, (rect, other))
        self.check_headings(source_page, replaced, lines)
        for line, rect, _ in lines:
            # (a translation's own first and last characters are no line break)
            flat = joined(line)
            if not any(joined(u["translation"]).startswith(flat) for u in replaced):
                self.assertNotIn(line[0], CLOSING, line)
            if not any(joined(u["translation"]).endswith(flat) for u in replaced):
                self.assertNotIn(line[-1], OPENING, line)
            self.assertTrue(any(rect.y0 >= u["bbox"].y0 - 1 and rect.y1 <= page.mediabox.height and
                                rect.x0 < u["bbox"].x1 and rect.x1 > u["bbox"].x0 and rect.x1 <= width
                                for u in replaced),
                            (line, rect))
            for r in kept_words:
                overlap = rect & r
                self.assertFalse(overlap.width > 0.5 and overlap.height > 0.5, (line, rect, r))
        return page

    def check_headings(self, source_page, replaced, lines):
        """Units set larger than the page's body text in the source stay larger than it."""
        source, setting = {}, {}
        for unit in replaced:
            spans = [s for b in source_page.get_text("dict", clip=unit["bbox"])["blocks"] for l in b.get("lines", [])
                     for s in l["spans"] if s["text"].strip()]
            own = [s for _, r, s in lines if unit["bbox"].y0 - 1 <= r.y0 and r.y1 <= unit["bbox"].y1 + 1
                   and r.x0 >= unit["bbox"].x0 - 1]
            if spans and own:
                source[unit["unitId"]] = statistics.median(s["size"] for s in spans)
                setting[unit["unitId"]] = statistics.median(own)
        if not source:
            return
        body = statistics.median(source.values())
        body_set = statistics.median(setting[u] for u, size in source.items() if size <= 1.15 * body)
        for unit, size in source.items():
            if size > 1.15 * body:
                self.assertGreater(setting[unit], body_set, "a heading set at body size or below")

    def rendered(self, pdf, page_number=1, resolution=50):
        """The page rendered by Poppler with no font installed: (pixmap, its warnings)."""
        prefix = os.path.join(self.tmp.name, "render")
        env = dict(os.environ, FONTCONFIG_FILE=self.empty_fonts)
        done = subprocess.run(["pdftoppm", "-r", str(resolution), "-png", "-singlefile", "-f", str(page_number),
                               "-l", str(page_number), pdf, prefix], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return fitz.Pixmap(prefix + ".png"), done.stderr

    def check_glyphs(self, result, units):
        """With no font installed, Poppler and MuPDF draw every translated unit without a
        complaint about a missing font, and with ink in the unit's box."""
        pixmap, warnings = self.rendered(result["artifactPath"], resolution=72)
        self.assertNotIn("font", warnings.lower(), warnings)
        listing = subprocess.run(["pdffonts", result["artifactPath"]], capture_output=True, text=True, check=True)
        rows = listing.stdout.splitlines()[2:]
        self.assertTrue(rows)
        for row in rows:
            self.assertEqual(row.split()[-5], "yes", row)  # the "emb" column
        env = dict(os.environ, FONTCONFIG_FILE=self.empty_fonts)
        done = subprocess.run(["mutool", "draw", "-q", "-o", os.path.join(self.tmp.name, "m.png"), "-r", "36",
                               result["artifactPath"]], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("font", done.stderr.lower(), done.stderr)
        gray = fitz.Pixmap(fitz.csGRAY, pixmap)
        for unit in (u for u in units if u["translation"]):
            box = unit["bbox"] & fitz.Rect(0, 0, gray.width, gray.height)
            dark = sum(1 for x in range(int(box.x0), int(box.x1)) for y in range(int(box.y0), int(box.y1))
                       if gray.pixel(x, y)[0] < 128)
            self.assertGreater(dark, 0, unit["translation"][:20])

    def keep_picture(self, source, page_number, result, name):
        if not self.artifacts:
            return
        left, _ = self.rendered(source, page_number, 60)
        right, _ = self.rendered(result["artifactPath"], 1, 60)
        both = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, left.width + right.width, max(left.height, right.height)), False)
        both.clear_with(255)
        both.copy(left, left.irect)
        right.set_origin(left.width, 0)
        both.copy(right, right.irect)
        both.save(os.path.join(self.artifacts, name + ".png"))

    # --- pages made here, one per rule -------------------------------------------------------

    def make_page(self, name, content, fonts=(("F1", SERIF), ("F2", MONO))):
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        for resource, path in fonts:
            page.insert_font(fontname=resource, fontfile=path, set_simple=True)
        xref = doc.get_new_xref()
        doc.update_object(xref, "<<>>")
        doc.update_stream(xref, content.encode("latin-1"))
        doc.xref_set_key(page.xref, "Contents", "%d 0 R" % xref)
        path = os.path.join(self.folder("made"), name + ".pdf")
        doc.save(path)
        doc.close()
        return path

    def test_rules_on_pages_made_here(self):
        body = "The parser reads the definitions and builds a tree of nodes that the later stages walk"
        item = "Off-line structure management with C code file generation in an array."
        item_size = (595 - 2 * 108.8) / fitz.Font(fontfile=SERIF).text_length(item, 1)
        rules = [
            # A page number painted by the same operator as its running header.
            ("shared-operator", "BT /F1 10 Tf 72 772 Td [(Chapter 2: Parsing the input)-36000(4)] TJ ET\n"
             "BT /F1 11 Tf 72 722 Td (%s) Tj ET\n" % body),
            # Code lines between paragraphs, all in one text object, lines by T*.
            ("code-between-paragraphs", "BT 14 TL /F1 11 Tf 72 722 Td (%s,) Tj T* (and each node keeps its name.) Tj\n"
             "/F2 10 Tf 18 -30 Td (asn1_parser2tree \\(\"pkix.asn\", &definitions, error\\);) Tj T*"
             " (asn1_print_structure \\(stdout, node, \"\", ASN1_PRINT_ALL\\);) Tj\n"
             "/F1 11 Tf -18 -30 Td (When the tree is built, the program may read values from it.) Tj ET\n" % body),
            # A narrow column: every line break meets marks and bracketed identifiers.
            ("narrow-column", "".join("BT /F1 10 Tf 72 %d Td (%s) Tj ET\n" % (760 - 12 * i, literal(t)) for i, t in enumerate(
                ["Call asn1_read_value() to read", "a value; the result is 0 on", "success, or ASN1_ELEMENT_NOT_FOUND",
                 "when the name (for example", "certificate.tbs.version) does", "not exist in the structure."]))),
            # Underscores drawn as short rules between words (as TeX does), a long rule below.
            ("rules-in-text", "BT /F1 11 Tf 72 722 Td (See asn1) Tj ET q 1 0 0 1 126 721.8 cm 0.47 w 0 0 m 4 0 l S Q\n"
             "BT /F1 11 Tf 131 722 Td (decode) Tj ET q 1 0 0 1 170 721.8 cm 0.47 w 0 0 m 4 0 l S Q\n"
             "BT /F1 11 Tf 175 722 Td (simple for the parsing of simple types.) Tj ET\n"
             "q 0.4 w 72 700 m 523 700 l S Q\n"),
            # A heading above body paragraphs.
            ("heading-and-body", "BT /F1 17 Tf 72 760 Td (2.3 Simple parsing) Tj ET\n"
             "BT 13 TL /F1 10.9 Tf 72 730 Td (%s.) Tj T* (For simple types the parsing functions below may be used) Tj"
             " T* (instead of the tree.) Tj ET\n" % body),
            # A list item that fills the column, by chance about the page's middle, beside its
            # bullet: its translation starts where the item did, not centred.
            ("list-item", "BT /F1 %.3f Tf 96 722 Td (\267) Tj 12.8 0 Td (%s) Tj ET\n" % (item_size, item)),
        ]
        for name, content in rules:
            with self.subTest(rule=name):
                source = self.make_page(name, content)
                by_line = name == "shared-operator"
                results, units = self.run_engine(source, [1], lambda u: chinese(u["sourceText"]), name, by_line)
                echo, echo_units = self.run_engine(source, [1], lambda u: u["sourceText"], name + "-echo", by_line)
                with fitz.open(source) as src:
                    page = self.check_page(src[0], results[1], units[1])
                    self.check_page(src[0], echo[1], echo_units[1], echo=True)
                self.check_glyphs(results[1], units[1])
                lines = our_lines(page)
                self.assertTrue(lines)
                if name == "shared-operator":
                    self.assertIn("4", [w for w, _ in words(page)])
                if name == "rules-in-text":
                    rules = [fitz.Rect(d["rect"]) for d in page.get_drawings()]
                    self.assertEqual([round(r.width) for r in rules], [451])  # the underscores went with their text
                if name == "heading-and-body":
                    heading = [s for _, r, s in lines if r.y1 < 100]
                    body_sizes = [s for _, r, s in lines if r.y0 > 100]
                    self.assertGreater(min(heading), max(body_sizes))
                    self.assertGreaterEqual(statistics.median(body_sizes), 0.85 * 10.9)
                if name == "list-item":
                    self.assertEqual([round(r.x0) for _, r, _ in lines], [109])
                if name == "narrow-column":
                    self.keep_picture(source, 1, results[1], "made-narrow-column-zh")

    def test_our_own_output_translates_again(self):
        """A translated page (Type0 fonts with two-byte codes) is a source like any other."""
        source = self.make_page("first", "BT /F1 11 Tf 72 722 Td (The parser reads the definitions.) Tj ET\n"
                                "BT /F1 9 Tf 290 60 Td (12) Tj ET\n")
        first, _ = self.run_engine(source, [1], lambda u: "解析器读取定义，并建立节点树。", "first")
        again, units = self.run_engine(first[1]["artifactPath"], [1], lambda u: "Der Parser liest die Definitionen.",
                                       "again")
        with fitz.open(first[1]["artifactPath"]) as src:
            page = self.check_page(src[0], again[1], units[1])
            self.assertNotIn("解析器", page.get_text())
            self.assertIn("12", page.get_text())

    def test_a_page_checked_on_its_source_leaves_the_source_as_it_was(self):
        """The check after the glyph removal reads the copy's text of the source page the run
        holds, the copy's contents (two streams here) put in for the time: the source page
        stays as it was, and the page rendered again comes out the same."""
        made = self.make_page("streams", "BT /F1 11 Tf 72 722 Td (The parser reads the definitions.) Tj ET\n")
        source = os.path.join(self.folder("made"), "streams-two.pdf")
        with fitz.open(made) as doc:
            xref = doc.get_new_xref()
            doc.update_object(xref, "<<>>")
            doc.update_stream(xref, b"BT /F1 11 Tf 72 600 Td (Another paragraph further down.) Tj ET\n")
            doc.xref_set_key(doc[0].xref, "Contents", "[%d 0 R %d 0 R]" % (doc[0].get_contents()[0], xref))
            doc.save(source)
        run_id = engine.prepareRun(source, [1], "en", "zh", {})["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        translations = {u["unitId"]: "解析器读取定义。" for u in engine.collectUnits(run_id) if u["requiresTranslation"]}
        results = [engine.renderPages(run_id, translations, self.folder("streams/%d" % k), pages=[1])[0] for k in (1, 2)]
        self.assertEqual([(r["translatedUnitCount"], r["fallbackUnitCount"]) for r in results], [(2, 0), (2, 0)])
        held = engine.ENGINE.runs.get(run_id).source_doc()
        with fitz.open(source) as fresh:
            self.assertEqual(held.xref_object(held[0].xref), fresh.xref_object(fresh[0].xref))
            self.assertEqual(held[0].read_contents(), fresh[0].read_contents())
        trailer_id = re.compile(rb"/ID\s*\[[^\]]*\]")
        first, again = (trailer_id.sub(b"", open(r["artifactPath"], "rb").read()) for r in results)
        self.assertEqual(first, again)

    def test_text_that_cannot_be_taken_out_keeps_its_source(self):
        """Text painted from a form XObject is not in the page's own content: its unit falls
        back, with its words where they were, and the page's other units are translated."""
        inner = fitz.open()
        inner.new_page(width=595, height=842).insert_text((72, 300), "Text painted from a form object.", fontsize=11)
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        page.insert_text((72, 100), "Text of the page itself, set directly.", fontsize=11)
        page.show_pdf_page(page.rect, inner, 0)
        source = os.path.join(self.folder("made"), "form.pdf")
        doc.save(source)
        results, units = self.run_engine(source, [1], lambda u: "页面上的译文。", "form")
        self.assertEqual(results[1]["fallbackUnitCount"], 1)
        with fitz.open(results[1]["artifactPath"]) as out, fitz.open(source) as src:
            text = out[0].get_text()
            self.assertIn("Text painted from a form object.", text)
            self.assertIn("页面上的译文。", joined(text))
            self.assertNotIn("set directly", text)
            self.assertEqual(words(out[0], clip=fitz.Rect(0, 250, 595, 350)), words(src[0], clip=fitz.Rect(0, 250, 595, 350)))

    def test_a_unit_that_cannot_come_out_clean_leaves_the_others_translated(self):
        """Only the units whose removal does not come out clean keep their source:
        - a superscript mark in a font with a deep box (TeX's math symbols), set just under a
          line, whose own glyph centre falls inside that line's box but whose extracted box
          is centred outside it: it stays, and the line above is translated;
        - a chain of units each reaching over the line above it, the first painted from a
          form object: each kept unit makes the next one keep its source too, more rounds than
          a few, while a paragraph apart is translated."""
        from fontTools.ttLib import TTFont
        deep = TTFont(SERIF)
        deep["hhea"].ascent, deep["hhea"].descent = 1600, -1900
        deep["OS/2"].sTypoAscender, deep["OS/2"].sTypoDescender = 1600, -1900
        deep["OS/2"].usWinAscent, deep["OS/2"].usWinDescent = 1600, 1900
        deep_path = os.path.join(self.folder("made"), "deep.ttf")
        deep.save(deep_path)
        mark = self.make_page("mark", "BT /F1 11 Tf 72 742 Td (Words of the line above the mark.) Tj ET\n"
                              "BT /F3 6 Tf 200 738 Td (*) Tj ET\n"
                              "BT /F1 11 Tf 72 600 Td (Another paragraph further down.) Tj ET\n",
                              fonts=(("F1", SERIF), ("F3", deep_path)))

        inner = fitz.open()
        inner.new_page(width=595, height=842).insert_text((72, 100), "Painted from a form object.", fontsize=11)
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        chain = ["Second line of the formula.", "Third line of the formula.", "Fourth line of the formula.",
                 "Fifth line of the formula."]
        for k, text in enumerate(chain):
            page.insert_text((72, 114 + 14 * k), text, fontsize=11)
        page.insert_text((72, 600), "A paragraph of its own further down.", fontsize=11)
        page.show_pdf_page(page.rect, inner, 0)
        chained = os.path.join(self.folder("made"), "chain.pdf")
        doc.save(chained)

        def reach_up(units):
            for unit in units:
                if unit["sourceText"] in chain:
                    unit["bbox"][1] -= 9  # over the lower half of the line above
            return units

        cases = [  # (name, source, its units, lines kept in the source, lines translated)
            ("mark", mark, line_units(mark, [1]), ["*"],
             ["Words of the line above the mark.", "Another paragraph further down."]),
            ("chain", chained, reach_up(line_units(chained, [1])), ["Painted from a form object."] + chain,
             ["A paragraph of its own further down."]),
        ]
        for name, source, units, kept, translated in cases:
            with self.subTest(name):
                run_id = engine.prepareRun(source, [1], "en", "zh", {})["preparedRunId"]
                self.addCleanup(engine.disposeRun, run_id)
                engine.ENGINE.runs.get(run_id).units = list(map(unit_from_record, units))
                translations = {u["unitId"]: "页面上的译文。" for u in units if u["requiresTranslation"]}
                result = engine.renderPages(run_id, translations, self.folder(name))[0]
                self.assertEqual(result["fallbackUnitCount"], len([u for u in units if u["sourceText"] in kept
                                                                   and u["requiresTranslation"]]))
                self.assertEqual(result["translatedChars"], len("页面上的译文。") * len(translated))
                with fitz.open(result["artifactPath"]) as out:
                    text = out[0].get_text()
                for line in kept:
                    self.assertIn(line, text)
                for line in translated:
                    self.assertNotIn(line, text)
                self.assertEqual(joined(text).count("页面上的译文。"), len(translated))

    def test_the_content_reader_reads_each_form_of_token(self):
        """What the glyph removal reads a content stream as: strings (nested, escaped, hex),
        numbers and words that look like them, names, arrays, inline image data skipped, and
        comments, also one that ends the stream."""
        from pdf2zh import velmora_content as removal
        lit, name = removal.Literal, removal.Name
        cases = [
            (b"(a(b)c) Tj", [lit(b"a(b)c"), b"Tj"]),
            (b"(x\\)y\\101\\n) '", [lit(b"x)yA\n"), b"'"]),
            (b"<41 4> Tj <> Tj", [lit(b"A@"), b"Tj", lit(b""), b"Tj"]),
            (b"1.2.3 -.5 +3 7. 12abc", [b"1.2.3", -0.5, 3.0, 7.0, b"12abc"]),
            (b"/A#20b/C[1 2]TJ", [name("A b"), name("C"), b"[", 1.0, 2.0, b"]", b"TJ"]),
            (b"<</W 1>> BI /W 1 ID \x00)(\x01 EI Q", [b"<<", name("W"), 1.0, b">>", b"BI", name("W"), 1.0, b"ID", b"Q"]),
            (b"q 1 0 0 1 0 0 cm%end", [b"q", 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, b"cm"]),
            (b"% only a comment\n  ", []),
        ]
        for content, expected in cases:
            with self.subTest(content):
                got = [v for v, _, _ in removal.tokens(content)]
                self.assertEqual([(type(v).__name__, v) for v in got], [(type(v).__name__, v) for v in expected])
        # Each token's place is where it stands, so an edit replaces exactly it.
        content = b"BT /F1 9 Tf (a b) Tj ET"
        self.assertEqual([content[s:e] for _, s, e in removal.tokens(content)],
                         [b"BT", b"/F1", b"9", b"Tf", b"(a b)", b"Tj", b"ET"])
        with self.assertRaises(ValueError):
            list(removal.tokens(b"q ) Q"))

    def test_a_character_no_font_has_keeps_the_source(self):
        """A translation holding a character neither carried font draws (it would show as a
        box) keeps its source; format characters and undrawable combining marks are dropped."""
        source = self.make_page("glyphs", "BT /F1 11 Tf 72 722 Td (The parser reads the definitions.) Tj ET\n"
                                "BT /F1 11 Tf 72 622 Td (Each node keeps its name.) Tj ET\n")
        texts = iter(["解析器读取\U00020000定义。", "每个\u200b节点\u20dd保存名称。"])
        results, units = self.run_engine(source, [1], lambda u: next(texts), "glyphs")
        self.assertEqual(results[1]["fallbackUnitCount"], 1)
        with fitz.open(results[1]["artifactPath"]) as out:
            text = joined(out[0].get_text())
        self.assertIn("Theparserreadsthedefinitions.", text)
        self.assertIn("每个节点保存名称。", text)

    def test_viewers_set_each_glyph_at_the_width_the_layout_measured(self):
        """The fonts' /W leaves out the face's most common width, which its /DW gives: a reader
        still gets every glyph's own advance, an ideograph's, a Latin letter's and a code one's."""
        from pdf2zh import velmora_fonts
        fonts = velmora_fonts.FontSet()
        runs = [("解析器 reads wide W and i, 定义。", velmora_fonts.LATIN),
                ("x = f(1)", velmora_fonts.latin_face({"mono": True}))]
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        placed = fonts.embed(doc, "".join(line for line, _ in runs), runs)
        placed.finish()
        names = {velmora_fonts.RESOURCE_NAMES[face]: xref for face, xref in placed.xrefs.items()}
        doc.xref_set_key(page.xref, "Resources", "<</Font<<%s>>>>" % "".join(
            "/%s %d 0 R" % item for item in names.items()))
        content = []
        for y, (line, face) in zip((700, 680), runs):
            content.append("BT 1 0 0 1 72 %d Tm " % y + " ".join(
                "/%s 10 Tf <%s> Tj" % run for run in placed.runs(line, face)) + " ET")
        stream = doc.get_new_xref()
        doc.update_object(stream, "<<>>")
        doc.update_stream(stream, "\n".join(content).encode())
        page.set_contents(stream)
        for name, xref in names.items():
            cid = int(doc.xref_get_key(xref, "DescendantFonts")[1].strip("[]").split()[0])
            dw, widths = doc.xref_get_key(cid, "DW")[1], doc.xref_get_key(cid, "W")[1]
            listed = re.findall(r"[\d.]+(?=[\] ])", widths)
            self.assertNotIn(dw, listed, name)
            if name == "VelmoraCJK":  # (ideographs and full-width marks all advance one em)
                self.assertEqual((dw, len(listed) <= 1), ("1000", True), widths)
        chars = [c for b in page.get_text("rawdict")["blocks"] for l in b["lines"] for sp in l["spans"]
                 for c in sp["chars"]]
        expected = [(ch, face) for line, face in runs for ch in line]
        self.assertEqual("".join(c["c"] for c in chars), "".join(ch for ch, _ in expected))
        for c, (ch, face) in zip(chars, expected):
            self.assertAlmostEqual(c["bbox"][2] - c["bbox"][0], 10 * fonts.width(ch, face), delta=0.02, msg=ch)

    @unittest.skipUnless(os.environ.get("VELMORA_ENGINE_PACK"), "the built pack's path comes from ctest")
    def test_the_built_pack_carries_its_fonts_and_their_licences(self):
        import tarfile
        with tarfile.open(os.environ["VELMORA_ENGINE_PACK"]) as pack:
            sizes = {m.name: m.size for m in pack.getmembers()}
        folder = "linux-x64/python/lib/site-packages/pdf2zh/fonts/"
        for name in ("DroidSansFallbackFull.ttf", "DejaVuSans.ttf", "DroidSansFallbackFull.copyright",
                     "Apache-2.0.txt", "DejaVuSans.copyright", "DejaVuSerif-Bold.ttf", "DejaVuSansMono.ttf",
                     "DejaVu-extra.copyright"):
            self.assertGreater(sizes.get(folder + name, 0), 1000, name)

    # --- real manuals ------------------------------------------------------------------------

    def test_real_manuals(self):
        for name, (path, pages) in MANUALS.items():
            if not os.path.isfile(path):
                self.fail("%s is missing: scripts/setup installs it" % path)
            for mode in ("echo", "zh"):
                with self.subTest(manual=name, mode=mode):
                    translate = (lambda u: u["sourceText"]) if mode == "echo" else (lambda u: chinese(u["sourceText"]))
                    results, units = self.run_engine(path, pages, translate, "%s-%s" % (name, mode))
                    set_sizes, source_sizes = [], []
                    with fitz.open(path) as src:
                        for number in pages:
                            page = self.check_page(src[number - 1], results[number], units.get(number, []),
                                                   echo=mode == "echo")
                            set_sizes += [s for text, _, s in our_lines(page) for _ in text]
                            for unit in units.get(number, []):
                                for block in src[number - 1].get_text("dict", clip=unit["bbox"])["blocks"]:
                                    for line in block.get("lines", []):
                                        source_sizes += [s["size"] for s in line["spans"] for _ in s["text"]]
                    if mode == "zh":
                        self.assertGreaterEqual(statistics.median(set_sizes), 0.85 * statistics.median(source_sizes))
                        number = pages[2]
                        self.check_glyphs(results[number], units[number])
                        self.keep_picture(path, number, results[number], "%s-page%d-zh" % (name, number))
                    elif name == "shared-mime-info":
                        self.keep_picture(path, pages[2], results[pages[2]], "%s-page%d-echo" % (name, pages[2]))


if __name__ == "__main__":
    unittest.main()
