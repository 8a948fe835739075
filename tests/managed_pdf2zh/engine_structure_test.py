"""The structure of a page as the development engine reads and sets it again
(tools/engine-pack/pdf2zh): what is painted inside clips, header cells, list items and
headings each where the source has them."""

import math
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

import engine_page_support  # noqa: E402
from pdf2zh import velmora_tables  # noqa: E402

SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
SERIF_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf"
MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型" * 4
GREY = 0.91


class Source:
    """A one-page PDF made of text runs and raw drawing operators, in drawing order."""

    def __init__(self, test, name):
        self.test, self.name = test, name
        self.doc = fitz.open()
        self.page = self.doc.new_page(width=595, height=842)
        self.fonts = {"serif": fitz.Font(fontfile=SERIF), "mono": fitz.Font(fontfile=MONO),
                      "bold": fitz.Font(fontfile=SERIF_BOLD)}

    def text(self, x, y, text, face="serif", size=11.0, colour=(0, 0, 0)):
        """Sets `text` from (x, y); the x after it."""
        writer = fitz.TextWriter(self.page.rect, color=colour)
        writer.append((x, y), text, font=self.fonts[face], fontsize=size)
        writer.write_text(self.page)
        return x + self.fonts[face].text_length(text, size)

    def paint(self, operators):
        """Appends raw operators (in PDF space) to the page's content."""
        xref = self.doc.get_new_xref()
        self.doc.update_object(xref, "<<>>")
        self.doc.update_stream(xref, operators.encode("ascii"))
        contents = self.page.get_contents()
        self.doc.xref_set_key(self.page.xref, "Contents", "[%s]" % " ".join("%d 0 R" % x for x in contents + [xref]))

    def translated(self, answer):
        path = os.path.join(self.test.tmp.name, self.name + ".pdf")
        self.doc.save(path)
        self.doc.close()
        return engine_page_support.translated_page(self.test, path, os.path.join(self.test.tmp.name, self.name), answer)


def fills(page):
    return [fitz.Rect(d["rect"]) for d in page.get_drawings() if d.get("fill") and d["fill"][0] < 0.99]


class Structure(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_a_box_filled_inside_its_clip_is_the_box_and_goes_with_its_code(self):
        """A print engine that fills the whole page inside a clip of a code box's own rect: the
        line above the box is text (not paint over it), and the box moves with its code."""
        source = Source(self, "clipped")
        source.text(72, 100, "The loader reads the whole file into memory before it starts,")
        x = source.text(72, 114, "and you call ")
        width = source.fonts["mono"].text_length("load()", 11)
        box = fitz.Rect(x - 2, 104, x + width + 2, 117)
        pdf = box * ~source.page.transformation_matrix
        source.paint("q %g %g %g %g re W n %g g 0 0 595 842 re f Q"
                     % (pdf.x0, pdf.y0, pdf.width, pdf.height, GREY))
        x = source.text(x, 114, "load()", "mono")
        source.text(x, 114, " with the name of the file you want to read.")
        src, out, units = source.translated(lambda text: "加载器在启动前读取整个文件，然后用文件名调用 {v0} 即可。"
                                            if "{v0}" in text else HAN[:len(text) // 2])
        self.assertEqual([u["sourceText"] for u in units],
                         ["The loader reads the whole file into memory before it starts, and you call {v0} "
                          "with the name of the file you want to read."])
        (moved,) = fills(out)  # drawn where the code is now, and gone from where it was
        code = [c for c, r, _ in engine_page_support.glyphs(out) if moved.contains(fitz.Point(r.x0 + 0.5, r.y1 - 2))]
        self.assertEqual("".join(code), "load()")
        self.assertNotEqual(moved, box)

    def test_cells_of_a_row_spaced_alike_stay_cells(self):
        """A browser's table without rules, each row a block of its own: header cells and body
        cells spaced alike across the row are cells, not one line of words."""
        source = Source(self, "cells")
        rows = [(("Currency", "Rate", "Change"), "bold"), (("Pound", "1.27", "0.1%"), "serif")]
        bold = source.fonts["bold"]
        columns = [123.4]  # each a padding of 1.8 ems after the header cell before it
        for cell in rows[0][0][:-1]:
            columns.append(columns[-1] + bold.text_length(cell, 11) + 19.5)
        for k, (cells, face) in enumerate(rows):
            for x, cell in zip(columns, cells):
                source.text(x, 100 + 40 * k, cell, face)
        _, out, units = source.translated(lambda text: HAN[:2])
        self.assertEqual([u["sourceText"] for u in units], [c for cells, _ in rows for c in cells])
        for k in range(len(rows)):
            with self.subTest(row=k):
                starts = sorted({round(r.x0) for c, r, o in engine_page_support.glyphs(out)
                                 if abs(o[1] - (100 + 40 * k)) < 3 and c in HAN})
                self.assertEqual(len([x for x in starts if any(abs(x - c) < 1 for c in columns)]),
                                 3 if k == 0 else 1, starts)

    def test_numbered_items_set_apart_from_their_numbers_are_items(self):
        """A browser sets a list's numbers as a column of their own: each line after a number
        opens an item, however short the lines before it."""
        source = Source(self, "numbered")
        items = ["Open the file with the editor you like.", "Change the values that you need to change.",
                 "Save the file and start the program again."]
        for k, item in enumerate(items):
            source.text(143, 452 + 12.8 * k, item)
        for k in range(len(items)):
            source.text(129, 452 + 12.8 * k, "%d." % (k + 1))
        _, out, units = source.translated(lambda text: HAN[:len(text) // 3])
        self.assertEqual([u["sourceText"] for u in units if u["requiresTranslation"]], items)
        for k, item in enumerate(items):
            with self.subTest(item=k):
                row = [r for c, r, o in engine_page_support.glyphs(out) if abs(o[1] - (452 + 12.8 * k)) < 3]
                self.assertEqual(sum(1 for c, r, o in engine_page_support.glyphs(out)
                                     if c in HAN and abs(o[1] - (452 + 12.8 * k)) < 3), len(item) // 3)
                self.assertGreater(min(r.x0 for r in row if r.x0 > 140), 142.5)

    def test_an_item_number_at_a_tab_stop_keeps_its_column(self):
        """groff and office programs set an item's number, then its text at a tab stop: the
        number stays where it is, the item's lines keep the text's column."""
        source = Source(self, "tabbed")
        for k, (number, lines) in enumerate((("1.", ["Fetch the sources."]),
                                             ("2.", ["Configure the tree for this machine and its compiler, which",
                                                     "takes a while on a slow machine."]))):
            y = 100 + 40 * k
            source.text(72, y, number)
            for j, line in enumerate(lines):
                source.text(92, y + 13 * j, line)
        _, out, units = source.translated(lambda text: HAN[:len(text) // 2])
        self.assertEqual([(u["sourceText"], u["requiresTranslation"]) for u in units],
                         [("1.", False), ("Fetch the sources.", True), ("2.", False),
                          ("Configure the tree for this machine and its compiler, which takes a while on a slow "
                           "machine.", True)])
        glyphs = engine_page_support.glyphs(out)
        self.assertEqual([c for c, r, o in glyphs if r.x1 < 88], list("1.2."))
        self.assertGreater(min(r.x0 for c, r, o in glyphs if c in HAN), 91.5)

    def test_a_short_tag_and_its_description_on_one_line_keep_their_columns(self):
        """A manual page's tagged paragraphs: most tags stand over their description, a short
        one on its first line; the description's lines, however many the translation takes,
        keep the column of the descriptions, the tag its own."""
        source = Source(self, "tags")
        rows = [("SMTP(S)", ["Uploading contents to an SMTP server means sending an email."], 1),
                ("TELNET", ["Telling curl to fetch a telnet URL starts an interactive session where it",
                            "sends what it reads on stdin and outputs what the server sends it."], 1),
                ("TFTP", ["curl can do TFTP downloads and uploads."], 0)]
        y = 80
        for tag, lines, below in rows:
            source.text(108, y, tag, size=10)
            for k, line in enumerate(lines):
                source.text(144, y + 12 * (k + below), line, size=10)
            y += 12 * (len(lines) + below) + 17
        wanted = "curl can do TFTP downloads and uploads."
        _, out, units = source.translated(lambda text: HAN[:30] if text == wanted else HAN[:2])
        texts = [u["sourceText"] for u in units]
        self.assertEqual(texts[-2:], ["TFTP", wanted])
        row = y - 12 - 17  # the last row's baseline
        on_row = sorted(r.x0 for c, r, o in engine_page_support.glyphs(out) if c in HAN and abs(o[1] - row) < 4)
        tag = [x for x in on_row if x < 143]
        self.assertEqual(len(tag), 2, on_row)  # the tag's own, in its column
        self.assertGreaterEqual(min(tag), 107.5)
        self.assertGreater(len(on_row), len(tag) + 5)  # the description's, in theirs

    def test_fields_side_by_side_in_one_frame_stay_apart(self):
        """A printout's page header: date, file name and page number in one ruled frame (two
        pages set side by side on the sheet), on one row."""
        source = Source(self, "header")
        frames = []
        for x0, x1 in ((24, 415), (427, 818)):
            frames += ["%g %g %g %g re S" % (x0, 595 - 57, x1 - x0, 15), "%g %g %g %g re S" % (x0, 36, x1 - x0, 559 - 57)]
        source.page.set_mediabox(fitz.Rect(0, 0, 842, 595))
        source.paint("0 G 1 w " + " ".join(frames))
        source.text(33, 53.5, "Mar 23, 10 23:34", size=8.8)
        source.text(207, 52, "LGPL-2.1", "bold")
        source.text(366, 53.5, "Page 1/10", size=8.8)
        source.text(36, 80, "The licence text of the first page stands in this frame.")
        _, out, units = source.translated(lambda text: HAN[:len(text) // 3])
        self.assertLessEqual({"LGPL-2.1", "Mar 23, 10 23:34", "Page 1/10"}, {u["sourceText"] for u in units})
        on_header = [r for c, r, o in engine_page_support.glyphs(out) if abs(o[1] - 53.5) < 2 and c in HAN]
        self.assertTrue(on_header)
        self.assertFalse([r for r in on_header if 110 < r.x0 < 200 or 270 < r.x0 < 360], on_header)

    def test_labels_stroked_over_their_glyphs_stay_whole(self):
        """A drawing's labels whose letters are stroked over as outlines (stems and bowls): the
        stems of a row of labels are no column rules cutting them between their letters."""
        source = Source(self, "lettering")
        labels = ["Ground return", "Reset input", "Supply rail"]
        outlines = []
        for row, label in enumerate(labels):
            y = 842 - (100 + 12 * row)
            end = source.text(60, 100 + 12 * row, label, size=8.5)
            stems = [60 + (end - 60) * k / 12 for k in range(12)]
            path = " ".join("%.1f %g m %.1f %g l %.1f %g %.1f %g %.1f %g c" % (
                x, y, x, y + 6, x + 1, y + 7, x + 2, y + 7, x + 3, y + 6) for x in stems)
            outlines.append(path + " S")
        source.paint("0 G 0.2 w " + " ".join(outlines))
        # A key's rounded frame (a browser's keyboard key) has its upright strokes at its sides
        # only: it stays what it is.
        def corner(cx, cy, start):  # a quarter circle of radius 2 round (cx, cy) in four curves
            at = [(cx + 2 * math.cos(math.radians(start + 7.5 * k)), cy + 2 * math.sin(math.radians(start + 7.5 * k)))
                  for k in range(13)]
            return " ".join("%.2f %.2f %.2f %.2f %.2f %.2f c" % (*at[k + 1], *at[k + 2], *at[k + 3])
                            for k in (0, 3, 6, 9))

        frame = "0 2 m 0 10 l %s 20 12 l %s 22 2 l %s 2 0 l %s S" % (
            corner(2, 10, 180), corner(20, 10, 90), corner(20, 2, 0), corner(2, 2, 270))
        source.paint("0 G 0.75 w q 1 0 0 1 200 700 cm " + frame + " Q")
        kinds = [velmora_tables._lettering(d) for d in source.page.get_drawings()]
        self.assertEqual(kinds, [True] * len(labels) + [False])
        _, _, units = source.translated(lambda text: HAN[:len(text) // 2])
        self.assertEqual([u["sourceText"] for u in units], labels)

    def test_headings_in_filled_panels_stay_apart_from_their_text(self):
        """A slide's coloured panels side by side (cells of a grid of fills), each a larger white
        heading over wrapped text: each heading is a unit of its own, at its size and colour."""
        source = Source(self, "panels")
        lines = ["The phase sets out what", "the team builds and how", "it measures the work."]
        headings = ["Plan", "Build", "Check"]
        for k, heading in enumerate(headings):
            x = 30 + 180 * k
            source.paint("%g 0.3 0.6 rg %g 450 180 250 re f" % (0.2 + 0.2 * k, x))
            source.text(x + 60, 170, heading, "bold", size=20, colour=(1, 1, 1))
            for j, line in enumerate(lines):
                source.text(x + 20, 200 + 14 * j, line, size=12, colour=(1, 1, 1))
        _, out, units = source.translated(lambda text: HAN[:max(2, len(text) // 3)])
        texts = [u["sourceText"] for u in units]
        self.assertEqual(sorted(texts), sorted(headings + [" ".join(lines)] * 3))
        heading = [s for b in out.get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
                   if s["text"].strip() and abs(s["origin"][1] - 170) < 3]
        self.assertEqual(len(heading), 3, heading)
        self.assertEqual({(round(s["size"]), s["color"]) for s in heading}, {(20, 0xFFFFFF)})

    def test_text_inside_a_page_border_keeps_its_paragraphs(self):
        """An office program's export of a web page draws a border round the page, and a ruled
        table on it makes that border a cell of its grid: the contents entries, the paragraph and
        the table's caption inside it are units each, as on a page without the border."""
        source = Source(self, "border")
        border = "0.93 G 30 w 72 28 m 72 814 l S 552 28 m 552 814 l S 57 799 m 567 799 l S 57 43 m 567 43 l S"
        table = " ".join("%g 300 m %g 380 l S" % (x, x) for x in (94, 250, 400, 520)) + \
            " " + " ".join("94 %g m 520 %g l S" % (y, y) for y in (300, 340, 380))
        source.paint("q %s Q q 0 G 0.5 w %s Q" % (border, table))
        texts = ["Table of Contents", "1.1. Console basics", "1.2. Unix-like filesystem", "1.3. Midnight Commander",
                 "There are several choices for the desktop on the system.", "Table 1.1. List of desktops"]
        for k, text in enumerate(texts):
            source.text(94, 180 + 15 * k + (20 if k >= 4 else 0) + (10 if k == 5 else 0), text, size=12)
        source.text(100, 480, "task package", size=12)
        source.text(256, 480, "popcon", size=12)
        source.text(406, 480, "size", size=12)
        _, _, units = source.translated(lambda text: HAN[:max(2, len(text) // 3)])
        self.assertEqual([u["sourceText"] for u in units][:len(texts)], texts)

    def test_a_sentence_mostly_of_coloured_code_keeps_its_own_colour(self):
        """Inline code in a colour of its own, longer than the words around it: the words are
        set again in their colour, the code in its own."""
        source = Source(self, "coloured")
        x = source.text(72, 100, "Use ", colour=(0.2, 0.2, 0.2))
        x = source.text(x, 100, "os.availableParallelism()", "mono", colour=(0.24, 0.47, 0.22))
        source.text(x, 100, " for this purpose.", colour=(0.2, 0.2, 0.2))
        src, out, _ = source.translated(lambda text: "请用 {v0} 来做这件事。")
        was, spans = ({s["text"].strip(): s["color"] for b in page.get_text("dict")["blocks"] for l in b.get("lines", [])
                       for s in l["spans"] if s["text"].strip()} for page in (src, out))
        def near(a, b):  # (a colour written again may differ in its last bit)
            return all(abs((a >> k & 255) - (b >> k & 255)) <= 2 for k in (0, 8, 16))

        self.assertTrue(near(spans["os.availableParallelism()"], was["os.availableParallelism()"]), spans)
        words = [c for t, c in spans.items() if "请" in t or "做" in t]
        self.assertTrue(words and all(near(c, was["Use"]) for c in words), spans)


if __name__ == "__main__":
    unittest.main()
