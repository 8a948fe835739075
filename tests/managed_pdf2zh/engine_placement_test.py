"""How the development engine places a translation on the page (tools/engine-pack/pdf2zh).

Pages made here hold one placement rule each: the free room below a unit is used before its
text shrinks, paragraphs of one source size come out at one size, nothing is set below 0.6 of
its source size (nor small print below 5 pt), first-line indents stay, no line starts with a
closing mark after a code token; form widgets stay with their fields and values, untranslated; a link whose text moves
takes its area, colour and underline along, a link to another page too.
"""

import os
import statistics
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_to_record  # noqa: E402
from pdf2zh import velmora_layout as layout  # noqa: E402
from pdf2zh import velmora_page_lines  # noqa: E402

# The pages made here are set in a face the engine does not carry, so its own lines stand apart.
SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
OUR_FONTS = ("DroidSansFallback", "DejaVuSans", "DejaVuSans-Bold", "DejaVuSans-Oblique", "DejaVuSerif",
             "DejaVuSerif-Bold", "DejaVuSerif-Italic", "DejaVuSansMono", "DejaVuSansMono-Bold")
LM_ROMAN = "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf"  # fonts-lmodern
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型程序可以从中读取值再写回"
PARAGRAPH = ["The parser reads the definitions and builds a tree of nodes that the",
             "later stages walk in turn, each of them keeping its own name and type."]


def han(count):
    return "".join(HAN[i % len(HAN)] for i in range(count)) + "。"


def make_page(path, draw):
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="serif", fontfile=SERIF)
    draw(doc, page)
    doc.save(path)
    doc.close()


def text(page, x, y, lines, size=11, pitch=14, color=(0, 0, 0)):
    for i, line in enumerate(lines):
        page.insert_text((x, y + i * pitch), line, fontsize=size, fontname="serif", color=color)


def our_spans(page):
    """(text, rect, size, colour) of each span set in the engine's fonts."""
    return [(s["text"], fitz.Rect(s["bbox"]), s["size"], s["color"])
            for b in page.get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
            if s["font"].split("+")[-1] in OUR_FONTS and s["text"].strip()]


class Placement(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def render(self, name, draw, translate):
        """The rendered page (open), its result and the prepared units."""
        source = os.path.join(self.tmp.name, name + ".pdf")
        make_page(source, draw)
        prepared = engine.prepareRun(source, [1], "en", "zh", {})
        run_id = prepared["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
        translations = {u["unitId"]: translate(u) for u in units if u["requiresTranslation"]}
        translations = {k: v for k, v in translations.items() if v is not None}
        result = engine.renderPages(run_id, translations, os.path.join(self.tmp.name, name))[0]
        self.assertNotEqual(result["status"], "failed", result.get("error"))
        doc = fitz.open(result["artifactPath"])
        self.addCleanup(doc.close)
        return doc[0], result, units

    def test_room_below_is_used_before_the_text_shrinks(self):
        # A translation that needs about four lines of a two-line box; below it free room, or a
        # rule drawn right under it, which leaves none.
        for blocked in (False, True):
            with self.subTest(blocked=blocked):
                def draw(doc, page):
                    text(page, 72, 100, PARAGRAPH, size=11)
                    if blocked:
                        page.draw_line((72, 121), (470, 121), width=0.5)
                    text(page, 72, 800, ["42"], size=9)

                page, result, units = self.render("room", draw, lambda u: han(100))
                self.assertEqual(result["fallbackUnitCount"], 0)
                spans = our_spans(page)
                box = fitz.Rect(next(u["bbox"] for u in units if u["sourceText"].startswith("The parser")))
                sizes = {round(s, 1) for _, _, s, _ in spans}
                if not blocked:
                    self.assertEqual(sizes, {11.0})
                    self.assertGreater(max(r.y1 for _, r, _, _ in spans), box.y1 + 11)
                else:
                    self.assertLess(max(sizes), 11.0)
                    self.assertGreaterEqual(min(sizes), 0.6 * 11 - 0.01)
                    self.assertTrue(all(r.y1 <= 121.5 for _, r, _, _ in spans))

    def test_a_paragraph_keeps_to_its_column_and_above_the_next_paragraph(self):
        # Two columns; the right one stops short, leaving room beside the left column's first
        # paragraph. That paragraph's translation needs more than its box: it may not cross the
        # gutter, nor run into the paragraph right under it, whose glyph boxes (set tight at
        # 10.5 pt for 10 pt type) overlap its own.
        column = ["The parser reads the definitions and builds", "a tree of nodes that later stages walk in",
                  "turn, keeping each name and type as read."]
        second = ["   Each stage then writes its result back", "to the tree, where the next stage reads it."]

        def draw(doc, page):
            text(page, 60, 100, column, size=10, pitch=10.5)
            text(page, 60, 100 + 3 * 10.5, second, size=10, pitch=10.5)
            for k in range(4):
                text(page, 320, 400 + 60 * k, column, size=10, pitch=10.5)
                text(page, 60, 400 + 60 * k, column, size=10, pitch=10.5)

        page, result, units = self.render("columns", draw,
                                          lambda u: han(90) if u["sourceText"].startswith("The parser")
                                          and u["bbox"][1] < 150 else None)
        below = fitz.Rect(next(u["bbox"] for u in units if u["sourceText"].startswith("Each stage")))
        self.assertEqual(result["translatedUnitCount"], 1, result)
        spans = [r for _, r, _, _ in our_spans(page)]
        gutter = max(u["bbox"][2] for u in units if u["bbox"][2] < 300)
        self.assertLessEqual(max(r.x1 for r in spans), gutter + 1)
        # The last translated baseline stays a line above the next paragraph's first one.
        lowest = max(r.y1 for r in spans)
        self.assertLess(lowest, below.y0 + (below.y1 - below.y0) / 4, (lowest, below))
        self.assertIn("Each stage then writes", page.get_text())

    def test_a_translation_that_needs_more_lines_never_rises_onto_the_line_above(self):
        # Two entries set tight (10 pt type at 12 pt) in Latin Modern, whose glyph boxes reach
        # well above its letters, and a third further down. The second one's translation needs
        # two lines, which fit between its own baseline and the third entry only if they start
        # at the top of its glyph box, over the first entry: they may start a little above the
        # baseline, no more.
        entries = [(100, "\u2022 alpha: the first stage of the parser"), (112, "\u2022 beta: the second stage of the parser"),
                   (140, "\u2022 gamma: the third stage of the parser")]

        def draw(doc, page):
            page.insert_font(fontname="lmr", fontfile=LM_ROMAN)
            for y, entry in entries:
                page.insert_text((72, y), entry, fontsize=10, fontname="lmr")

        page, result, units = self.render("tight", draw, lambda u: han(22) if u["sourceText"].startswith("beta")
                                          else None)
        self.assertEqual(result["fallbackUnitCount"], 2, result)  # the two entries with no translation
        spans = [s for b in page.get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
                 if s["font"].split("+")[-1] in OUR_FONTS and s["text"].strip()]
        baselines = sorted({round(s["origin"][1], 2) for s in spans})
        self.assertEqual(len(baselines), 2, baselines)
        self.assertGreaterEqual(baselines[0], 112 - 0.15 * spans[0]["size"] - 0.01, baselines)

    def test_a_toc_title_takes_the_first_dots_of_its_leader(self):
        # Entries one under the other: no room below, so a longer title is set over its
        # leader's first dots, at its size, and the page number stays.
        entries = ["Unpacking", "Porting", "Threads"]

        def draw(doc, page):
            for i, entry in enumerate(entries):
                text(page, 72, 100 + 13 * i, [entry + " " + ". " * 30 + " %d" % (i + 4)], size=10, pitch=13)

        page, result, units = self.render("toc", draw, lambda u: han(9))
        self.assertEqual(result["fallbackUnitCount"], 0)
        spans = our_spans(page)
        self.assertEqual({round(s, 1) for _, _, s, _ in spans}, {10.0})
        with fitz.open(os.path.join(self.tmp.name, "toc.pdf")) as src:
            for i in range(len(entries)):
                number = src[0].search_for("%d" % (i + 4))[-1]
                self.assertTrue(any(abs(r.x0 - number.x0) < 0.5 for r in page.search_for("%d" % (i + 4))))
        dots = [fitz.Rect(c["bbox"]) for b in page.get_text("rawdict")["blocks"] for l in b.get("lines", [])
                for sp in l["spans"] for c in sp["chars"] if c["c"] == "."]
        self.assertTrue(dots)
        for _, rect, _, _ in spans:
            self.assertTrue(all((rect & d).width <= 0.1 for d in dots), rect)

    def test_a_running_header_at_the_right_margin_grows_to_the_left(self):
        # A header flush with the right margin of the body text, the title on the left.
        def draw(doc, page):
            text(page, 72, 40, ["Pump manual"], size=9)
            header = fitz.Font(fontfile=SERIF).text_length("Installing", 9)
            text(page, 523 - header, 40, ["Installing"], size=9)
            text(page, 72, 100, [PARAGRAPH[0] + " and more"])
            text(page, 72, 800, ["42"], size=9)

        page, result, _ = self.render("header", draw, lambda u: han(14) if u["sourceText"] == "Installing"
                                      else u["sourceText"])
        self.assertEqual(result["fallbackUnitCount"], 0)
        spans = [s for s in our_spans(page) if s[1].y0 < 60 and s[1].x0 > 200]
        self.assertEqual(len(spans), 1)
        _, rect, size, _ = spans[0]
        self.assertAlmostEqual(size, 9.0, delta=0.01)
        self.assertAlmostEqual(rect.x1, 523, delta=1.0)
        self.assertLess(rect.y1, 60)

    def test_paragraphs_of_one_size_come_out_at_one_size(self):
        # The first of three paragraphs is boxed in by a rule under it and must shrink; the
        # others have room below. All are 11 pt in the source: they come out within 10%, the
        # others shrinking with the first where it needs less than 0.8, and where it would need
        # less than 0.7 the first keeps its source instead of reading as another size.
        def draw(doc, page):
            text(page, 72, 100, PARAGRAPH)
            page.draw_line((72, 121), (470, 121), width=0.5)
            text(page, 72, 200, PARAGRAPH)
            text(page, 72, 300, PARAGRAPH)
            text(page, 72, 800, ["42"], size=9)

        for count, first_kept in ((73, False), (88, False), (95, True)):  # the first needs 0.84, 0.72, < 0.7
            with self.subTest(count=count):
                page, result, _ = self.render("classes%d" % count, draw,
                                              lambda u: han(count) if u["bbox"][1] < 110 else han(73))
                self.assertEqual(result["fallbackUnitCount"], 1 if first_kept else 0)
                spans = our_spans(page)
                first = [s for _, r, s, _ in spans if r.y0 < 135]
                others = [s for _, r, s, _ in spans if r.y0 > 180]
                if first_kept:
                    self.assertEqual(first, [])
                    self.assertIn(PARAGRAPH[0], page.get_text())
                    self.assertEqual(min(others), 11.0)
                    continue
                self.assertLess(max(first), 11.0)
                self.assertLessEqual(max(others) / min(first), 1.1)

    def test_nothing_is_set_below_six_tenths_of_its_source_size(self):
        # A one-line cell framed by rules above and below and a number beside it: a
        # translation that fits at 0.7 of its size is set so; one that would need less than 0.6
        # keeps its source and counts, as does small print that would go below 5 pt.
        room = 400 - 72  # up to the number beside it
        for size, factor, kept in ((11, 0.7, False), (11, 0.5, True), (6, 0.7, True), (6, 0.9, False)):
            with self.subTest(size=size, factor=factor):
                def draw(doc, page):
                    page.draw_line((72, 114 - size - 2), (470, 114 - size - 2), width=0.5)
                    text(page, 72, 114, ["Simple parsing of the input"], size=size)
                    page.draw_line((72, 114 + 0.4 * size), (470, 114 + 0.4 * size), width=0.5)
                    text(page, 400, 114, ["99"], size=size)

                count = int(room / (factor * size))  # ideographs are one em wide
                page, result, _ = self.render("floor", draw, lambda u: han(count - 1))
                spans = our_spans(page)
                self.assertEqual(result["fallbackUnitCount"], 1 if kept else 0)
                if kept:
                    self.assertEqual(spans, [])
                    self.assertIn("Simple parsing of the input", page.get_text())
                else:
                    self.assertTrue(all(s >= max(0.6 * size, min(size, 5.0)) - 0.01 for _, _, s, _ in spans))

    def test_a_first_line_indent_is_kept(self):
        def draw(doc, page):
            text(page, 90, 100, [PARAGRAPH[0]])
            text(page, 72, 114, [PARAGRAPH[1], "and the last line of the paragraph stops here."])

        page, _, _ = self.render("indent", draw, lambda u: han(80))
        starts = sorted((r.y0, r.x0) for _, r, _, _ in our_spans(page))
        self.assertAlmostEqual(starts[0][1], 90, delta=0.5)
        self.assertTrue(all(abs(x - 72) < 0.5 for _, x in starts[1:]))

    def test_a_list_item_wrapped_under_its_bullet_is_set_around_the_bullet(self):
        # As MuPDF sets a table of contents: the item's second line starts under its bullet.
        # The item is translated once, its first line set after the bullet, the next under it.
        def draw(doc, page):
            text(page, 72, 100, ["\u2022 Readline and Libedit", "Options", "\u2022 Limits"], pitch=13)

        sent = []

        def translate(unit):
            sent.append(unit["sourceText"])
            return han(14) if unit["sourceText"].startswith("Readline") else han(2)

        page, result, units = self.render("wrapped-item", draw, translate)
        self.assertEqual(sent, ["Readline and Libedit Options", "Limits"])
        self.assertEqual(result["fallbackUnitCount"], 0)
        source_bullets = [fitz.Rect(u["bbox"]) for u in units if u["sourceText"] == "\u2022"]
        bullets = [fitz.Rect(c["bbox"]) for b in page.get_text("rawdict")["blocks"] for l in b.get("lines", [])
                   for s in l["spans"] for c in s["chars"] if c["c"] == "\u2022"]
        self.assertEqual(len(bullets), 2)
        for kept, source in zip(bullets, source_bullets):
            self.assertLess(abs(kept.x0 - source.x0) + abs(kept.y1 - source.y1), 0.5, (kept, source))
        spans = our_spans(page)
        for _, rect, _, _ in spans:
            for bullet in bullets:
                overlap = rect & bullet
                self.assertFalse(overlap.width > 0.1 and overlap.height > 0.1, (rect, bullet))
        item = sorted((r.y0, r.x0) for t, r, _, _ in spans if r.y0 < 112)
        self.assertEqual(len(item), 2, spans)
        self.assertGreater(item[0][1], source_bullets[0].x1)  # after the bullet
        self.assertAlmostEqual(item[1][1], 72, delta=0.5)  # under it

    def test_no_line_starts_with_a_closing_mark_after_a_code_token(self):
        # Code tokens come back apart from the marks after them ("value ，"); at every width a
        # closing mark stays on the line of the token before it, an opening one with the next.
        texts = ["读取 asn1_write_value ，然后写回节点树 {v1} 。再遍历每个节点（ node ）保存",
                 "调用 asn1_read_value() ，返回 ASN1_SUCCESS 。",
                 "参见 --no-disable-eprt ）与 <name> 、以及其他"]
        for line in texts:
            for width in range(4, 40):
                lines = layout.break_lines(line, width, lambda s: sum(1 if ord(c) > 0x2e80 else 0.5 for c in s),
                                           force=True)
                self.assertIsNotNone(lines)
                for i, out in enumerate(lines):
                    if i:
                        self.assertNotIn(out.lstrip()[:1], layout.CLOSING, (width, lines))
                    self.assertNotIn(out.rstrip()[-1:], layout.OPENING, (width, lines))
                self.assertEqual("".join(lines).replace(" ", ""), line.replace(" ", ""))

    def test_a_word_wider_than_its_line_breaks_after_its_hyphens_and_slashes(self):
        """A package's name or a path in a narrow cell, as the source broke it, without being
        shrunk or broken between letters; a word that fits stays whole."""
        measure = lambda s: 0.5 * len(s)
        cases = [("grub-rescue-pc", 4, ["grub-", "rescue-", "pc"]),
                 ("/usr/share/doc ist leer", 5, ["/usr/", "share/doc", "ist leer"]),
                 ("grub-pc", 4, ["grub-pc"]),
                 ("well-known", 2, None)]  # a part wider than the line: shrink first
        for text, width, lines in cases:
            with self.subTest(text=text, width=width):
                self.assertEqual(layout.break_lines(text, width, measure), lines)

    def test_form_widgets_stay_with_their_fields_and_values(self):
        # A text field inside a parent field ("person.name", whose other kid is on another
        # page) and a checked box; the page's own text is translated around them.
        def draw(doc, page):
            text(page, 72, 100, ["Fill in the form below and send it back to the office in time."])
            text(page, 72, 130, ["Name:"])
            field = fitz.Widget()
            field.field_type, field.field_name = fitz.PDF_WIDGET_TYPE_TEXT, "name"
            field.rect, field.field_value = fitz.Rect(120, 118, 320, 134), "Jane Example from the north office"
            page.add_widget(field)
            box = fitz.Widget()
            box.field_type, box.field_name = fitz.PDF_WIDGET_TYPE_CHECKBOX, "subscribe"
            box.rect, box.field_value = fitz.Rect(140, 149, 152, 161), True
            page.add_widget(box)
            other = doc.new_page(width=595, height=842)
            far = fitz.Widget()
            far.field_type, far.field_name = fitz.PDF_WIDGET_TYPE_TEXT, "city"
            far.rect, far.field_value = fitz.Rect(72, 72, 200, 90), "Lyon"
            other.add_widget(far)
            page, other = doc[0], doc[1]
            name, city = page.first_widget.xref, other.first_widget.xref
            parent = doc.get_new_xref()
            doc.update_object(parent, "<</T (person) /Kids [%d 0 R %d 0 R]>>" % (name, city))
            for kid in (name, city):
                doc.xref_set_key(kid, "Parent", "%d 0 R" % parent)
                doc.xref_set_key(kid, "P", "%d 0 R" % (page.xref if kid == name else other.xref))
            doc.xref_set_key(doc.pdf_catalog(), "AcroForm/Fields", "[%d 0 R %d 0 R]" % (parent, box.xref))

        translated = []

        def translate(unit):
            translated.append(unit["sourceText"])
            return han(max(2, len(unit["sourceText"]) // 2))

        page, result, _ = self.render("form", draw, translate)
        self.assertFalse(any("Jane" in t for t in translated), translated)
        self.assertEqual(result["fallbackUnitCount"], 0)
        doc = page.parent
        widgets = {w.field_name: w for w in page.widgets()}
        self.assertEqual(set(widgets), {"person.name", "subscribe"})
        self.assertEqual(widgets["person.name"].field_value, "Jane Example from the north office")
        self.assertEqual(widgets["person.name"].rect, fitz.Rect(120, 118, 320, 134))
        self.assertIn(widgets["subscribe"].field_value, ("Yes", True))
        # The field tree: the page's widget under its parent, whose kids are this page's only;
        # the catalog's form lists the top fields.
        parent = int(doc.xref_get_key(widgets["person.name"].xref, "Parent")[1].split()[0])
        self.assertEqual(doc.xref_get_key(parent, "T"), ("string", "person"))
        self.assertEqual(doc.xref_get_key(parent, "Kids")[1].replace(" ", ""), "[%d0R]" % widgets["person.name"].xref)
        fields = doc.xref_get_key(doc.pdf_catalog(), "AcroForm/Fields")[1]
        self.assertEqual(sorted(int(v) for v in fields.strip("[]").split()[::3]),
                         sorted([parent, widgets["subscribe"].xref]))
        self.assertEqual(len(doc), 1)
        self.assertNotIn("Lyon", " ".join(doc.xref_object(x) for x in range(1, doc.xref_length())))
        # Translated text keeps clear of the widgets.
        for _, rect, _, _ in our_spans(page):
            for widget in widgets.values():
                overlap = rect & widget.rect
                self.assertFalse(overlap.width > 0.5 and overlap.height > 0.5, (rect, widget.rect))

    def test_a_link_whose_text_moves_goes_with_it(self):
        url = "https://example.org/terms.html"
        lead = "The full terms of the licence are kept on the web site at "

        def draw(doc, page):
            text(page, 72, 100, [lead])
            x = 72 + fitz.Font(fontfile=SERIF).text_length(lead, 11)
            width = fitz.Font(fontfile=SERIF).text_length(url, 11)
            text(page, x, 100, [url], color=(0, 0, 1))
            page.draw_line((x, 101.5), (x + width, 101.5), color=(0, 0, 1), width=0.5)
            page.insert_link({"kind": fitz.LINK_URI, "from": fitz.Rect(x, 90, x + width, 103), "uri": url})
            text(page, 72, 114, ["where every change of them is listed with its date and the reason."])

        page, result, _ = self.render("link", draw, lambda u: "条款全文保存在项目网站 %s ，每次修改都列出日期和原因。" % url)
        self.assertEqual(result["translatedUnitCount"], 1)
        placed = [(t, r, c) for t, r, _, c in our_spans(page) if url in t]
        self.assertEqual(len(placed), 1)
        _, where, colour = placed[0]
        self.assertEqual(colour, 0x0000FF)
        links = page.get_links()
        self.assertEqual(len(links), 1)
        self.assertEqual(links[0]["uri"], url)
        area = fitz.Rect(links[0]["from"])
        self.assertLess(abs(area.x0 - where.x0) + abs(area.x1 - where.x1), 2.0, (area, where))
        self.assertTrue(area.y0 - 1 <= (where.y0 + where.y1) / 2 <= area.y1 + 1)
        # One underline, under the moved address.
        rules = [fitz.Rect(d["rect"]) for d in page.get_drawings()]
        self.assertEqual(len(rules), 1, rules)
        self.assertLess(abs(rules[0].x0 - where.x0) + abs(rules[0].x1 - where.x1), 2.0)
        self.assertTrue(where.y0 < rules[0].y0 < where.y1 + 2)

    def test_names_of_a_see_also_list_are_kept_and_their_links_go_with_them(self):
        # A manual's "See also" list in a text face: its names come back as the source's own
        # glyphs wherever the translation puts them, the link over one of them with it.
        face = fitz.Font(fontfile=SERIF)
        lead, name, rest = "See also: ", "[fseek]", ", page 313, [ftell], page 313, and the file_handle notes."

        def draw(doc, page):
            text(page, 72, 100, [lead])
            x = 72 + face.text_length(lead, 11)
            text(page, x, 100, [name], color=(0, 0, 1))
            width = face.text_length(name, 11)
            page.insert_link({"kind": fitz.LINK_URI, "from": fitz.Rect(x, 90, x + width, 103),
                              "uri": "https://example.org/fseek"})
            text(page, x + width, 100, [rest])

        seen = []

        def translate(unit):
            seen.append(unit["sourceText"])
            return "另见：{v1}（第 313 页）与{v0}（第 313 页），以及{v2}说明。"

        page, result, _ = self.render("see-also", draw, translate)
        self.assertEqual(seen, ["See also: {v0}, page 313, {v1}, page 313, and the {v2} notes."])
        self.assertEqual(result["translatedUnitCount"], 1, result)
        kept = {s["text"].strip(): (fitz.Rect(s["bbox"]), s["color"]) for b in page.get_text("dict")["blocks"]
                for l in b.get("lines", []) for s in l["spans"] if "Condensed" in s["font"]}
        self.assertEqual(sorted(kept), ["[fseek]", "[ftell]", "file_handle"])
        where, colour = kept["[fseek]"]
        self.assertEqual(colour, 0x0000FF)
        self.assertGreater(where.x0, kept["[ftell]"][0].x1)  # in the translation's order
        [link] = page.get_links()
        area = fitz.Rect(link["from"])
        self.assertLess(abs(area.x0 - where.x0) + abs(area.x1 - where.x1), 2.0, (area, where))

    def test_a_link_on_translated_words_moves_to_their_share_of_the_translation(self):
        # Where the linked words went in the translation cannot be told: the link takes their
        # share of it, at their place, so its area never stays over what now stands there.
        lead, linked = "Before you start the pump for the first time, read the ", "terms of the licence"
        face = fitz.Font(fontfile=SERIF)
        x = 72 + face.text_length(lead, 11)
        width = face.text_length(linked, 11)
        source = [lead + linked + " again."]

        def draw(doc, page):
            text(page, 72, 100, source)
            page.draw_line((x, 101.5), (x + width, 101.5), color=(0, 0, 1), width=0.5)
            page.insert_link({"kind": fitz.LINK_URI, "from": fitz.Rect(x, 90, x + width, 103),
                              "uri": "https://example.org/terms.html"})

        page, result, _ = self.render("link-words", draw, lambda u: han(12))
        self.assertEqual(result["translatedUnitCount"], 1)
        spans = our_spans(page)
        self.assertTrue(spans)
        where = fitz.Rect(spans[0][1])
        for _, rect, _, _ in spans[1:]:
            where |= rect
        [link] = page.get_links()
        area = fitz.Rect(link["from"])
        self.assertEqual(link["uri"], "https://example.org/terms.html")
        # Over the translation, not at the old place past its end, and not the whole of it.
        self.assertTrue(where.contains(fitz.Point((area.x0 + area.x1) / 2, (area.y0 + area.y1) / 2)), (area, where))
        self.assertLess(area.x1, x, (area, where))
        self.assertLess(area.width, 0.5 * where.width)
        # The underline goes with the link.
        rules = [fitz.Rect(d["rect"]) for d in page.get_drawings()]
        self.assertEqual(len(rules), 1, rules)
        self.assertLess(abs(rules[0].x0 - area.x0) + abs(rules[0].x1 - area.x1), 2.0, (rules, area))

    def test_a_link_to_another_page_is_carried_with_the_page_by_number(self):
        # A single-page file cannot point at another page object: the link names the target
        # page by its index in the source, which the merged document keeps. Its text moves
        # as any link's does (a table of contents entry, blue and underlined).
        line = "See the chapter on parsing for the details of the tree."

        def draw(doc, page):
            width = fitz.Font(fontfile=SERIF).text_length(line, 11)
            text(page, 72, 100, [line], color=(0, 0, 1))
            page.draw_line((72, 101.5), (72 + width, 101.5), color=(0, 0, 1), width=0.5)
            target = doc.new_page(width=595, height=842)
            target.insert_font(fontname="serif", fontfile=SERIF)
            text(target, 72, 300, ["Parsing"])
            page = doc[0]
            page.insert_link({"kind": fitz.LINK_GOTO, "from": fitz.Rect(72, 90, 72 + width, 103), "page": 1,
                              "to": fitz.Point(72, 290)})

        page, _, _ = self.render("goto", draw, lambda u: han(8))
        doc = page.parent
        annots = doc.xref_get_key(page.xref, "Annots")[1].strip("[]").split()[::3]
        links = [doc.xref_object(int(x), compressed=True) for x in annots]
        self.assertEqual(len(links), 1, links)
        self.assertIn("/Subtype/Link", links[0])
        self.assertIn("/Dest[1/XYZ 72 552 null]", links[0])
        self.assertEqual(len(doc), 1)
        spans = our_spans(page)
        self.assertEqual([c for _, _, _, c in spans], [0x0000FF])
        where = spans[0][1]
        rules = [fitz.Rect(d["rect"]) for d in page.get_drawings()]
        self.assertEqual(len(rules), 1, rules)
        self.assertLess(abs(rules[0].x0 - where.x0) + abs(rules[0].x1 - where.x1), 2.0, (rules[0], where))
        area = fitz.Rect([float(v) for v in doc.xref_get_key(int(annots[0]), "Rect")[1].strip("[]").split()])
        area = (area * page.transformation_matrix).normalize()
        self.assertLess(abs(area.x0 - where.x0) + abs(area.x1 - where.x1), 2.0, (area, where))


class SizeMedian(unittest.TestCase):
    def test_a_size_median_counts_each_size_once_a_glyph(self):
        # (sizes with their glyph counts, the median of every glyph's size)
        cases = [
            ([(11.0, 1)], 11.0),
            ([(11.955, 40), (9.963, 3)], 11.955),  # a line of text with a footnote mark
            ([(10.0, 2), (12.0, 2)], 11.0),  # an even count: the middle two's mean
            ([(12.0, 1), (8.0, 3), (10.0, 1)], 8.0),  # in any order
            ([(9.0, 2), (12.0, 3), (10.0, 1)], 11.0),
        ]
        for weighted, expected in cases:
            with self.subTest(weighted=weighted):
                self.assertEqual(velmora_page_lines.median(weighted), expected)
                flat = [size for size, count in weighted for _ in range(count)]
                self.assertEqual(velmora_page_lines.median(weighted), statistics.median(flat))


if __name__ == "__main__":
    unittest.main()
