#!/usr/bin/python3
"""Checks that measure.py's figures catch what they are for, on small PDFs made here: links
whose kind or border the export changed, text the units do not hold, headings left English or
set smaller, and a scan's translation drawn invisibly or over the scan's own words. Run by hand:

    bench/pdf_corpus/measure_test.py
"""
import os
import sys
import unittest

import fitz

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402

BODY = "The quick brown fox jumps over the lazy dog and keeps running far away."


def document(draw):
    doc = fitz.open()
    draw(doc, doc.new_page(width=400, height=300))
    return doc


def link(doc, page, rect, action, border="[0 0 0]"):
    xref = doc.get_new_xref()
    doc.update_object(xref, "<</Type/Annot/Subtype/Link/Rect[%g %g %g %g]%s%s>>" % (
        rect[0], 300 - rect[3], rect[2], 300 - rect[1], "/Border" + border if border else "", action))
    annots = doc.xref_get_key(page.xref, "Annots")
    doc.xref_set_key(page.xref, "Annots", annots[1][:-1] + " %d 0 R]" % xref if annots[0] == "array"
                     else "[%d 0 R]" % xref)


class LinkTest(unittest.TestCase):
    URI = "/A<</S/URI/URI(https://www.debian.org/)>>"
    FILE = "/A<</S/URI/URI(file:///usr/share/doc/index.html)>>"
    LAUNCH = "/A<</S/Launch/F(/usr/share/doc/index.html)>>"

    def links(self, specs):
        def draw(doc, page):
            for i, (action, border) in enumerate(specs):
                link(doc, page, (20, 20 + 30 * i, 120, 35 + 30 * i), action, border)
        doc = document(draw)
        return measure.page_links(doc, doc[0])

    def test_changes_of_kind_border_and_count(self):
        source = [(self.URI, "[0 0 0]"), (self.FILE, "[0 0 0]")]
        cases = [  # (export's links, (lost, Launch made, kind changed, border changed))
            ("the same", source, (0, 0, 0, 0)),
            ("a border dropped to the default", [(self.URI, None), (self.FILE, "[0 0 0]")], (0, 0, 0, 1)),
            ("a border set by /BS", [(self.URI + "/BS<</W 2/S/D>>", "[0 0 0]"), (self.FILE, "[0 0 0]")],
             (0, 0, 0, 1)),
            ("a file URI made a Launch action", [(self.URI, "[0 0 0]"), (self.LAUNCH, "[0 0 0]")], (0, 1, 1, 0)),
            ("a link lost", [(self.URI, "[0 0 0]")], (1, 0, 0, 0)),
        ]
        before = self.links(source)
        self.assertEqual([l[:2] for l in before], [("URI", "https://www.debian.org/"),
                                                   ("URI", "/usr/share/doc/index.html")])
        for name, export, expected in cases:
            with self.subTest(name):
                self.assertEqual(measure.compare_links(before, self.links(export)), expected)


class CoverageTest(unittest.TestCase):
    def test_layer_and_units(self):
        def draw(doc, page):
            page.insert_text((20, 40), "Visible first line", fontsize=11)
            page.insert_text((20, 80), "Hidden words", fontsize=11)
            page.draw_rect(fitz.Rect(15, 65, 200, 90), fill=(1, 1, 1), color=None)  # paint over the text
            page.insert_text((20, 120), "OCR layer", fontsize=11, render_mode=3)
        doc = document(draw)
        page = doc[0]
        source = measure.glyphs(page)
        layer = measure.text_layer(page, source, [False] * len(source), measure.hiding_paint(page, source)[1])
        # Drawn and invisible text counts, painted-over text does not.
        self.assertEqual(layer, measure._chars("Visiblefirstline" + "OCRlayer"))
        cases = [  # (units as (text, sent), characters held)
            ([], 0),
            ([("<b>Visible</b> first {v1} line", True)], 16),
            ([("Visible first line", True), ("OCR layer", False)], 24),
        ]
        for units, held in cases:
            with self.subTest(units=units):
                self.assertEqual(measure.coverage(layer, units), held)


class TypewriterProseTest(unittest.TestCase):
    def test_printout_prose_and_listing_code(self):
        listing = ["import os", "def main(argv):", "    for name in argv[1:]:", "        print(name)",
                   "if __name__ == '__main__':", "    main(sys.argv)"]
        cases = [  # (lines set in Courier, how many of them are prose)
            ("a printout of prose", [BODY] * 5, 5),
            ("a listing", listing, 0),
            ("a printout with an example", [BODY] * 3 + [">>> print(2 + 2)"] + [BODY] * 2, 5),
            ("a listing's comments", ["%" + " " * 12 + BODY] * 5, 0),
            ("a licence's clauses", ["keep intact all the notices of this licence; and give every other"] * 5, 5),
            ("statements", ["count = compute(values);", "free(buffer);", "for (i = 0; i < n; i++)"], 0),
        ]
        for name, lines, prose in cases:
            with self.subTest(name):
                def draw(doc, page, lines=lines):
                    for i, line in enumerate(lines):
                        # (a comment sign set apart, as its own line of the text layer)
                        if line.startswith("%"):
                            page.insert_text((10, 20 + 12 * i), "%", fontsize=7, fontname="cour")
                            line, at = line.lstrip("% "), 60
                        else:
                            at = 10
                        page.insert_text((at, 20 + 12 * i), line, fontsize=7, fontname="cour")
                doc = document(draw)
                figures = measure.measure_page(doc[0], doc[0])
                self.assertEqual(len(measure.typewriter_prose(doc[0])), prose)
                # Prose in the face is prose; the listing is code.
                self.assertEqual(figures["prose"], 1 if prose else 0)
                self.assertEqual(figures["code"] > 0, prose < len(lines))


class EnglishLeftTest(unittest.TestCase):
    def test_prose_letters_left(self):
        cases = [  # (a line of the source, its letters that are English left where the export keeps it)
            ("prose", "Copy the files into place", 21),
            ("a path and an address", "/usr/share/doc/intro.txt file:///usr/share/doc/intro.html", 0),
            ("names and identifiers", "LOG_CRIT GPIO_GEN2 HTML4 v2.14 Node.js BlueGreen", 0),
            ("prose around a name", "Set LOG_CRIT to stop", 9),
        ]
        for name, line, letters in cases:
            with self.subTest(name):
                doc = document(lambda doc, page, line=line: page.insert_text((20, 40), line, fontsize=10))
                figures = measure.measure_page(doc[0], doc[0], [], doc)
                self.assertEqual((figures["prose_letters"], figures["prose_left"]), (letters, letters))

    def test_painted_over_prose_is_not_left(self):
        def draw(doc, page):
            page.insert_text((20, 40), "Skip to content", fontsize=10)
            page.draw_rect(fitz.Rect(15, 25, 200, 50), fill=(1, 1, 1), color=None)
            page.insert_text((20, 80), "Copy the files", fontsize=10)
        doc = document(draw)
        self.assertEqual(measure.measure_page(doc[0], doc[0], [], doc)["prose_letters"], 12)


class OverEnglishTest(unittest.TestCase):
    def test_translation_over_english_left_in_place(self):
        src = document(lambda doc, page: page.insert_text((20, 40), "Compound statements", fontsize=12))
        cases = [  # (English kept under the translation, engine glyphs over it)
            ("English taken off", False, 0),
            ("English left under it", True, 4),
        ]
        for name, keep, over in cases:
            with self.subTest(name):
                def draw(doc, page, keep=keep):
                    if keep:
                        page.insert_text((20, 40), "Compound statements", fontsize=12)
                    page.insert_text((20, 40), "复合语句", fontsize=12, fontname="china-s")
                out = document(draw)
                self.assertEqual(measure.measure_page(src[0], out[0], [], out)["over_english"], over)


class OverlapTest(unittest.TestCase):
    def test_a_logo_set_again_smaller_is_no_overlap(self):
        def logo(page, x, scale):  # an L with a small A raised into it, as a TeX logo sets them
            page.insert_text((x, 50), "L", fontsize=10 * scale, fontname="tiro")
            page.insert_text((x + 2.5 * scale, 50 - 2.6 * scale), "A", fontsize=8 * scale, fontname="tiro")

        src = document(lambda doc, page: (page.insert_text((20, 50), "by", fontsize=10, fontname="tiro"),
                                          logo(page, 34, 1.0)))
        cases = [  # (the export, engine glyph pairs counted as overlapping)
            ("the logo at its size", lambda page: logo(page, 60, 1.0), 0),
            ("the logo shrunk with its line", lambda page: logo(page, 60, 0.95), 0),
            ("a translation over the logo", lambda page: (logo(page, 60, 1.0), page.insert_text(
                (58, 47), "复合", fontsize=12, fontname="china-s")), 1),
        ]
        for name, draw, expected in cases:
            with self.subTest(name):
                out = document(lambda doc, page: draw(page))
                self.assertEqual(measure.measure_page(src[0], out[0], [], out)["overlap"], expected)


class HiddenTest(unittest.TestCase):
    def test_translation_over_paint_that_hides_the_source(self):
        line = (20, 40, 160, 52)

        def append(page, content):
            page.clean_contents()
            xref = page.get_contents()[0]
            page.parent.update_stream(xref, page.read_contents() + b"\n" + content)

        def text(page):
            page.insert_text((20, 50), "Compound statements", fontsize=12)

        cases = [  # (how the source paints, engine glyphs counted over hidden text)
            ("a box painted over the text", lambda page: (text(page), page.draw_rect(line, fill=(1, 1, 1))), 4),
            # (a fill of a third of the page over the text, shown only through a clip off it)
            ("a fill clipped off the text", lambda page: (text(page), append(
                page, b"q 300 20 40 40 re W n 0.9 g 0 180 400 100 re f Q")), 0),
            # (a button's face, its label, its border: one drawing, numbered as its border)
            ("a filled and stroked button under the text", lambda page: (
                append(page, b"q 0.4 0.7 0.9 rg 18 246 144 16 re f"), text(page),
                append(page, b"0 0 1 RG 18 246 144 16 re S Q")), 0),
        ]
        for name, paint, expected in cases:
            with self.subTest(name):
                src = document(lambda doc, page: paint(page))
                out = document(lambda doc, page: (paint(page), page.insert_text(
                    (20, 50), "复合语句", fontsize=12, fontname="china-s")))
                self.assertEqual(measure.measure_page(src[0], out[0], [], out)["hidden"], expected)

    def test_code_moved_across_the_shown_runs_of_its_line(self):
        # A link under the box of inline code drawn after it: its first letters show before the
        # box. The export sets the code 4 pt further left, its first letter over the box's edge
        # and the end of the link's shown letters: on the line's shown text, not over hidden text.
        font = fitz.Font("helv")
        edge = 20 + font.text_length("Skip t", 12)

        def paint(page, code_at):
            page.insert_text((20, 50), "Skip to content", fontsize=12)
            page.draw_rect((edge, 38, edge + 80, 54), color=None, fill=(0.9, 0.9, 0.9))
            page.insert_text((code_at, 50), "readline", fontsize=12, fontname="cour")
        src = document(lambda doc, page: paint(page, edge + 1))
        out = document(lambda doc, page: paint(page, edge - 3))
        self.assertEqual(measure.measure_page(src[0], out[0], [], out)["hidden"], 0)


class RotationTest(unittest.TestCase):
    def test_rotated_source_and_unrotated_export_compare_as_seen(self):
        # A printout turned by /Rotate (a2ps's two pages a sheet); the export written unrotated,
        # its text where the reader saw it: nothing of it is the engine's.
        def rotated(doc, page):
            page.set_rotation(90)
            for i in range(5):
                page.insert_text((20 + 14 * i, 40), BODY, fontsize=9, rotate=90)
        src = document(rotated)
        out = fitz.open()
        page = out.new_page(width=src[0].rect.width, height=src[0].rect.height)
        for span in src[0].get_texttrace():  # (in the page's own, unrotated coordinates)
            for c, _, origin, _ in span["chars"]:
                page.insert_text(fitz.Point(origin) * src[0].rotation_matrix, chr(c), fontsize=9)
        figures = measure.measure_page(src[0], out[0], [], out)
        self.assertEqual(figures["prose_left"], figures["prose_letters"])
        self.assertGreater(figures["prose_letters"], 200)
        self.assertEqual((figures["overlap"], figures["rule"], figures["hidden"]), (0, 0, 0))


class HeadingTest(unittest.TestCase):
    def source(self):
        def draw(doc, page):
            page.insert_text((20, 40), "Installing packages", fontsize=20)
            for i in range(4):
                page.insert_text((20, 80 + 14 * i), BODY, fontsize=10)
            # (a body line with larger brackets around an argument, as a reference card sets one)
            page.insert_text((20, 150), "[", fontsize=14)
            page.insert_text((25, 150), "debug the program with its core file", fontsize=10)
            page.insert_text((190, 150), "]", fontsize=14)
        return document(draw)

    def test_kept_small_english(self):
        src = self.source()
        heads = measure.headings(src[0])
        self.assertEqual([(round(h[1]), h[2]) for h in heads], [(20, "Installing packages")])
        src_glyphs = measure.glyphs(src[0])

        kept = []  # (the documents, so that their pages stay readable)

        def export(size, chinese):
            def draw(doc, page):
                if chinese:
                    page.insert_text((20, 40), "安装软件包", fontsize=size, fontname="china-s")
                else:
                    page.insert_text((20, 40), "Installing packages", fontsize=20)
            kept.append(document(draw))
            return measure.glyphs(kept[-1][0])

        for name, out, expected in (("at its size", export(20, True), "kept"),
                                    ("smaller", export(12, True), "small"),
                                    ("left English", export(20, False), "english"),
                                    ("gone from its place", [], "moved")):
            with self.subTest(name):
                self.assertEqual(measure.heading_kept(heads[0], src_glyphs, out), expected)


    def test_what_is_no_heading(self):
        """Prose a little larger than a page's code, names of code set large, and a line under
        a box drawn after it are no headings; a title over them is."""
        def draw(doc, page):
            page.insert_text((20, 30), "Reading the buffer", fontsize=16)
            page.insert_text((20, 50), "Skip to content", fontsize=12)
            page.draw_rect(fitz.Rect(15, 38, 200, 56), color=None, fill=(0.9, 0.9, 0.9))
            page.insert_text((20, 75), "new URL(input[, base])", fontsize=14)
            page.insert_text((20, 95), "StreamHandler", fontsize=14)
            for i in range(2):
                page.insert_text((20, 110 + 12 * i), "Reads a double from the buffer at the offset given.",
                                 fontsize=10)
            for i in range(12):
                page.insert_text((20, 140 + 10 * i), "const value = buf.readDoubleBE(%d);" % i, fontsize=8,
                                 fontname="cour")
        src = document(draw)
        hidden, _ = measure.hiding_paint(src[0], measure.glyphs(src[0]))
        self.assertEqual([h[2] for h in measure.headings(src[0], hidden)], ["Reading the buffer"])

    def test_type3_bitmap_font_sized_by_its_advances(self):
        # As dvips sets TeX's bitmap fonts: glyph units of device pixels scaled by 0.12 and a flat
        # font box, so the reader says a size of 0.12 whatever the design's.
        doc = fitz.open()
        page = doc.new_page(width=400, height=300)
        glyph = doc.get_new_xref()
        doc.update_object(glyph, "<<>>")
        doc.update_stream(glyph, b"45 0 d0 5 0 35 45 re f")
        codes = [32] + list(range(65, 91)) + list(range(97, 123))
        names = ["space" if c == 32 else chr(c) for c in codes]
        font = doc.get_new_xref()
        doc.update_object(font, "<</Type/Font/Subtype/Type3/FontMatrix[1 0 0 -1 0 0]/FontBBox[0 0 1 -1]/Resources<<>>"
                                "/CharProcs<<%s>>/Encoding<</Type/Encoding/Differences[%s]>>/FirstChar 32"
                                "/LastChar 122/Widths[%s]>>" % (
                                    "".join("/%s %d 0 R" % (n, glyph) for n in names),
                                    "".join("%d/%s" % (c, n) for c, n in zip(codes, names)),
                                    " ".join(["45"] * 91)))
        doc.xref_set_key(page.xref, "Resources", "<</Font<</T3 %d 0 R>>>>" % font)
        lines = [(260, 2, "Installing packages")] + [(220 - 14 * i, 1, BODY[:30]) for i in range(4)]
        stream = doc.get_new_xref()
        doc.update_object(stream, "<<>>")
        doc.update_stream(stream, "".join("BT /T3 %d Tf 0.12 0 0 -0.12 20 %d Tm (%s) Tj ET\n" % (size, y, text)
                                          for y, size, text in lines).encode())
        page.set_contents(stream)
        glyphs = measure.glyphs(page)
        self.assertAlmostEqual(glyphs[0][2], 0.24, places=2)
        heads = measure.headings(page)
        self.assertEqual([h[2] for h in heads], ["Installing packages"])
        self.assertEqual(measure.heading_kept(heads[0], glyphs, glyphs), "english")  # (the export left it)


class ScanTest(unittest.TestCase):
    def scan(self):
        """A page of an image of words with an invisible text layer over it."""
        words = document(lambda doc, page: page.insert_text((20, 60), "Scanned words here", fontsize=24))
        image = words[0].get_pixmap(matrix=fitz.Matrix(2, 2), colorspace=fitz.csGRAY).tobytes("png")

        def draw(doc, page):
            page.insert_image(page.rect, stream=image)
            for i in range(3):
                page.insert_text((20, 60 + 40 * i), "Scanned words here", fontsize=24, render_mode=3)
        return document(draw)

    def export(self, patch, render_mode=0):
        doc = self.scan()
        page = doc[0]
        if patch:
            page.draw_rect(fitz.Rect(15, 30, 300, 70), fill=(1, 1, 1), color=None)
        page.insert_text((20, 60), "扫描的文字", fontsize=24, fontname="china-s", render_mode=render_mode)
        return doc

    def test_visible_and_off_ink(self):
        src = self.scan()
        cases = [  # (export, (invisible Chinese glyphs, visible ones on the scan's ink))
            ("on a patch", self.export(True), (0, 0)),
            ("over the scan's words", self.export(False), (0, 5)),
            ("invisibly", self.export(True, 3), (5, 0)),
        ]
        for name, out, (invisible, on_ink) in cases:
            with self.subTest(name):
                figures = measure.measure_page(src[0], out[0], [], out)
                self.assertEqual((figures["scan"], figures["scan_invisible"], figures["on_ink"]), (1, invisible, on_ink))
                self.assertEqual(figures["ocr_shown"], 0)
        # A page whose text is drawn (no image under it) is no scan.
        plain = document(lambda doc, page: page.insert_text((20, 60), BODY * 2, fontsize=8))
        self.assertEqual(measure.measure_page(plain[0], plain[0], [], plain)["scan"], 0)


if __name__ == "__main__":
    unittest.main()
