"""Lists as the development engine sets them again (tools/engine-pack/pdf2zh): a bullet and a
definition's term stay apart from their text, which keeps its own left edge."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

import engine_page_support  # noqa: E402

SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
SERIF_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed-Bold.ttf"
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型" * 4
SIZE = 10.0


class Lists(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.font = fitz.Font(fontfile=SERIF)

    def render(self, name, rows, answer, discs=()):
        """The source page, the rendered page and the units of a page of `rows`: (x, y, text)
        each, and of filled circles at `discs` ((x, y) centres); `answer(source text)` is the
        translation of a unit."""
        source = os.path.join(self.tmp.name, name + ".pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        writer = fitz.TextWriter(page.rect)
        for x, y, text, *face in rows:
            writer.append((x, y), text, font=face[0] if face else self.font, fontsize=SIZE)
        writer.write_text(page)
        for centre in discs:
            page.draw_circle(centre, 2.0, color=None, fill=(0, 0, 0))
        doc.save(source)
        doc.close()
        return engine_page_support.translated_page(self, source, os.path.join(self.tmp.name, name), answer)

    glyphs = staticmethod(engine_page_support.glyphs)

    def on_row(self, page, y):
        return sorted([(r.x0, r.x1, c) for c, r, o in self.glyphs(page) if abs(o[1] - y) < 0.5 * SIZE])

    def test_a_symbol_term_is_kept_and_its_description_keeps_its_edge(self):
        """A manual page's list of suffixes: a quoted letter, then its description further right."""
        terms = ["\u2018b\u2019", "\u2018c\u2019", "\u2018M\u2019", "'k'"]
        rows = []
        for k, term in enumerate(terms):
            rows += [(144, 100 + 17 * k, term), (180, 100 + 17 * k, "for units of 1024 bytes, rounding up")]
        src, out, units = self.render("suffixes", rows, lambda text: HAN[:len(text) // 2])
        by_text = {u["sourceText"]: u for u in units}
        for k, term in enumerate(terms):
            with self.subTest(term=term):
                self.assertFalse(by_text[term]["requiresTranslation"])
                row = self.on_row(out, 100 + 17 * k)
                self.assertEqual("".join(c for x0, _, c in row if x0 < 170), term)
                self.assertGreater(min(x0 for x0, _, c in row if x0 > 170), 179.5)

    def test_a_term_set_again_stays_apart_from_its_description(self):
        """A word term whose translation is wider than the term: it takes at most part of the
        room before the description, never all of it up to the description's first glyph."""
        start = 144 + self.font.text_length("Tests", SIZE) + 30
        rows = [(144, 100, "Tests"), (start, 100, "Tests return a true or false value."),
                (144, 117, "Actions"), (start, 117, "Actions have side effects on the file.")]
        answers = {"Tests": HAN[:5], "Actions": HAN[:6]}
        src, out, units = self.render("terms", rows, lambda text: answers.get(text, HAN[:len(text) // 2]))
        for y in (100, 117):
            with self.subTest(y=y):
                row = self.on_row(out, y)
                term = [x1 for x0, x1, _ in row if x0 < start - 1]
                text = [x0 for x0, _, _ in row if x0 >= start - 1]
                self.assertTrue(term and text)
                self.assertGreaterEqual(min(text), start - 0.5)
                self.assertLessEqual(max(term), start - SIZE + 0.5)

    def test_bullets_stay_where_they_stand_and_items_keep_their_edge(self):
        """An office program's bullets: a glyph, then the item's text at a tab stop, its later
        lines under the text."""
        items = [["The first item of the list runs over two lines of the page, as", "long items do here."],
                 ["A second item, short."],
                 ["The third item of the list runs over two lines of the page too,", "and ends here."]]
        rows, y, firsts = [], 100, []
        for item in items:
            rows.append((80, y, "\u2022"))
            firsts.append(y)
            for line in item:
                rows.append((98, y, line))
                y += 13
            y += 4
        src, out, units = self.render("bullets", rows, lambda text: HAN[:max(2, len(text) // 2)])
        self.assertEqual([r for c, r, _ in self.glyphs(out) if c == "\u2022"],
                         [r for c, r, _ in self.glyphs(src) if c == "\u2022"])
        for y in firsts:
            with self.subTest(y=y):
                row = [x0 for x0, _, c in self.on_row(out, y) if c != "\u2022"]
                self.assertTrue(row)
                self.assertAlmostEqual(min(row), 98, delta=1.0)

    def test_an_item_after_a_drawn_bullet_is_never_centred(self):
        """A browser paints its bullets as shapes: an item of one line whose middle happens to
        fall on the page's keeps its left edge."""
        items = ["The system is connected to the network while it boots up.",
                 "The system is not connected to the network while it boots."]
        x0 = (595 - self.font.text_length(items[0], SIZE)) / 2
        rows = [(x0, 100 + 26 * k, item) for k, item in enumerate(items)]
        discs = [(x0 - 12, 100 + 26 * k - 3.5) for k in range(len(items))]
        src, out, units = self.render("drawn", rows, lambda text: HAN[:len(text) // 3], discs)
        for k in range(len(items)):
            with self.subTest(item=k):
                row = self.on_row(out, 100 + 26 * k)
                self.assertTrue(row)
                self.assertAlmostEqual(row[0][0], x0, delta=1.0)


    def test_lines_that_end_no_text_stay_units_of_their_own(self):
        """A column of names one to a line (its widest line sets the block's edge, so the next
        name never "would have fitted"), and a bold term under the sentence before it."""
        names = ["Orange", "PaleGoldenrod", "PaleTurquoise", "PapayaWhip", "LightGoldenrodYellow", "Peru"]
        cases = [
            ("names", [(72, 100 + 12 * k, name) for k, name in enumerate(names)], names),
            ("term", [(72, 100, "The name of the member being defined (for example RED)."),
                      (72, 114, "start:", fitz.Font(fontfile=SERIF_BOLD)),
                      (72, 128, "The start value for the enumeration; the default is one.")],
             ["The name of the member being defined (for example RED).", "start:",
              "The start value for the enumeration; the default is one."]),
        ]
        for name, rows, texts in cases:
            with self.subTest(name):
                units = self.render(name, rows, lambda text: HAN[:len(text) // 2])[2]
                self.assertEqual([u["sourceText"].replace("<b>", "").replace("</b>", "") for u in units], texts)


if __name__ == "__main__":
    unittest.main()
