"""How the development engine reads a page's drawn layout (tools/engine-pack/pdf2zh).

Tables whose grid is drawn (strokes, thin fills, cell backgrounds side by side) give a unit a
cell, set inside it, numbers kept where they stand; text that paint drawn after it covers is
neither translated nor set again over the paint.
"""

import os
import string
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

import engine_page_support  # noqa: E402
from pdf2zh import velmora_math, velmora_removal_job, velmora_text_removal  # noqa: E402
from pdf2zh.velmora_units import Unit, UnitKind  # noqa: E402

SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型"
ROWS = [[("Path", "Mode", "Owner", "Group", "Size", "Purpose")],
        [("/etc/shadow", "-rw-r-----", "root", "shadow", "112", "secure user account data")],
        [("/etc/group", "-rw-r--r--", "root", "root", "2841", "group membership list kept"), "readable by all"]]
TOP, PITCH = 100, 30


def _columns():
    """Cells as a browser sets them: two points of padding, far less room between two cells'
    text than what parts the cells of a table without rules."""
    font, out = fitz.Font(fontfile=SERIF), [60.0]
    for k in range(len(ROWS[0][0])):
        out.append(out[-1] + max(font.text_length(row[0][k], 9) for row in ROWS) + 4)
    return out


COLUMNS = _columns()


def grid_items(style):
    """(kind, rect or line) of each piece of the grid, drawn in one of three ways."""
    bottom = TOP + PITCH * len(ROWS)
    if style == "cells":  # backgrounds side by side, alternately shaded
        return [("fill", fitz.Rect(x0, TOP + r * PITCH, x1, TOP + (r + 1) * PITCH), (0.93, 0.93, 0.93) if r % 2 else (1, 1, 1))
                for r in range(len(ROWS)) for x0, x1 in zip(COLUMNS, COLUMNS[1:])]
    items = []
    if style == "bevels":  # each cell's border a thin filled shape, a little apart from the next cell's
        for x0, x1 in zip(COLUMNS, COLUMNS[1:]):
            for x in (x0 + 0.8, x1 - 0.8):
                items.append(("shape", [fitz.Point(x - 0.4, TOP), fitz.Point(x + 0.4, TOP + 0.8),
                                        fitz.Point(x + 0.4, bottom - 0.8), fitz.Point(x - 0.4, bottom)]))
        return items
    for x in COLUMNS:
        items.append(("line", (fitz.Point(x, TOP), fitz.Point(x, bottom))) if style == "strokes"
                     else ("fill", fitz.Rect(x - 0.4, TOP, x + 0.4, bottom), (0, 0, 0)))
    for r in range(len(ROWS) + 1):
        y = TOP + r * PITCH
        items.append(("line", (fitz.Point(COLUMNS[0], y), fitz.Point(COLUMNS[-1], y))) if style == "strokes"
                     else ("fill", fitz.Rect(COLUMNS[0], y - 0.4, COLUMNS[-1], y + 0.4), (0, 0, 0)))
    return items


def draw_table(page, style):
    for item in grid_items(style):
        if item[0] == "line":
            page.draw_line(*item[1], color=(0, 0, 0), width=0.6)
        elif item[0] == "shape":
            shape = page.new_shape()
            shape.draw_polyline(item[1])
            shape.finish(color=None, fill=(0.4, 0.4, 0.4), closePath=True)
            shape.commit()
        else:
            page.draw_rect(item[1], color=None, fill=item[2], width=0)
    for r, row in enumerate(ROWS):
        cells, rest = row[0], row[1:]
        y = TOP + r * PITCH + 12
        for x, cell in zip(COLUMNS, cells):
            page.insert_text((x + 2, y), cell, fontsize=9, fontname="serif")
        for k, line in enumerate(rest):
            page.insert_text((COLUMNS[5] + 2, y + 11 * (k + 1)), line, fontsize=9, fontname="serif")


def bitmap_font_text(page, lines):
    """Lines as dvips sets TeX's bitmap fonts: a Type 3 font at 0.12 points whose FontBBox is
    [0 0 1 -1], each glyph a box within its own bounds, words parted by kerns."""
    doc = page.parent
    letters = string.ascii_lowercase
    procs = []
    for ch in letters:
        xref = doc.get_new_xref()
        doc.update_object(xref, "<<>>")
        doc.update_stream(xref, b"40 0 4 -60 36 0 d1 4 -60 32 60 re f")
        procs.append("/%s %d 0 R" % (ch, xref))
    font = doc.get_new_xref()
    doc.update_object(font, "<< /Type /Font /Subtype /Type3 /FontMatrix [1 0 0 -1 0 0] /FontBBox [0 0 1 -1] "
                      "/FirstChar 97 /LastChar 122 /Widths [%s] /Encoding << /Type /Encoding /Differences [97 %s] >> "
                      "/CharProcs << %s >> /Resources << >> >>"
                      % (" ".join(["40"] * len(letters)), " ".join("/" + c for c in letters), " ".join(procs)))
    shown = ["1 0 0 -1 72 %.2f Tm [%s] TJ" % (700 - 12 * i, " -28000 ".join("(%s)" % w for w in line.split()))
             for i, line in enumerate(lines)]
    content = doc.get_new_xref()
    doc.update_object(content, "<<>>")
    stream = "q 0.1 0 0 0.1 0 0 cm 10 0 0 10 0 0 cm BT /T3 0.12 Tf %s ET Q" % " ".join(shown)
    doc.update_stream(content, stream.encode())
    doc.xref_set_key(page.xref, "Contents", "%d 0 R" % content)
    doc.xref_set_key(page.xref, "Resources", "<< /Font << /T3 %d 0 R >> >>" % font)


# (each line's second word starts where the others' does)
BITMAP_ALIGNED = ["pump must be primed before the first start", "seal will run dry and wear out within",
                  "hose will hold for a year of daily use", "then wear out and leak from its joins"]


def paragraph(page, y, lines, size=10, x=60):
    for i, line in enumerate(lines):
        page.insert_text((x, y + i * 13), line, fontsize=size, fontname="serif")


class Layout(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def render(self, name, draw, answer=None):
        """The source page, the rendered page and the units; `answer` gives a unit's
        translation (Chinese half its length by default)."""
        source = os.path.join(self.tmp.name, name + ".pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        page.insert_font(fontname="serif", fontfile=SERIF)
        draw(page)
        doc.save(source)
        doc.close()
        answer = answer or (lambda text: HAN[:max(2, len(text) // 2)])
        return engine_page_support.translated_page(self, source, os.path.join(self.tmp.name, name), answer)

    glyphs = staticmethod(engine_page_support.glyphs)

    def new_glyphs(self, src, out):
        have = {(c, round(o[0]), round(o[1])) for c, _, o in self.glyphs(src)}
        return [(c, r) for c, r, o in self.glyphs(out) if (c, round(o[0]), round(o[1])) not in have]

    def test_a_drawn_grid_gives_each_cell_its_units(self):
        for style in ("strokes", "thin fills", "cells", "bevels"):
            with self.subTest(style=style):
                src, out, units = self.render("table-" + style.replace(" ", "-"), lambda page: draw_table(page, style))
                texts = {u["sourceText"]: u for u in units}
                for cell in ROWS[0][0] + ROWS[1][0][1:4] + ("secure user account data",):
                    self.assertIn(cell, list(texts))
                # A header row is translated like the body; a cell's wrapped lines make its unit.
                self.assertTrue(texts["Path"]["requiresTranslation"])
                self.assertIn("group membership list kept readable by all", list(texts))
                self.assertFalse(texts["112"]["requiresTranslation"])
                for u in units:
                    x0, x1 = u["bbox"][0], u["bbox"][2]
                    self.assertFalse(any(x0 + 1 < x < x1 - 1 for x in COLUMNS), u["sourceText"])
                # Nothing set anew crosses a column rule, and the numbers stay where they were.
                top, bottom = TOP, TOP + PITCH * len(ROWS)
                across = [c for c, r in self.new_glyphs(src, out)
                          if top < (r.y0 + r.y1) / 2 < bottom and any(r.x0 + 0.3 < x < r.x1 - 0.3 for x in COLUMNS)]
                self.assertEqual(across, [])
                for number in ("112", "2841"):
                    self.assertEqual(out.search_for(number), src.search_for(number))

    def test_a_lone_column_rule_through_a_header_rule_parts_the_header(self):
        """tbl draws one rule between two columns and the header's rule across it: no grid of
        three rules, but a table, whose header cells are two units set apart."""
        rows = [("Object", "Default Size"), ("box", "wide by half as high"), ("circle", "as wide as the box")]

        def draw(page):
            page.draw_line(fitz.Point(255, 100), fitz.Point(255, 150), color=(0, 0, 0), width=0.4)
            page.draw_line(fitz.Point(210, 115), fitz.Point(380, 115), color=(0, 0, 0), width=0.4)
            # (the header's cells centred, each with the space groff leaves after a word)
            page.insert_text((215, 111), "Object ", fontsize=10, fontname="serif")
            page.insert_text((259, 111), "Default Size ", fontsize=10, fontname="serif")
            for r, (name, text) in enumerate(rows[1:]):
                page.insert_text((218, 127 + 12 * r), name, fontsize=10, fontname="serif")
                page.insert_text((262, 127 + 12 * r), text, fontsize=10, fontname="serif")
        src, out, units = self.render("header-rule", draw)
        self.assertEqual(sorted(u["sourceText"] for u in units), sorted(cell for row in rows for cell in row))
        across = [c for c, r in self.new_glyphs(src, out) if r.y0 < 150 and r.x0 + 0.3 < 255 < r.x1 - 0.3]
        self.assertEqual(across, [])

    def test_a_table_without_rules_inside_a_ruled_cell_keeps_its_cells(self):
        """groff's hdtbl sample nests a table of aligned columns in each half of a ruled one:
        its rows are no paragraph of the cell."""
        rows = [("0", "1", "char", "10", "1024", "reg"), ("1", "2", "number", "11", "2048", "tab"),
                ("2", "4", "break", "12", "4096", "right-brace"), ("3", "8", "delim", "13", "8192", "missing")]

        def draw(page):
            page.draw_rect(fitz.Rect(225, 90, 465, 160), color=(0, 0, 0), width=0.5)
            page.draw_line(fitz.Point(331, 90), fitz.Point(331, 160), color=(0, 0, 0), width=0.5)
            for r, row in enumerate(rows):  # (a face a column, as hdtbl's sample sets them)
                for x, cell, face in zip((234, 270, 290, 341, 376, 411), row, ("tiro", "tiit", "tibo") * 2):
                    page.insert_text((x, 105 + 12 * r), cell, fontsize=10, fontname=face)
        _, _, units = self.render("nested-table", draw)
        # Each unit on one row, each figure of the first columns where it stands.
        self.assertEqual(sorted(round(u["bbox"][1]) for u in units if u["bbox"][3] - u["bbox"][1] < 20),
                         sorted(round(u["bbox"][1]) for u in units))
        numbers = sorted(u["sourceText"] for u in units if u["kind"] == "number")
        self.assertEqual(numbers, sorted(cell for row in rows for cell in (row[0], row[3])))

    def test_a_spreadsheet_without_rules_gives_each_cell_its_unit(self):
        """A spreadsheet writes each cell on its own, an em or so from the next one, closer
        than the gap that parts cells alone; the columns start at one place on every row."""
        rows = [("-rw-r-----", "root", "shadow", "secure user account data"),
                ("-rw-r--r--", "root", "root", "user account information"),
                ("-rw-r--r--", "root", "root", "group membership list"),
                ("-r--r-----", "root", "root", "rules for privilege escalation")]
        font = fitz.Font(fontfile=SERIF)
        columns = [60.0]
        for k in range(3):
            columns.append(columns[-1] + max(font.text_length(row[k], 10) for row in rows) + 10)

        def draw(page):
            for r, row in enumerate(rows):
                for x, cell in zip(columns, row):
                    page.insert_text((x, 100 + 13 * r), cell, fontsize=10, fontname="serif")
        _, _, units = self.render("spreadsheet", draw)
        self.assertEqual(sorted(u["sourceText"] for u in units), sorted(cell for row in rows for cell in row))

    def test_a_paragraph_in_a_bitmap_font_of_no_size_is_one_unit_and_translated(self):
        """dvips sets TeX's bitmap fonts as Type 3 fonts at 0.12 points with a FontBBox of no
        height, words parted by kerns (the reader gives each word a line of its own), their
        starts aligned from row to row by chance."""
        for lines in (["the pump must be primed before the first start", "or its seals will run dry and wear out",
                       "within a few hours of use"], BITMAP_ALIGNED):
            with self.subTest(lines=lines[0]):
                src, out, units = self.render("bitmap-font", lambda page: bitmap_font_text(page, lines))
                self.assertEqual([u["sourceText"] for u in units], [" ".join(lines)])
                # (lines of about 10 points)
                self.assertGreater(units[0]["bbox"][3] - units[0]["bbox"][1], (len(lines) - 1) * 8)
                text = out.get_text()
                self.assertIn(HAN[:4], text)
                self.assertNotIn("pump", text)

    def test_a_spreadsheet_row_read_as_one_line_is_parted_at_the_column(self):
        """Where a code's letters are wide ("AM", "AW"), its cell comes within a space of the
        next one and a reader joins both into one line (the row's last cell, far right, apart);
        the name still starts its column, and its translation is set there, both on the row's
        baseline."""
        rows = [("AD", "Andorra", "Europe/Andorra"), ("AE", "United Arab Emirates", "Asia/Dubai"),
                ("AM", "Armenia", "Asia/Yerevan"), ("AO", "Angola", "Africa/Luanda"), ("AW", "Aruba", "America/Aruba"),
                ("AZ", "Azerbaijan", "Asia/Baku")]

        sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
        # Under the table, a line of prose whose word spaces are stretched alike, one word
        # starting at the names' column: no cell.
        prose = "Old codes stay in the list that the agency keeps.".split()
        space = 81.1 - 57.7 - fitz.Font(fontfile=sans).text_length(prose[0], 10)

        def draw(page):
            page.insert_font(fontname="sans", fontfile=sans)
            for r, row in enumerate(rows):
                for x, cell in zip((57.7, 81.1, 200.0), row):
                    page.insert_text((x, 100 + 12.8 * r), cell, fontsize=10, fontname="sans")
            x = 57.7
            for word in prose:
                page.insert_text((x, 200), word, fontsize=10, fontname="sans")
                x += fitz.Font(fontfile=sans).text_length(word, 10) + space
        _, out, units = self.render("wide-codes", draw)
        self.assertEqual([u["sourceText"] for u in units], [cell for row in rows for cell in row] + [" ".join(prose)])
        # Each row: its code's translation at the first column, its name's at the second.
        han = {(round(r.x0), round(o[1])) for c, r, o in self.glyphs(out) if c in HAN}
        for r in range(len(rows)):
            self.assertEqual({x for x, y in han if y == round(100 + 12.8 * r) and x in (58, 81)}, {58, 81}, rows[r])

    def test_a_lone_shaded_word_and_a_frame_part_no_sentence(self):
        line = "The value of the counter is read by the parser before each pass."

        def draw(page):
            page.draw_rect(fitz.Rect(125, 91, 170, 104), color=None, fill=(0.9, 0.9, 0.9))  # inline code's box
            page.draw_rect(fitz.Rect(50, 80, 500, 120), color=(0, 0, 0), width=0.5)  # a note's frame
            paragraph(page, 100, [line])
        _, _, units = self.render("inline-box", draw)
        # The words on the grey box are inline code: held as a placeholder, in the one sentence.
        self.assertEqual([u["sourceText"] for u in units], ["The value of {v0} is read by the parser before each pass."])

    def test_text_under_later_paint_is_left_as_it_is(self):
        hidden = ["The parser reads the definitions and builds a tree of nodes that the",
                  "later stages walk in turn, each of them keeping its own name and type."]
        shown = ["Each node holds its name, its type and the nodes under it, in order."]

        def draw(page, one_object, tools):
            if one_object:  # all lines in one text object, as Cairo writes them
                page.insert_text((60, 40), hidden + [""] * 4 + shown, fontsize=10, fontname="serif", lineheight=1.3)
            else:
                paragraph(page, 40, hidden)
                paragraph(page, 118, shown)
            # The bar, painted after the text it covers, with a title of its own on it.
            page.draw_rect(fitz.Rect(0, 20, 595, 70), color=None, fill=(1, 1, 1))
            page.insert_text((60, 50), "Contents", fontsize=12, fontname="serif")
            if tools:  # a browser's bar: a search box's frame and a menu icon, across the covered lines
                page.draw_rect(fitz.Rect(150, 33, 560, 60), color=(0.6, 0.6, 0.6), width=1)
                for y in (36, 42, 48, 54):
                    page.draw_rect(fitz.Rect(20, y, 40, y + 1.5), color=None, fill=(0.27, 0.27, 0.27))
        for one_object, tools in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(one_object=one_object, tools=tools):
                src, out, units = self.render("covered-%s-%s" % (one_object, tools),
                                              lambda page: draw(page, one_object, tools))
                texts = [u["sourceText"] for u in units]
                self.assertIn(shown[0], texts)
                self.assertIn("Contents", texts)
                self.assertFalse(any("parser" in t or "later stages" in t for t in texts), texts)
                over = [c for c, r in self.new_glyphs(src, out) if r.y1 < 70 and not (45 - 12 < r.y0 and r.y1 < 55)]
                self.assertEqual(over, [])
                # The covered glyphs stay in the page's text under the bar, as they were.
                self.assertTrue(out.search_for("builds a tree"))

    def test_labels_drawn_again_as_outlines_lose_the_outlines_with_their_text(self):
        # A drawing program's export: each label's glyphs as text and, at the same place, as
        # stroked paths of their outlines (here a shape inside each glyph's ink). With most of a
        # label's glyphs doubled, its outlines go with its text; a mark inside one or two of its
        # glyphs, the label's frame and the drawing's shapes stay as they were. (Filled outlines
        # drawn after the text are paint over it: that label is left as it is.)
        label = "Check the input"

        def draw(page, doubled):
            page.draw_rect(fitz.Rect(50, 80, 250, 110), color=(0, 0, 0), width=1)
            page.insert_text((60, 100), label, fontsize=12, fontname="serif")
            page.draw_circle((400, 200), 30, color=(0, 0, 0), fill=(0.9, 0.8, 0.7))
            for _, box, (_, base) in [c for c in self.glyphs(page) if c[2][1] == 100][:doubled]:
                x0, x1 = box.x0, box.x1
                shape = [fitz.Point(x0 + 0.2 * (x1 - x0), base), fitz.Point((x0 + x1) / 2, base - 7),
                         fitz.Point(x1 - 0.2 * (x1 - x0), base), fitz.Point((x0 + x1) / 2, base - 2)]
                page.draw_polyline(shape + shape[:1], color=(0, 0, 0), width=0.2)

        def drawn(page):
            return sorted((round(d["rect"].x0), round(d["rect"].y0), round(d["rect"].x1), round(d["rect"].y1))
                          for d in page.get_drawings())

        glyphs = len(label.replace(" ", ""))
        for doubled, outlines_stay in ((glyphs, False), (glyphs - 5, False), (1, True), (2, True)):
            with self.subTest(doubled=doubled):
                src, out, units = self.render("outlined-%d" % doubled, lambda page: draw(page, doubled))
                self.assertIn(label, [u["sourceText"] for u in units])
                self.assertEqual(len(drawn(src)), 2 + doubled)
                # The frame (leftmost) and the circle (rightmost) always stay.
                kept = drawn(src) if outlines_stay else drawn(src)[:1] + drawn(src)[-1:]
                self.assertEqual(drawn(out), kept)
                self.assertFalse(out.search_for("input"))

    def test_boxes_and_rules_in_glyph_cells_are_no_outlines(self):
        # A browser's rounded box behind each one-letter code token and a dotted rule under
        # each letter lie inside the glyphs' cells too; they are no outlines and stay.
        doc = fitz.open()
        page = doc.new_page(width=200, height=200)
        page.insert_text((60, 100), "a b c d", fontsize=10, fontname="helv")
        for _, box, (_, base) in self.glyphs(page):
            page.draw_oval(fitz.Rect(box.x0 - 0.5, base - 10.5, box.x1 + 0.5, base + 2.5), color=None, fill=(0.9, 0.9, 0.9))
            page.draw_line((box.x0, base + 1.5), (box.x1, base + 1.5), width=0.3, dashes="[1] 0")
        before = len(page.get_drawings())
        removed = velmora_removal_job.remove_glyphs(doc, page, velmora_removal_job.RemovalJob([fitz.Rect(55, 85, 120, 105)]))
        self.assertEqual((removed, len(page.get_drawings())), (7, before))

    def test_text_under_a_code_box_is_not_set_again_with_the_code(self):
        """A page's hidden link ("Skip to content") under the grey box of the inline code that
        opens the first line: the code is set again with its box, without the link's glyphs
        that the box hid."""
        mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
        rest = ": Alias for the single-byte encoding, which the reader maps one to one."

        def draw(page):
            page.insert_font(fontname="mono", fontfile=mono)
            page.insert_text((30, 40), "Skip to content", fontsize=9, fontname="serif")
            page.draw_rect(fitz.Rect(44, 29, 92, 42), color=None, fill=(0.95, 0.95, 0.95))
            page.insert_text((46, 39), "'binary'", fontsize=9, fontname="mono")
            page.insert_text((46 + fitz.Font(fontfile=mono).text_length("'binary'", 9) + 2, 39), rest, fontsize=9,
                             fontname="serif")
        src, out, units = self.render("code-box-over-text", draw, lambda text: "{v0}" + HAN[:12])
        self.assertEqual([u["sourceText"] for u in units], ["{v0}" + rest])
        # What is drawn over the box, wherever the translation set it: the code's glyphs alone.
        box = max(d["seqno"] for d in out.get_drawings() if d.get("fill") and abs(d["fill"][0] - 0.95) < 0.01)
        over_box = [chr(c[0]) for s in out.get_texttrace() if s["seqno"] > box and s["font"] != "DejaVuSansMono"
                    for c in s["chars"] if chr(c[0]).strip() and chr(c[0]) not in HAN
                    and 40 < c[3][0] and c[3][2] < 100 and c[3][3] < 44]
        self.assertEqual(over_box, [])
        self.assertTrue(out.search_for("'binary'"))

    def test_a_link_printed_under_the_first_line_is_not_set_again(self):
        """A browser's "Skip to content" link printed where the page's first line is then drawn
        over it, the grey boxes of the line's inline code painted over parts of it: the line is
        one unit of its own words, and no glyph of the link is drawn again, with the line or
        with its code."""
        mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
        serif, code = fitz.Font(fontfile=SERIF), fitz.Font(fontfile=mono)
        link = "Skip to content"
        cases = [  # (the line's words and code, in turn)
            ("a box over the link's end", ["When called, ", "rl.prompt()", " will resume the input stream if paused."]),
            ("boxes over most of it", ["If ", "terminal", " is ", "true", " for this instance then the stream is kept."]),
        ]
        for name, parts in cases:
            def draw(page):
                page.insert_font(fontname="mono", fontfile=mono)
                page.insert_text((30, 40), link, fontsize=9, fontname="helv", color=(0.24, 0.48, 0.22))
                page.draw_rect(fitz.Rect(28, 60, 300, 80), color=None, fill=(0.95, 0.95, 0.95))  # a block of code
                page.insert_text((34, 73), "npm install readline", fontsize=8, fontname="mono")
                x = 28
                for k, part in enumerate(parts):
                    if k % 2:  # inline code on its grey box
                        width = code.text_length(part, 8)
                        page.draw_rect(fitz.Rect(x, 30, x + width + 2, 42), color=None, fill=(0.95, 0.95, 0.95))
                        page.insert_text((x + 1, 38.5), part, fontsize=8, fontname="mono")
                        x += width + 2
                    else:
                        page.insert_text((x, 38.5), part, fontsize=9, fontname="serif")
                        x += serif.text_length(part, 9)
            with self.subTest(name):
                src, out, units = self.render("overprinted-link-%d" % len(parts), draw,
                                              lambda text: "".join(HAN[:4] + "{v%d}" % k for k in range(text.count("{v"))) + HAN[:8])
                texts = [u["sourceText"] for u in units if "npm" not in u["sourceText"]]
                self.assertEqual(len(texts), 1, texts)
                self.assertTrue(texts[0].startswith(parts[0].strip()) and "Skip" not in texts[0], texts)
                have = {(c["c"], round(c["origin"][0]), round(c["origin"][1])) for b in src.get_text("rawdict")["blocks"]
                        for l in b.get("lines", ()) for sp in l["spans"] for c in sp["chars"]}
                drawn = [c["c"] for b in out.get_text("rawdict")["blocks"] for l in b.get("lines", ())
                         for sp in l["spans"] if sp["font"] == "Helvetica" for c in sp["chars"]
                         if c["c"].strip() and (c["c"], round(c["origin"][0]), round(c["origin"][1])) not in have]
                self.assertEqual(drawn, [])

    def test_a_line_printed_over_part_of_another_reads_after_it(self):
        # The last word of a paragraph over the start of a link a browser printed there: the
        # link shows past the word, and reads after it, not letter by letter between its letters.
        def draw(page):
            page.insert_text((30, 40), "Skip to content", fontsize=9, fontname="helv", color=(0.24, 0.48, 0.22))
            page.insert_text((28, 38.5), "produce.", fontsize=9, fontname="serif")
        _, _, units = self.render("over-a-link", draw)
        self.assertEqual([u["sourceText"].replace(" ", "") for u in units], ["produce.Skiptocontent"])

    def test_a_code_box_broken_with_its_line_goes_with_each_part(self):
        """Inline code a browser breaks at the end of a line: its box runs on past the line's
        end, and its second part's box from before the line's start. Each part is set again
        on a box of its own width, and neither old box stays behind under the translation."""
        mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
        font, grey = fitz.Font(fontfile=mono), (0.93, 0.94, 0.95)
        first = "Heaps are binary trees for which every parent node is at most its children, as"
        end = 60 + fitz.Font(fontfile=SERIF).text_length(first + " ", 10)

        def draw(page):
            page.insert_font(fontname="mono", fontfile=mono)
            # Both parts of the box: the first past the line's end, the second from before its start.
            page.draw_rect(fitz.Rect(end - 1, 91, end + 120, 103), color=None, fill=grey)
            page.draw_rect(fitz.Rect(-20, 104, 60 + font.text_length("heap[2*k+2]", 9) + 1, 116), color=None, fill=grey)
            page.insert_text((60, 100), first, fontsize=10, fontname="serif")
            page.insert_text((end, 100), "heap[k] <=", fontsize=9, fontname="mono")
            page.insert_text((60, 113), "heap[2*k+2]", fontsize=9, fontname="mono")
            page.insert_text((60 + font.text_length("heap[2*k+2] ", 9), 113), "for all k, counting from zero.",
                             fontsize=10, fontname="serif")
        _, out, units = self.render("broken-code-box", draw, lambda text: HAN[:8] + "{v0}{v1}" + HAN[:6])
        self.assertEqual(len(units), 1)
        mono_glyphs = [r for s in out.get_texttrace() if s["font"] == "DejaVuSansMono" for _, _, _, r in s["chars"]]
        boxes = [d["rect"] for d in out.get_drawings() if d.get("fill") and abs(d["fill"][0] - grey[0]) < 0.01]
        self.assertEqual(len(boxes), 2, boxes)
        for box in boxes:
            inside = [r for r in mono_glyphs if box.x0 - 1 <= r[0] and r[2] <= box.x1 + 1 and box.y0 <= (r[1] + r[3]) / 2 <= box.y1]
            self.assertTrue(inside, box)
            self.assertLess(box.x1 - max(r[2] for r in inside), 2, box)
            self.assertLess(min(r[0] for r in inside) - box.x0, 2, box)

    def test_a_link_over_part_of_a_run_of_code_keeps_to_that_part(self):
        """A name and its type set in a code face side by side ("user <number>"), the type a
        link with its underline: they are held as one run, and where the run is set again the
        link and its underline stay under the type alone."""
        mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
        font = fitz.Font(fontfile=mono)
        name_end = 60 + font.text_length("user  ", 9)
        link = fitz.Rect(name_end, 91, name_end + font.text_length("<number>", 9), 102)
        green = (0.24, 0.48, 0.22)

        def draw(page):
            page.insert_font(fontname="mono", fontfile=mono)
            page.draw_rect(fitz.Rect(58, 91, 60 + font.text_length("user", 9) + 2, 102), color=None,
                           fill=(0.95, 0.95, 0.95))
            page.insert_text((60, 100), "user  ", fontsize=9, fontname="mono")
            page.insert_text((name_end, 100), "<number>", fontsize=9, fontname="mono", color=green)
            page.draw_line((link.x0, 101.5), (link.x1, 101.5), color=green, width=0.75)
            page.insert_link({"kind": fitz.LINK_URI, "uri": "https://example.org/number", "from": link})
            page.insert_text((link.x1 + 4, 100), "The number of milliseconds the CPU has spent in user mode.",
                             fontsize=9, fontname="serif")
        _, out, units = self.render("link-in-code", draw, lambda text: "{v0}" + HAN[:16])
        self.assertEqual([u["sourceText"] for u in units], ["{v0} The number of milliseconds the CPU has spent in user mode."])
        opening = min(r.x0 for c, r, _ in self.glyphs(out) if c == "<")
        (moved,) = out.get_links()
        self.assertGreater(moved["from"].x0, opening - 1)
        underline = [d["rect"] for d in out.get_drawings() if d.get("color") and abs(d["color"][0] - green[0]) < 0.02]
        self.assertTrue(underline)
        self.assertTrue(all(r.x0 > opening - 1 for r in underline), (underline, opening))

    def test_entries_of_a_table_of_contents_stand_apart(self):
        entries = ["4.1. Normal Unix authentication", "4.2. Managing account and password information",
                   "4.3. Good password", "4.4. Creating encrypted password"]
        _, _, units = self.render("contents", lambda page: paragraph(page, 100, entries))
        self.assertEqual([u["sourceText"] for u in units], entries)

    def test_labels_beside_a_paragraph_stand_apart(self):
        """A stack of labels set flush right against the text column, as a class's guide sets
        the environments it names, beside a paragraph that goes on past them."""
        body = ["Several theorem-like environments are predefined in the document class,",
                "and each of them sets its heading in bold and its text in italics, as the",
                "following lines show for the most common ones of them in turn below."]
        labels = ["corollary (env.)", "definition (env.)", "lemma (env.)"]
        font = fitz.Font(fontfile=SERIF)

        def draw(page):
            # In TeX's order, the labels after the first line: a reader puts them in its block.
            writer = fitz.TextWriter(page.rect)
            writer.append((150, 100), body[0], font=font, fontsize=10)
            for k, label in enumerate(labels):
                writer.append((150 - 4 - font.text_length(label, 9), 100 + 2 + 13 * k), label, font=font, fontsize=9)
            for k, line in enumerate(body[1:], 1):
                writer.append((150, 100 + 13 * k), line, font=font, fontsize=10)
            writer.write_text(page)
        src, out, units = self.render("labels", draw)
        texts = [u["sourceText"] for u in units]
        self.assertIn(" ".join(body), texts)
        for label in labels:
            self.assertIn(label, texts)
        self.assertEqual(self.overlapping(src, out), [])

    def test_a_run_in_label_is_a_unit_of_its_own(self):
        """A bold label opening a paragraph an em before its text ("Note:") is translated as a
        label, apart from its text, which goes on under it; a bold name and a colon a word space
        before its text (an option a TeX manual defines), and a bold word with a colon that a
        paragraph wraps to the start of a later line, stay in their sentences."""
        bold = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf"
        note = ["When no prefix character is given, native mode is the default. It packs or",
                "unpacks data based on the platform and compiler on which the interpreter was",
                "built, and the result of packing a given structure includes pad bytes."]
        option = "the package lets no float stand inside another environment."
        later = ["The size of the buffer is checked before any data is read from it, and the",
                 "Default: value of the offset is zero when the caller gives none of its own."]

        def draw(page):
            page.insert_font(fontname="bold", fontfile=bold)
            label = fitz.Font(fontfile=bold).text_length("Note:", 10)
            page.insert_text((60, 100), "Note:", fontsize=10, fontname="bold")
            page.insert_text((60 + label + 10, 100), note[0], fontsize=10, fontname="serif")
            paragraph(page, 113, note[1:])
            paragraph(page, 200, later[:1])
            page.insert_text((60, 213), "Default:", fontsize=10, fontname="bold")
            page.insert_text((60 + fitz.Font(fontfile=bold).text_length("Default: ", 10), 213), later[1][9:],
                             fontsize=10, fontname="serif")
            page.insert_text((60, 300), "endfloat:", fontsize=10, fontname="bold")
            page.insert_text((60 + fitz.Font(fontfile=bold).text_length("endfloat: ", 10), 300), option,
                             fontsize=10, fontname="serif")
        src, out, units = self.render("run-in-label", draw)
        texts = [u["sourceText"] for u in units]
        self.assertEqual(texts[:2], ["Note:", " ".join(note)])
        self.assertEqual(len(texts), 4)
        self.assertIn("Default:", texts[2])
        self.assertEqual(texts[3], "<b>endfloat:</b> " + option)
        self.assertEqual(self.overlapping(src, out), [])

    def test_a_tall_formula_takes_no_glyphs_of_the_line_above(self):
        """A radical's box reaches up over the line above (amsmath's guide: "their contents,
        \\smash" over "\\sqrt{x}+\\sqrt{y}"): what its run sets again at its new place is its
        own glyphs alone, not the glyphs of that line that the removal took too."""
        objects = velmora_math.PageObjects()
        baseline = 597.7
        run = velmora_math.HeldRun(106.9, 582.8, 167.7, 600.2, baseline, "\u221ax", "math")
        objects.hold(Unit("u", 1, 0, "{v0}", UnitKind.FORMULA, True, [106.9, 582.8, 167.7, 600.2], 10.0, 0,
                          objects=[run]), "{v0}", [None] * 4)
        objects.measure({"u": 10.0})
        glyph = lambda x, y, middle: velmora_text_removal.Taken("F1", 65, False, (10, 0, 0, -10, x, y), (x + 2, y - 3),
                                                                 (x + 2, middle))
        radical, letter, above = glyph(107, 590.5, 591.5), glyph(115, baseline, 595.2), glyph(120, 585.7, 583.3)
        self.assertEqual(objects.collect([radical, letter, above], {"u"}), set())
        self.assertEqual(objects.glyphs[chr(velmora_math.OBJECT_BASE)], [radical, letter])

    def overlapping(self, src, out):
        """Pairs of glyphs on different lines covering each other, one of them set anew."""
        glyphs = self.glyphs(out)
        have = {(c, round(o[0]), round(o[1])) for c, _, o in self.glyphs(src)}
        pairs = []
        for c, r, o in glyphs:
            if (c, round(o[0]), round(o[1])) in have:
                continue
            for d, q, p in glyphs:
                if abs(o[1] - p[1]) >= 1.0 and (r & q).get_area() > 0.25 * min(r.get_area(), q.get_area()):
                    pairs.append((c, d))
        return pairs


if __name__ == "__main__":
    unittest.main()
