"""Mathematics on translated pages (tools/engine-pack/pdf2zh): displayed formulas stay as they
are, inline formulas and marks travel as placeholders and come back as the source's own glyphs.

The page is made here in Latin Modern (fonts-lmodern): prose in its roman face, formulas in its
OpenType math font, whose glyph boxes PyMuPDF gives as tall as the font's tallest operator.
"""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_to_record  # noqa: E402
from pdf2zh import velmora_math, velmora_removal_job, velmora_text_removal  # noqa: E402

ROMAN = "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf"
MATH = "/usr/share/texmf/fonts/opentype/public/lm-math/latinmodern-math.otf"


def make_page(path):
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="lmr", fontfile=ROMAN)
    page.insert_font(fontname="lmm", fontfile=MATH)
    faces = {"lmr": fitz.Font(fontfile=ROMAN), "lmm": fitz.Font(fontfile=MATH)}

    def line(x, y, parts):
        for text, font, rise, size in parts:
            page.insert_text((x, y - rise), text, fontsize=size, fontname=font)
            x += faces[font].text_length(text, fontsize=size)

    r = lambda t: (t, "lmr", 0, 10)
    m = lambda t: (t, "lmm", 0, 10)
    sup = lambda t, font="lmm": (t, font, 3.5, 7)
    line(72, 100, [r("The energy of a body at rest is "), m("E"), r(" = "), m("mc"), sup("2"), r(", where the mass "),
                   m("m"), r(" and the speed")])
    line(72, 113, [r("of light "), m("c"), r(" are measured in one frame of reference only.")])
    line(150, 140, [m("\u2211"), m("x"), sup("i"), m(" \u2264 \u03b1\u03b2 + "), m("\u222b"), m("f"), r("("), m("t"), r(")"),
                    m("dt")])
    line(400, 140, [r("(1)")])
    line(72, 165, [r("Tin"), sup("a", "lmr"), r(" melts at a lower temperature than lead, as the table shows.")])
    # 2: stacked scripts, each set on its own, which a reader takes for lines of their own.
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="lmr", fontfile=ROMAN)
    page.insert_font(fontname="lmm", fontfile=MATH)
    x = 72
    for text, font, rise, size, advance in (("Here we use the fact that ", "lmr", 0, 10, True), ("B", "lmm", 0, 10, True),
                                            ("1,2", "lmr", 3.5, 7, False), ("1,39", "lmr", -2.5, 7, True),
                                            (" \u226a ", "lmm", 0, 10, True), ("A", "lmm", 0, 10, True),
                                            ("1,2", "lmr", 3.5, 7, False), ("1,39", "lmr", -2.5, 7, True),
                                            (". While the coupling is provided by", "lmr", 0, 10, True)):
        page.insert_text((x, 200 - rise), text, fontsize=size, fontname=font)
        if advance:
            x += faces[font].text_length(text, fontsize=size)
    line(72, 213, [r("the sphere, the coefficient reduces the effect.")])
    doc.save(path)


def math_glyphs(page):
    """(char, origin x, origin y, size) of each glyph set in the math font."""
    return [(c["c"], c["origin"][0], c["origin"][1], s["size"])
            for b in page.get_text("rawdict")["blocks"] for l in b.get("lines", []) for s in l["spans"]
            if "Math" in s["font"] for c in s["chars"] if c["c"].strip()]


class MadePage(unittest.TestCase):
    """A class of tests on one PDF made once (`make(path)`), in Latin Modern."""

    make = None

    @classmethod
    def setUpClass(cls):
        for path in (ROMAN, MATH):
            if not os.path.isfile(path):
                raise AssertionError("%s is missing: scripts/setup installs fonts-lmodern" % path)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.tmp.name, "made.pdf")
        cls.make(cls.source)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class Mathematics(MadePage):
    make = staticmethod(make_page)

    def prepare(self):
        prepared = engine.prepareRun(self.source, [1], "en", "zh", {})
        self.addCleanup(engine.disposeRun, prepared["preparedRunId"])
        return prepared["preparedRunId"], list(map(unit_to_record, engine.ENGINE.runs.get(prepared["preparedRunId"]).units))

    def test_formulas_stay_and_inline_math_and_marks_travel_as_placeholders(self):
        _, units = self.prepare()
        self.assertEqual(
            [(u["sourceText"], u["kind"], u["requiresTranslation"]) for u in units],
            [("The energy of a body at rest is {v0}, where the mass {v1} and the speed of light {v2} are measured "
              "in one frame of reference only.", "text", True),
             ("\u2211xi \u2264 \u03b1\u03b2 + \u222bf(t)dt", "formula", False),
             ("(1)", "number", False),
             ("Tin{v0} melts at a lower temperature than lead, as the table shows.", "text", True)])
        # Each placeholder knows the glyphs it holds: the upright "=" and the superscript go with
        # the letters of their formula, the sentence's comma stays outside.
        self.assertEqual([o[5] for o in units[0]["objects"]], ["E = mc2", "m", "c"])
        self.assertEqual([o[5] for o in units[3]["objects"]], ["a"])
        # What the math font's tall boxes would give: the lines' own height.
        self.assertLess(units[0]["bbox"][3] - units[0]["bbox"][1], 30)

    def test_stacked_scripts_stay_in_their_formula_and_the_paragraph_goes_on(self):
        prepared = engine.prepareRun(self.source, [2], "en", "zh", {})
        self.addCleanup(engine.disposeRun, prepared["preparedRunId"])
        units = list(map(unit_to_record, engine.ENGINE.runs.get(prepared["preparedRunId"]).units))
        self.assertEqual([u["sourceText"] for u in units],
                         ["Here we use the fact that {v0}. While the coupling is provided by the sphere, the "
                          "coefficient reduces the effect."])
        self.assertEqual(sorted(units[0]["objects"][0][5].replace(" ", "")), sorted("B1,21,39\u226aA1,21,39"))

    def test_the_formulas_own_glyphs_come_back_where_the_translation_puts_them(self):
        run_id, units = self.prepare()
        translations = {units[0]["unitId"]: "光速{v2}与质量{v1}只在一个参考系中测量，静止物体的能量为{v0}。",
                        units[3]["unitId"]: "锡{v0}的熔点比铅低，如表所示。"}
        with tempfile.TemporaryDirectory() as out:
            [result] = engine.renderPages(run_id, translations, out, pages=[1])
            self.assertEqual((result["translatedUnitCount"], result["fallbackUnitCount"]), (4, 0), result)
            with fitz.open(self.source) as src, fitz.open(result["artifactPath"]) as doc:
                before, after = math_glyphs(src[0]), math_glyphs(doc[0])
                text = doc[0].get_text()
        self.assertEqual(sorted(c for c, *_ in after), sorted(c for c, *_ in before))
        # In the translation's order, on its lines, the displayed formula where it was.
        inline = [g for g in after if g[2] < 130]
        self.assertEqual("".join(c for c, *_ in inline), "cmEmc2")
        self.assertEqual([g for g in after if g[2] > 130], [g for g in before if g[2] > 130])
        # The superscript keeps its place against its letters, in its own size.
        base = {c: (x, y, size) for c, x, y, size in inline}
        self.assertAlmostEqual(base["c"][1] - base["2"][1], 3.5, delta=0.3)
        self.assertAlmostEqual(base["2"][2], 7.0, delta=0.3)
        self.assertIn("锡a的熔点", re.sub(r"\s", "", text))

    def test_a_glyph_its_character_decides_is_handed_on_at_that_character_on_its_line(self):
        # A big delimiter stands with its origin above the formula's baseline and hangs below
        # it; its font's box hangs a line lower still. Beside the centre estimated from its
        # origin, its held run is told where its box stands on its own line.
        doc = fitz.open()
        page = doc.new_page(width=200, height=200)
        page.insert_text((72, 100), "ab", fontsize=10, fontname="helv")
        taken = []
        removed = velmora_removal_job.remove_glyphs(doc, page, velmora_removal_job.RemovalJob(
            [fitz.Rect(70, 90, 80, 125)], chars=[(72, 100, 0, 75, 111), (77.6, 100, None, 80, 97)], taken=taken))
        self.assertEqual(removed, 1)
        [(_, code, _, _, centre, (x, y))] = taken
        self.assertEqual((code, x), (ord("a"), 75))
        self.assertAlmostEqual(y, 103, delta=0.01)
        self.assertAlmostEqual(centre[1], 97, delta=0.01)
        self.assertEqual(page.get_text().strip(), "b")

    def test_a_glyph_inside_two_runs_goes_to_the_one_whose_line_it_stands_on(self):
        # A delimiter's pieces reach into the formula of the line above: set with both, it
        # would be painted twice.
        objects = velmora_math.PageObjects()
        run = velmora_math.HeldRun
        objects.items = [("above", run(160, 522, 178, 542, 529.5, "", "math")),
                         ("own", run(173, 525, 177, 535.5, 543.9, "", "math"))]
        taken = velmora_text_removal.Taken
        piece = taken("F13", 12, False, (1, 0, 0, 10, 174.9, 535.4), (174.9, 535.4), (174.9, 535.4))
        letter = taken("F20", 84, False, (1, 0, 0, 10, 162, 529.5), (164, 526.5), (164, 526.5))
        self.assertEqual(objects.collect([piece, letter], {"above", "own"}), set())
        self.assertEqual([objects.glyphs[chr(velmora_math.OBJECT_BASE + k)] for k in (0, 1)], [[letter], [piece]])

    def test_a_translation_that_loses_a_placeholder_keeps_its_source(self):
        run_id, units = self.prepare()
        for translation in ("光速与质量只在一个参考系中测量，能量为{v0}。", "能量为{v0}{v1}{v2}{v3}。"):
            with tempfile.TemporaryDirectory() as out:
                [result] = engine.renderPages(run_id, {units[0]["unitId"]: translation}, out, pages=[1])
                self.assertEqual(result["placeholderMismatchCount"], 1, translation)
                with fitz.open(result["artifactPath"]) as doc:
                    self.assertIn("The energy of a body", doc[0].get_text())


def make_table(path):
    """A table as a paper sets it, cells a line each with a little over an em between them:
    a header of centred cells, rows of a symbol and measurements with a raised footnote mark,
    and the notes under it opening with their marks."""
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="lmr", fontfile=ROMAN)
    face = fitz.Font(fontfile=ROMAN)

    def cell(x, y, text, size=10, centre=None):
        if centre is not None:
            x = centre - face.text_length(text, fontsize=size) / 2
        page.insert_text((x, y), text, fontsize=size, fontname="lmr")
        return x + face.text_length(text, fontsize=size)

    for centre, text in ((90, "Metal"), (150, "Radius"), (210, "Density"), (270, "Melting point")):
        cell(0, 100, text, centre=centre)
    for k, (metal, mark, values) in enumerate((("Cu", "", ("1.28", "8.96", "1085")), ("Sn", "a", ("1.40", "7.31", "232")),
                                              ("Pb", "b", ("1.75", "11.34", "327")))):
        y = 114 + 12 * k
        end = cell(80, y, metal)
        if mark:
            cell(end, y - 3.5, mark, size=7)
        for x, value in zip((140, 200, 260), values):
            cell(x, y, value)
    cell(72, 160 - 3, "a", size=7)
    cell(77, 160, "White tin, the form stable at room temperature.", size=9)
    # 2: a list of options, each name in a code face before its description, whose lines go on
    # under it.
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="lmr", fontfile=ROMAN)
    for y, name, lines in ((100, "centertags", ["(default) For an equation that is split, place its number",
                                                "centred on the total height of the equation."]),
                           (126, "tbtags", ["Place the number level with the last line of the equation,",
                                            "or with its first line when numbers are on the left."])):
        page.insert_text((72, y), name, fontsize=10, fontname="cour")
        page.insert_text((72 + fitz.Font("cour").text_length(name + " ", fontsize=10), y), lines[0], fontsize=10,
                         fontname="lmr")
        page.insert_text((90, y + 12), lines[1], fontsize=10, fontname="lmr")
    doc.save(path)


class Tables(MadePage):
    make = staticmethod(make_table)

    def test_option_names_stay_apart_from_their_descriptions(self):
        prepared = engine.prepareRun(self.source, [2], "en", "zh", {})
        self.addCleanup(engine.disposeRun, prepared["preparedRunId"])
        units = list(map(unit_to_record, engine.ENGINE.runs.get(prepared["preparedRunId"]).units))
        self.assertEqual([(u["sourceText"], u["kind"]) for u in units], [
            ("centertags", "code"),
            ("(default) For an equation that is split, place its number centred on the total height of the equation.",
             "text"),
            ("tbtags", "code"),
            ("Place the number level with the last line of the equation, or with its first line when numbers are on "
             "the left.", "text")])
        # Translated, each description is set around its term, which stays as it is.
        translations = {u["unitId"]: "对于被拆分的公式，其编号置于公式总高度的中央位置，与上下文对齐。"
                        for u in units if u["requiresTranslation"]}
        with tempfile.TemporaryDirectory() as out:
            [result] = engine.renderPages(prepared["preparedRunId"], translations, out, pages=[2])
            with fitz.open(result["artifactPath"]) as doc:
                text = doc[0].get_text()
        self.assertEqual((result["translatedUnitCount"], result["fallbackUnitCount"]), (4, 0), result)
        self.assertIn("centertags", text)
        self.assertIn("tbtags", text)

    def test_cells_are_units_and_their_numbers_symbols_and_marks_stay(self):
        prepared = engine.prepareRun(self.source, [1], "en", "zh", {})
        run_id = prepared["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
        sent = [u["sourceText"] for u in units if u["requiresTranslation"]]
        self.assertEqual(sent, ["Metal", "Radius", "Density", "Melting point",
                                "{v0} White tin, the form stable at room temperature."])
        kept = [u["sourceText"] for u in units if not u["requiresTranslation"]]
        self.assertEqual(kept, ["Cu", "1.28", "8.96", "1085", "Sna", "1.40", "7.31", "232", "Pbb", "1.75", "11.34",
                                "327"])
        translations = {u["unitId"]: "熔点温度" if u["sourceText"] == "Melting point" else "金属名称很长"
                        for u in units if u["requiresTranslation"] and "{v0}" not in u["sourceText"]}
        with tempfile.TemporaryDirectory() as out:
            [result] = engine.renderPages(run_id, translations, out, pages=[1])
            with fitz.open(result["artifactPath"]) as doc:
                words = [(w[4], fitz.Rect(w[:4])) for w in doc[0].get_text("words")]
        self.assertEqual(result["translatedUnitCount"], len(units) - 1, result)  # the note has no translation
        # Each header cell stays over its own column: none reaches the next one's values.
        starts = {"金属名称很长": 140, "熔点温度": None}
        header = sorted((r.x0, r.x1, text) for text, r in words if r.y1 < 104 and text in starts)
        self.assertEqual(len(header), 4, words)
        for (x0, x1, _), (next_x0, _, _) in zip(header, header[1:]):
            self.assertLessEqual(x1, next_x0 + 0.5, header)
        self.assertIn("Sna", [text for text, _ in words])


def make_paper(path):
    """A title page's centred names and addresses, and a list of references whose entries hang
    under their markers in lines a bibliography sets ragged."""
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="lmr", fontfile=ROMAN)
    face = fitz.Font(fontfile=ROMAN)
    for y, size, text in ((100, 10, "Ann Author and Second Author"), (111, 9, "Authors\u2019 institution and address"),
                          (122, 9, "A second line of the address"), (136, 10, "Charlie Author")):
        page.insert_text((297.5 - face.text_length(text, fontsize=size) / 2, y), text, fontsize=size, fontname="lmr")
    for x, y, text in ((72, 300, "[1] E. Beutler, in Williams Hematology, edited by"), (86, 311, "M. A. Lichtman,"),
                       (86, 322, "and T. S. Kipps (New York, 1994)."),
                       (72, 333, "[2] N. D. Birell and P. C. W. Davies, Quantum Fields in"),
                       (86, 344, "Curved Space (Cambridge University Press, 1982)."),
                       (72, 355, "[3] J. G. P. Berman, Physica D 88, 445 (1983).")):
        page.insert_text((x, y), text, fontsize=9, fontname="lmr")
    doc.save(path)


class FrontAndBackMatter(MadePage):
    make = staticmethod(make_paper)

    def test_centred_lines_and_references_are_units_of_their_own(self):
        prepared = engine.prepareRun(self.source, [1], "en", "zh", {})
        run_id = prepared["preparedRunId"]
        self.addCleanup(engine.disposeRun, run_id)
        units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
        self.assertEqual([u["sourceText"] for u in units], [
            "Ann Author and Second Author", "Authors\u2019 institution and address", "A second line of the address",
            "Charlie Author",
            "[1] E. Beutler, in Williams Hematology, edited by M. A. Lichtman, and T. S. Kipps (New York, 1994).",
            "[2] N. D. Birell and P. C. W. Davies, Quantum Fields in Curved Space (Cambridge University Press, 1982).",
            "[3] J. G. P. Berman, Physica D 88, 445 (1983)."])
        # A translated entry keeps its hanging indent.
        entry = units[4]
        with tempfile.TemporaryDirectory() as out:
            [result] = engine.renderPages(run_id, {entry["unitId"]: "［1］" + "贝特勒在威廉斯血液学中由利希特曼与基普斯编辑" * 3 + "。"},
                                          out, pages=[1])
            with fitz.open(result["artifactPath"]) as doc:
                starts = {}
                for b in doc[0].get_text("dict")["blocks"]:
                    for line in b.get("lines", []):
                        for span in line["spans"]:
                            if span["font"].split("+")[-1] in ("DroidSansFallback", "DejaVuSerif"):
                                y = round(span["origin"][1])
                                starts[y] = min(starts.get(y, 1e9), span["origin"][0])
        lefts = [x for _, x in sorted(starts.items())]
        self.assertGreaterEqual(len(lefts), 2, starts)
        self.assertAlmostEqual(lefts[0], 72, delta=0.5)
        self.assertTrue(all(abs(x - 86) < 0.5 for x in lefts[1:]), lefts)


def make_symbol_line(path):
    """A line of Times prose around a pair of angle brackets in the standard Symbol font, which
    has no /Encoding (its codes are its own, not Latin-1's), the pair one string spaced by Tc."""
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    fonts = [doc.get_new_xref() for _ in range(2)]
    doc.update_object(fonts[0], "<</Type/Font/Subtype/Type1/BaseFont/Times-Roman/Encoding/WinAnsiEncoding>>")
    doc.update_object(fonts[1], "<</Type/Font/Subtype/Type1/BaseFont/Symbol>>")
    doc.xref_set_key(page.xref, "Resources", "<</Font<</T %d 0 R/S %d 0 R>>>>" % tuple(fonts))
    lead = "Tokens of the grammar not enclosed in "
    x = 72 + fitz.Font("tiro").text_length(lead, fontsize=10)
    stream = doc.get_new_xref()
    doc.update_object(stream, "<<>>")
    doc.update_stream(stream, (
        "BT /T 10 Tf 72 700 Td (%s) Tj ET BT /S 10 Tf 1.666 Tc %.3f 700 Td <e1f1> Tj ET "
        "BT /T 10 Tf %.3f 700 Td (are literals, except for the names listed below.) Tj ET"
        % (lead, x, x + 10.75)).encode())
    doc.xref_set_key(page.xref, "Contents", "%d 0 R" % stream)
    doc.save(path)


class StandardSymbols(unittest.TestCase):
    def test_a_bracket_pair_of_the_symbol_font_comes_back_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "symbol.pdf")
            make_symbol_line(source)
            prepared = engine.prepareRun(source, [1], "en", "zh", {})
            self.addCleanup(engine.disposeRun, prepared["preparedRunId"])
            units = list(map(unit_to_record, engine.ENGINE.runs.get(prepared["preparedRunId"]).units))
            [unit] = [u for u in units if u["requiresTranslation"]]
            self.assertIn("{v0}", unit["sourceText"])
            [result] = engine.renderPages(prepared["preparedRunId"], {unit["unitId"]: "未括在{v0}中的语法记号是字面量。"},
                                          os.path.join(tmp, "out"))
            self.assertEqual(result["status"], "translated", result)
            with fitz.open(result["artifactPath"]) as doc:
                blocks = doc[0].get_text("rawdict")["blocks"]
                spans = [s for b in blocks for l in b.get("lines", []) for s in l["spans"]]
                brackets = [(c["c"], c["origin"][0]) for s in spans if s["font"] == "Symbol"
                            for c in s["chars"] if c["c"].strip()]
                self.assertNotIn("literals", doc[0].get_text())
            self.assertEqual([c for c, _ in brackets], ["\u2329", "\u232a"], brackets)
            # As far apart as in the source: the left one's advance and the spacing after it.
            self.assertLess(abs(brackets[1][1] - brackets[0][1] - (3.29 + 1.666)), 0.2, brackets)


if __name__ == "__main__":
    unittest.main(verbosity=2)
