"""The text the development engine reads from a page, the style it sets each unit in, and what it
says of a page it has nothing to do on (tools/engine-pack/pdf2zh).

Pages made here hold one case each: underscores drawn as rules, a space glyph left in a kerning
gap, hyphens at line ends, ligatures, option headings, example commands and a configuration
example, fonts of every style, pages of images, of code only and of text in form objects. A
manual page made by groff and Ghostscript at test time shows the same on a page nobody made for
this test.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import Unit, UnitKind, unit_to_record  # noqa: E402
from pdf2zh import velmora_code, velmora_page_lines, velmora_render  # noqa: E402
from engine_units_test import glyphs_lost_or_added  # noqa: E402

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # draws the "fi" ligature glyph


def prepare(path, pages=None):
    prepared = engine.prepareRun(path, pages, "en", "zh", {})
    return prepared["preparedRunId"], [unit_to_record(u) for u in engine.ENGINE.runs.get(prepared["preparedRunId"]).units]


def units_of(path, pages=None):
    run_id, units = prepare(path, pages)
    engine.disposeRun(run_id)
    return units


def texts(units):
    return {u["sourceText"]: u for u in units}


def lines(page, x, y, texts, size=11, font="helv", pitch=14):
    for i, text in enumerate(texts):
        page.insert_text((x, y + i * pitch), text, fontsize=size, fontname=font)


def with_content(page, content):
    """Replaces the page's content by `content` (its font resources stay)."""
    xref = page.get_contents()[0]
    page.parent.update_stream(xref, content)


class TextAsRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "text.pdf")
        doc = fitz.open()
        # 1: underscores as TeX draws them: short rules in the gaps of an identifier, inside
        # prose and as a heading of its own.
        page = doc.new_page(width=595, height=842)
        font = fitz.Font("tiro")
        x = 72
        for word in ("Call", " asn1", "_", "write", "_", "value", " to set a value."):
            if word == "_":
                page.draw_line((x + 0.3, 101.5), (x + 4.7, 101.5), width=0.5)
                x += 5
                continue
            page.insert_text((x, 100), word, fontsize=11, fontname="tiro")
            x += font.text_length(word, fontsize=11)
        x = 72
        for word in ("asn1", "_", "delete", "_", "structure"):
            if word == "_":
                page.draw_line((x + 0.3, 131.5), (x + 4.7, 131.5), width=0.5)
                x += 5
                continue
            page.insert_text((x, 130), word, fontsize=11, fontname="tiro")
            x += font.text_length(word, fontsize=11)
        # 2: space glyphs whose gap kerning closed ("PA TTERN", "Ke ywords"), and real word spaces.
        page = doc.new_page(width=595, height=842)
        page.insert_text((72, 100), "x", fontsize=11, fontname="helv")
        with_content(page, b"BT /helv 11 Tf 72 100 Td [(Exclude files matching PA) 250 ( TTERN, see Ke) 230 "
                           b"( ywords.)] TJ ET")
        # 3: hyphens at line ends: of an option (the page spells it elsewhere), of a number range,
        # of a word hyphenated to break the line; and ligature glyphs.
        page = doc.new_page(width=595, height=842)
        lines(page, 72, 100, ["Providing --disable-eprt multiple times has no extra effect; undo with --no-disable-",
                              "eprt or leave it."], size=10)
        lines(page, 72, 160, ["The server listens on the ports of the range 9500-9600 by default, and on 9500-",
                              "9600 when asked again, which stays the default."], size=10)
        lines(page, 72, 220, ["A word broken at the end of a line is joined again when the transla-",
                              "tion is sent."], size=10)
        page.insert_font(fontname="dejavu", fontfile=DEJAVU)
        page.insert_text((72, 280), "The \ufb01rst \ufb02ag of the con\ufb01g \ufb01le.", fontsize=10, fontname="dejavu")
        doc.save(cls.path)
        cls.pages = {n: [u for u in units_of(cls.path) if u["pageNumber"] == n] for n in (1, 2, 3)}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_rules_in_gaps_are_underscores(self):
        found = texts(self.pages[1])
        self.assertEqual(found["Call asn1_write_value to set a value."]["kind"], "text")
        self.assertEqual(found["asn1_delete_structure"]["kind"], "code")

    def test_a_space_in_a_kerning_gap_is_no_space(self):
        self.assertEqual([u["sourceText"] for u in self.pages[2]], ["Exclude files matching PATTERN, see Keywords."])

    def test_hyphens_at_line_ends_and_ligatures(self):
        self.assertEqual([u["sourceText"] for u in self.pages[3]], [
            "Providing --disable-eprt multiple times has no extra effect; undo with --no-disable-eprt or leave it.",
            "The server listens on the ports of the range 9500-9600 by default, and on 9500-9600 when asked again, "
            "which stays the default.",
            "A word broken at the end of a line is joined again when the translation is sent.",
            "The first flag of the config file.",
        ])


class CodeLines(unittest.TestCase):
    CASES = [
        # (line, font, kind)
        ("--config <file>", "helv", "code"),
        ("-o, --output <file name>", "helv", "code"),
        ("--connect-to <HOST1:PORT1:HOST2:PORT2>", "helv", "code"),
        ("--hide=PATTERN", "helv", "code"),
        ("--tlsv1.2", "helv", "code"),
        ("curl --cert certfile --key keyfile https://example.com", "helv", "code"),
        ("curl -z \"Wed 01 Sep 2021 12:18:00\" https://example.com", "helv", "code"),
        ("info <name>", "helv", "code"),
        ("find . -name frcode.c locate.c -print", "helv", "code"),
        ("info tar", "hebo", "code"),  # a command shown in bold on a line of its own
        ("Safety first", "hebo", "text"),
        ("bc Command Manual", "hebo", "text"),  # a bold title opened by a command's name
        ("package are:", "hebo", "text"),  # the last line of a bold heading
        ("--alt-svc can be used several times in a command line", "helv", "text"),
        ("curl supports SSH version 2 scp transfers.", "helv", "text"),
        ("Start it with the --rate option and the right PORT.", "helv", "text"),
    ]
    EXAMPLE = ["# --- Example file ---", "# this is a comment", 'url = "example.com"', 'output = "curlhere.html"',
               "# --- End of example file ---"]

    def test_commands_options_and_examples_are_code_and_prose_is_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "code.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            for i, (line, font, _) in enumerate(self.CASES):
                page.insert_text((72, 100 + 30 * i), line, fontsize=10, fontname=font)
            # An option and its argument as a manual page sets them: the argument in italics.
            page.insert_text((72, 500), "-e", fontsize=10, fontname="tibo")
            page.insert_text((90, 500), "command", fontsize=10, fontname="tiit")
            lines(page, 72, 560, self.EXAMPLE, size=10, pitch=12)
            doc.save(path)
            found = texts(units_of(path))
        for line, _, kind in self.CASES:
            self.assertEqual(found[line]["kind"], kind, line)
            self.assertEqual(found[line]["requiresTranslation"], kind == "text", line)
        self.assertEqual(found["-e command"]["kind"], "code")
        for line in self.EXAMPLE:
            self.assertEqual(found[line]["kind"], "code", line)


class Styles(unittest.TestCase):
    FONTS = [  # base-14 font, the style read from it
        ("helv", {"bold": False, "italic": False, "mono": False, "serif": False}),
        ("hebo", {"bold": True, "italic": False, "mono": False, "serif": False}),
        ("heit", {"bold": False, "italic": True, "mono": False, "serif": False}),
        ("tiro", {"bold": False, "italic": False, "mono": False, "serif": True}),
        ("tibo", {"bold": True, "italic": False, "mono": False, "serif": True}),
        ("tiit", {"bold": False, "italic": True, "mono": False, "serif": True}),
        ("cour", {"bold": False, "italic": False, "mono": True, "serif": True}),
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "styles.pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        for i, (font, _) in enumerate(cls.FONTS):
            page.insert_text((72, 100 + 30 * i), "Set in the font number %d of the page." % i, fontsize=11,
                             fontname=font)
        # Mostly plain with one bold word: the unit's style is the plain one.
        page.insert_text((72, 400), "Most of this line is plain and only", fontsize=11, fontname="tiro")
        page.insert_text((72 + fitz.Font("tiro").text_length("Most of this line is plain and only ", fontsize=11), 400),
                         "one", fontsize=11, fontname="tibo")
        page = doc.new_page(width=595, height=842)
        page.insert_text((72, 80), "Installing the pump", fontsize=16, fontname="hebo")
        lines(page, 72, 110, ["The pump must be primed before the first start, or its seals will run dry."],
              font="tiro")
        doc.save(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_unit_records_its_dominant_style(self):
        units = [u for u in units_of(self.path) if u["pageNumber"] == 1]
        self.assertEqual([u["style"] for u in units], [style for _, style in self.FONTS] + [self.FONTS[3][1]])

    def test_translations_are_set_in_their_source_style(self):
        run_id, units = prepare(self.path, [2])
        heading, body = units
        translations = {heading["unitId"]: "安装 the pump", body["unitId"]: "The 泵在首次启动前必须灌水。"}
        with tempfile.TemporaryDirectory() as out:
            result = engine.renderPages(run_id, translations, out)[0]
            engine.disposeRun(run_id)
            self.assertEqual((result["status"], result["fallbackUnitCount"]), ("translated", 0))
            with fitz.open(result["artifactPath"]) as doc:
                page = doc[0]
                fonts = {}
                for block in page.get_text("dict")["blocks"]:
                    for line in block.get("lines", []):
                        for span in line["spans"]:
                            fonts[span["text"].strip()] = span["font"].split("+")[-1]
                content = page.read_contents()
        self.assertEqual(fonts.get("the pump"), "DejaVuSans-Bold")
        self.assertEqual(fonts.get("The"), "DejaVuSerif")
        self.assertIn(b"2 Tr", content)  # the heading's ideographs are emboldened
        self.assertEqual(content.count(b"2 Tr"), 1)

    def test_a_symbol_the_serif_face_lacks_is_set_in_the_sans_face(self):
        run_id, units = prepare(self.path, [2])
        body = units[1]
        translation = "泵 \u22c6 与 \u2272 \u2273 \u226a \u226b 之间"
        with tempfile.TemporaryDirectory() as out:
            result = engine.renderPages(run_id, {body["unitId"]: translation}, out)[0]
            engine.disposeRun(run_id)
            self.assertEqual(result["translatedUnitCount"], 1, result)  # the heading has no translation
            with fitz.open(result["artifactPath"]) as doc:
                chars = [(c["c"], span["font"].split("+")[-1]) for block in doc[0].get_text("rawdict")["blocks"]
                         for line in block.get("lines", []) for span in line["spans"] for c in span["chars"]]
        faces = {c: face for c, face in chars if c in "\u22c6\u2272\u2273\u226a\u226b\u4e0e"}
        self.assertEqual(faces, {"\u22c6": "DejaVuSans", "\u2272": "DejaVuSans", "\u2273": "DejaVuSans",
                                 "\u226a": "DejaVuSans", "\u226b": "DejaVuSans", "\u4e0e": "DroidSansFallback"})


class InlineStyles(unittest.TestCase):
    """Bold and italic words inside a paragraph travel as marks and come back in their face; code
    travels as a placeholder and comes back as its own glyphs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "inline.pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        x = 72
        for text, font in (("Run ", "helv"), ("pumpctl start", "cour"), (", then check the ", "helv"),
                           ("red", "hebo"), (" lamp in the ", "helv"), ("manual", "heit"), (".", "helv")):
            page.insert_text((x, 100), text, fontsize=11, fontname=font)
            x += fitz.Font(font).text_length(text, fontsize=11)
        doc.save(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_marks_go_around_the_styled_words_and_not_their_punctuation(self):
        (unit,) = units_of(self.path)
        self.assertEqual(unit["sourceText"],
                         "Run {v0}, then check the <b>red</b> lamp in the <i>manual</i>.")
        self.assertEqual((unit["objects"][0].text, unit["objects"][0].kind), ("pumpctl start", "code"))
        self.assertEqual(unit["kind"], "text")

    def render(self, translation):
        run_id, (unit,) = prepare(self.path)
        with tempfile.TemporaryDirectory() as out:
            (result,) = engine.renderPages(run_id, {unit["unitId"]: translation}, out)
            engine.disposeRun(run_id)
            with fitz.open(result["artifactPath"]) as doc:
                spans = [(s["text"], s["font"].split("+")[-1], s["size"]) for b in doc[0].get_text("dict")["blocks"]
                         for l in b.get("lines", []) for s in l["spans"]]
        return result, spans

    def test_marked_runs_of_a_translation_are_set_in_their_faces(self):
        result, spans = self.render("运行 {v0}，然后检查<b>红色 red</b>指示灯（见<i>manual</i>）。")
        self.assertEqual(result["fallbackUnitCount"], 0)
        fonts = {text.strip(): font for text, font, _ in spans}
        self.assertEqual(fonts.get("pumpctl start"), "Courier")  # its own glyphs
        self.assertEqual(fonts.get("red"), "DejaVuSans-Bold")
        self.assertEqual(fonts.get("manual"), "DejaVuSans-Oblique")
        self.assertNotIn("<", "".join(text for text, _, _ in spans))

    def test_a_code_run_keeps_its_own_size(self):
        # As a browser prints inline code: 9.75 pt in a 12 pt line, here a link as well; the
        # page above has its code at the size of its line, which it keeps.
        address = "<pump@example.org>"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "small-code.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            x = 72
            for text, font, size in (("Mail ", "helv", 12), (address, "cour", 9.75),
                                     (" to report a fault with the pump.", "helv", 12)):
                page.insert_text((x, 100), text, fontsize=size, fontname=font)
                if font == "cour":
                    page.insert_link({"kind": fitz.LINK_URI, "uri": "mailto:pump@example.org",
                                      "from": fitz.Rect(x, 90, x + fitz.Font(font).text_length(text, size), 102)})
                x += fitz.Font(font).text_length(text, fontsize=size)
            doc.save(path)
            run_id, (unit,) = prepare(path)
            self.assertEqual(unit["sourceText"], "Mail {v0} to report a fault with the pump.")
            translation = "发送至 {v0} 报告故障。"
            (result,) = engine.renderPages(run_id, {unit["unitId"]: translation}, os.path.join(tmp, "out"))
            engine.disposeRun(run_id)
            with fitz.open(result["artifactPath"]) as out:
                spans = [s for b in out[0].get_text("dict")["blocks"] for l in b.get("lines", []) for s in l["spans"]]
                (link,) = out[0].get_links()
        sizes = {s["text"].strip(): round(s["size"], 2) for s in spans}
        self.assertEqual(sizes.get(address), 9.75, sizes)
        self.assertEqual(sizes.get("发送至"), 12.0, sizes)
        code = fitz.Rect(next(s["bbox"] for s in spans if s["text"].strip() == address))
        self.assertLess(abs(link["from"].x0 - code.x0) + abs(link["from"].x1 - code.x1), 1.0, (link["from"], code))
        _, same_size = self.render("运行 {v0}，然后检查红色指示灯。")
        self.assertEqual({round(size, 2) for _, _, size in same_size}, {11.0})

    def test_a_source_that_spells_a_mark_has_none(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tag.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            page.insert_text((72, 100), "Use the <b> tag for", fontsize=11, fontname="helv")
            page.insert_text((72 + fitz.Font("helv").text_length("Use the <b> tag for ", fontsize=11), 100), "bold",
                             fontsize=11, fontname="hebo")
            doc.save(path)
            run_id, (unit,) = prepare(path)
            self.assertEqual(unit["sourceText"], "Use the <b> tag for bold")
            (result,) = engine.renderPages(run_id, {unit["unitId"]: "用 <b> 标签加粗"}, os.path.join(tmp, "out"))
            engine.disposeRun(run_id)
            with fitz.open(result["artifactPath"]) as out:
                self.assertIn("用 <b> 标签加粗", out[0].get_text())

    def test_marks_that_do_not_pair_up_are_dropped(self):
        for translation in ("运行 {v0}，<b>然后 check 红色指示灯。", "运行 {v0} <b>check <i>lamp</b></i>。"):
            result, spans = self.render(translation)
            self.assertEqual(result["fallbackUnitCount"], 0, translation)
            self.assertNotIn("<", "".join(text for text, _, _ in spans), translation)
            self.assertEqual({font for text, font, _ in spans if "check" in text}, {"DejaVuSans"}, translation)


class MonospacedProse(unittest.TestCase):
    # (line, kind) of a plain-text printout set wholly in Courier, each with a blank row around it
    CASES = [
        ("Chapter 1. Getting started", "text"),
        ("Read the whole chapter before you begin, since some steps cannot be undone.", "text"),
        ("$ make install", "code"),
        ("int main(int argc, char **argv) {", "code"),
        ("count = compute(values);", "code"),
        ("print(\"Be careful not to fall off!\")", "code"),
        ("-o, --output <file>", "code"),
        ("#include <stdio.h>", "code"),
        ("The settings live in a small file in your home folder.", "text"),
        ("tells the user that there is no warranty for the work (except to the", "text"),  # (an aside)
        (">>> 17 // 3  # floor division discards the fractional part", "code"),
        (">>> \"doesn't\"  # ...or use double quotes instead", "code"),
        ("basewidth ............. 39, 42", "code"),  # (an index of names)
    ]
    # Paragraphs typed with ragged lines, a blank row or a change of margin between them, and an
    # indented example under the first: each paragraph is one unit, the example's rows code.
    RAGGED = [(72, ["The tool reads its settings when it starts, and again", "whenever you send it a signal, so that a",
                    "change takes effect without a restart (except for", "the port it listens on)."]),
              (96, ["$ pumpctl reload", "$ pumpctl status --verbose"]),
              (72, ["Logs go to the journal by default; point the output", "setting at a file to keep them somewhere",
                    "else."]),
              (96, ["Each line of the file names one setting and its value,", "and a line that starts with a hash",
                    "is a comment."])]
    # An interpreter's session indented as an example: its output and continuation rows are code.
    SESSION = [">>> if the_world_is_flat:", "...     print(\"Be careful not to fall off!\")", "...",
               "Be careful not to fall off!"]
    # A listing set row under row: rows that read as prose on their own are code in it.
    LISTING = ["const rl = createInterface({", "input: stdin,", "output: stdout,", "});"]

    def test_a_line_in_a_code_face_is_code_where_it_reads_as_code(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "printout.pdf")
            doc = fitz.open()
            page = doc.new_page(width=612, height=792)
            lines(page, 72, 90, [line for line, _ in self.CASES], font="cour", size=10, pitch=30)
            lines(page, 96, 490, self.SESSION, font="cour", size=10, pitch=12)
            lines(page, 72, 590, self.LISTING, font="cour", size=10, pitch=12)
            # A page where the code face is not the body's: its line in that face stays code.
            page = doc.new_page(width=612, height=792)
            lines(page, 72, 90, ["The function below reads the whole file before it starts to parse it, "
                                 "so a large", "file takes a while; the second function reads it a line at a time."])
            lines(page, 72, 130, ["Read the file and print every line of it."], font="cour", size=10)
            doc.save(path)
            found = units_of(path)
        got = {u["sourceText"]: u["kind"] for u in found if u["pageNumber"] == 1}
        # (the continuation prompt stands apart from its statement)
        session = {"...": "code", "print(\"Be careful not to fall off!\")": "code"}
        self.assertEqual(got, dict(self.CASES, **{line: "code" for line in self.SESSION[::3] + self.LISTING}, **session))
        # (a browser reads a code block's spaces as tabs)
        self.assertTrue(velmora_code.reads_as_code("import\t{\tEventEmitter\t}\tfrom\t'node:events';"))
        # (rows of a two-column index of names: a heading or a name of the other column with them)
        for row, code in [("P morestring ............ 22, 46", True), ("caption ...... 6, 18, 34 L", True),
                          ("Read the chapter on pumps ........ 5", False)]:
            self.assertEqual(velmora_code.reads_as_code(row), code, row)
        self.assertEqual({u["sourceText"]: u["kind"] for u in found if u["pageNumber"] == 2}[
            "Read the file and print every line of it."], "code")

    def test_a_manual_set_mostly_in_a_code_face_is_no_printout(self):
        # Rows in a code face that read as prose on their own: a printout would translate them.
        rows = ["Next state = RUNNING", "else", "Remember the current value of the input and go on from there."]
        for case in ("grey box behind the rows", "prose face among the rows"):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "manual.pdf")
                doc = fitz.open()
                page = doc.new_page(width=612, height=792)
                if case.startswith("grey"):
                    page.draw_rect(fitz.Rect(66, 80, 546, 140 + 24 * len(rows) * 4), color=None, fill=(0.9, 0.9, 0.9))
                for k in range(4):
                    lines(page, 72, 90 + 120 * k, rows, font="cour", size=10, pitch=24)
                if case.startswith("prose"):
                    lines(page, 72, 160, ["That still looks complicated?"], font="tiro", size=10)
                doc.save(path)
                kinds = {u["sourceText"]: u["kind"] for u in units_of(path) if u["sourceText"] in rows}
            self.assertEqual(kinds, dict.fromkeys(rows, "code"), case)

    def test_a_printout_that_numbers_its_lines_in_another_face_is_one(self):
        prose = ["Read the whole chapter before you begin, since some steps cannot be undone.",
                 "The settings live in a small file in your home folder."]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "numbered.pdf")
            doc = fitz.open()
            page = doc.new_page(width=612, height=792)
            for k in range(5):
                lines(page, 72, 90 + 100 * k, prose, font="cour", size=10, pitch=30)
                lines(page, 40, 105 + 100 * k, [str(5 * (k + 1))], font="helv", size=10)
            doc.save(path)
            kinds = {u["sourceText"]: u["kind"] for u in units_of(path) if u["sourceText"] in prose}
        self.assertEqual(kinds, dict.fromkeys(prose, "text"))

    def test_a_last_page_of_a_few_rows_under_its_running_header_is_a_printout(self):
        # The carry-over of a paragraph, alone on a printout's last page between the header and
        # footer set in a sans face; the same rows under a sans paragraph of the body stay code.
        rows = ["distributed under the License is distributed on an AS IS BASIS,",
                "See the License for the specific language governing permissions and"]
        header = ["Dec 19, 04 20:30 Apache-2.0 Page 4/4 and the name of the file printed"]
        body = ["The function below reads the whole file before it starts to parse it, so a large file",
                "takes a while, and the second function reads it a line at a time, so it starts at once."]
        for case, kind in (("running header and footer", "text"), ("a paragraph above them", "code")):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "last.pdf")
                doc = fitz.open()
                page = doc.new_page(width=612, height=792)
                if kind == "text":
                    lines(page, 40, 40, header, font="helv", size=10)
                    lines(page, 40, 770, ["4/4 Friday December 18, 2026, printed by the user"], font="helv", size=10)
                else:
                    lines(page, 72, 130, body, font="helv", size=10)
                lines(page, 72, 200, rows, font="cour", size=10, pitch=24)
                doc.save(path)
                kinds = {u["sourceText"]: u["kind"] for u in units_of(path) if u["sourceText"] in rows}
            self.assertEqual(kinds, dict.fromkeys(rows, kind), case)

    def test_the_ragged_lines_of_a_paragraph_of_a_printout_are_one_unit(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ragged.pdf")
            doc = fitz.open()
            page = doc.new_page(width=612, height=792)
            y = 90
            for k, (x, rows) in enumerate(self.RAGGED):
                lines(page, x, y, rows, font="cour", size=10, pitch=11)
                y += 11 * len(rows) + (22 if k != 2 else 0)  # (the last paragraph follows the third at once)
            doc.save(path)
            found = [(u["sourceText"], u["kind"]) for u in units_of(path)]
        prose = [" ".join(rows) for x, rows in self.RAGGED if x == 72] + [" ".join(self.RAGGED[3][1])]
        self.assertEqual(found, [(prose[0], "text")] + [(row, "code") for row in self.RAGGED[1][1]] +
                         [(prose[1], "text"), (prose[2], "text")])


class ClippedBackgrounds(unittest.TestCase):
    def test_text_before_a_background_painted_through_a_clip_is_read(self):
        """WeasyPrint paints each box's background as a large rectangle clipped to the box,
        after the text of the boxes above it: that text shows, and is read."""
        prose = ["The module provides some convenience functions for wrapping text.",
                 "Each of them builds a wrapper and calls one of its methods."]
        band = "A line the band's rectangle spans but its clip leaves alone."
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "clipped.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            lines(page, 72, 100, prose)
            lines(page, 72, 400, [band])
            # The page's whole, then a band over the line at 400, each clipped to the box below.
            page.clean_contents()  # (one stream)
            with_content(page, page.read_contents() + b"\nq 70 262 460 40 re W n 0.93 0.93 0.93 rg 0 0 595 842 re f Q"
                                                      b"\nq 70 232 460 10 re W n 1 1 1 rg 0 422 595 40 re f Q\n")
            lines(page, 72, 560, ["Text set over the grey box."])
            doc.save(path)
            found = [u["sourceText"] for u in units_of(path)]
        self.assertEqual(found, [" ".join(prose), band, "Text set over the grey box."])

    def test_text_drawn_on_a_box_painted_after_the_page_text_is_read(self):
        """An example's box painted after the text object that holds the page's prose, each of
        its rows a text object of its own: a row of dots (a prompt) has ink low in its box, and
        shows all the same."""
        session = [">>> class Build(StrEnum):", "...     DEBUG = auto()", "...", ">>> Build.DEBUG"]
        prose, after = "The members of an enumeration are read by name.", "After the example, the text goes on."
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "example.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            page.insert_text((72, 100), [prose] + [""] * 6 + [after], fontsize=11, fontname="helv", lineheight=1.3)
            page.draw_rect(fitz.Rect(70, 110, 520, 170), color=None, fill=(0.93, 1.0, 0.8))
            lines(page, 76, 126, session, size=10, font="cour", pitch=13)
            doc.save(path)
            found = [u["sourceText"] for u in units_of(path)]
        # (a continuation prompt stands apart from its statement)
        self.assertEqual(found, [prose, session[0], "...", "DEBUG = auto()", "...", session[3], after])


class PagesWithNothingToDo(unittest.TestCase):
    def test_each_page_says_why_nothing_was_translated(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "nothing.pdf")
            doc = fitz.open()
            # An image only.
            page = doc.new_page(width=595, height=842)
            pixmap = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 40, 40), False)
            pixmap.set_rect(pixmap.irect, (200, 30, 30))
            page.insert_image(fitz.Rect(72, 72, 272, 272), pixmap=pixmap)
            # Code and a page number only.
            page = doc.new_page(width=595, height=842)
            lines(page, 72, 100, ["$ pumpctl start --port /dev/ttyS0", "rate = 9600"], font="cour", size=10)
            page.insert_text((290, 800), "2", fontsize=9)
            # Text painted from a form object only.
            inner = fitz.open()
            inner.new_page(width=595, height=842).insert_text((72, 300), "Text painted from a form object.",
                                                              fontsize=11)
            doc.new_page(width=595, height=842).show_pdf_page(fitz.Rect(0, 0, 595, 842), inner, 0)
            # And a page with something to translate.
            lines(doc.new_page(width=595, height=842), 72, 100, ["The pump must be primed first."])
            doc.save(path)
            run_id, units = prepare(path)
            translations = {u["unitId"]: "泵必须先灌水。" for u in units if u["requiresTranslation"]}
            results = engine.renderPages(run_id, translations, os.path.join(tmp, "out"))
            engine.disposeRun(run_id)
        got = [(r["status"], r.get("noTextReason"), "artifactPath" in r) for r in results]
        self.assertEqual(got, [("no_text", "no-text", False), ("no_text", "nothing-to-translate", False),
                               ("no_text", "unreachable-text", False), ("translated", None, True)])
        unreachable = results[2]
        self.assertEqual((unreachable["translatedUnitCount"], unreachable["fallbackUnitCount"]), (0, 1))


class PagesLeftUntranslated(unittest.TestCase):
    """A page is rendered as ever, but says it is no translated page, and why, where most of its
    text layer is in no unit or most of what it has to translate keeps its source."""

    LONG = ["The pump must be primed before it is started for the first time, or it runs dry",
            "and its seals wear out within minutes; fill the housing through the plug on top."]

    def test_the_page_says_why_it_is_left_untranslated(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "left.pdf")
            doc = fitz.open()
            for _ in range(3):  # 1: most kept; 2: a short unit kept only; 3: all set
                page = doc.new_page(width=595, height=842)
                lines(page, 72, 100, self.LONG)
                lines(page, 72, 200, ["Check the seals."])
            # 4: text under an opaque box painted after it: in the layer, in no unit.
            page = doc.new_page(width=595, height=842)
            lines(page, 72, 100, self.LONG * 2)
            page.draw_rect(fitz.Rect(60, 80, 540, 170), color=None, fill=(0.2, 0.3, 0.4))
            doc.save(path)
            run_id, units = prepare(path)
            long = {u["unitId"] for u in units if u["sourceText"].startswith("The pump")}
            answers = {u["unitId"]: "" if u["pageNumber"] == 1 and u["unitId"] in long
                       or u["pageNumber"] == 2 and u["unitId"] not in long else "泵在首次启动前必须灌水。"
                       for u in units if u["requiresTranslation"]}
            results = engine.renderPages(run_id, answers, os.path.join(tmp, "out"))
            engine.disposeRun(run_id)
        got = [(r.get("untranslatedReason"), r.get("untranslatedDetail")) for r in results]
        self.assertEqual(got, [
            ("units-fell-back", "1 of 2 units to translate kept their source text: 1 with an empty answer"),
            (None, None), (None, None),
            ("text-not-found", "252 of the 252 letters of the page's text layer are in no text unit")])
        # Rendered as ever: the counts and the file tell what the engine did.
        self.assertEqual([(r["status"], r["fallbackUnitCount"], "artifactPath" in r) for r in results],
                         [("translated", 1, True), ("translated", 1, True), ("translated", 0, True),
                          ("no_text", 0, False)])


    def test_a_kept_entry_fails_its_page_by_its_letters_not_its_leader(self):
        entry = lambda k, text: Unit(k, 1, k, text, UnitKind.TEXT, True, [0, 0, 0, 0], 10.0, 0)
        contents = [entry(1, "Valgrind FAQ " + "." * 90), entry(2, "The Valgrind Quick Start Guide"),
                    entry(3, "Valgrind User Manual"), entry(4, "Valgrind Distribution Documents")]
        for placed, fails in [({2, 3, 4}, False), ({1, 3}, True), ({1}, True)]:
            self.assertEqual(velmora_render._mostly_kept(contents, placed, {}) is not None, fails, placed)


class ManualPageOfGroff(unittest.TestCase):
    """ls(1) as groff and Ghostscript set it: kerning gaps, bold options, italic arguments."""

    def test_options_and_words_as_read(self):
        source = "/usr/share/man/man1/ls.1.gz"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ls.pdf")
            man = subprocess.run("zcat %s | groff -man -Tps | ps2pdf - %s" % (source, path), shell=True,
                                 capture_output=True)
            self.assertEqual(man.returncode, 0, "groff and ghostscript make the page (scripts/setup): %s" % man.stderr)
            units = units_of(path)
            plain = [dict(u, sourceText=re.sub(r"</?(?:code|b|i)>", "", u["sourceText"])) for u in units]
            self.assertEqual(glyphs_lost_or_added(path, plain), [])
        found = texts(units)
        for option in ("\u2212\u2212hide=PATTERN", "\u2212I, \u2212\u2212ignore=PATTERN",
                       "\u2212p, \u2212\u2212indicator\u2212style=slash"):
            self.assertEqual(found[option]["kind"], "code", option)
        for unit in units:
            self.assertNotRegex(unit["sourceText"], r"PA TTERN|\ufb01|\ufb02", unit)
        self.assertTrue(any(u["style"]["serif"] and u["kind"] == "text" for u in units))


class CopiesReadThroughTheirSource(unittest.TestCase):
    def test_each_copy_is_read_with_its_own_contents_and_its_source_keeps_its_own(self):
        # One reader for copies of two sources in turn: the streams it keeps in one source are
        # never used for the other's page.
        sources = []
        for word in ("first", "second"):
            src = fitz.open()
            src.new_page(width=300, height=200).insert_text((40, 100), "The %s page" % word, fontsize=11)
            sources.append((src, "The%spage" % word))
        reads = velmora_page_lines.CopyReading()
        text_of = lambda lines: "".join(ch[0] for line in lines for ch in line.chars)
        for src, text in sources + sources[:1]:
            own = src[0].get_text()
            reading = velmora_render.reading_page(src, 1)
            copy, emptied = fitz.open(), fitz.open()
            for doc in (copy, emptied):
                doc.insert_pdf(src)
            for xref in emptied[0].get_contents():
                emptied.update_stream(xref, b"")
            self.assertEqual(text_of(reads.copy_lines(copy, copy[0], reading)), text)
            self.assertEqual(reads.copy_lines(emptied, emptied[0], reading), [])
            self.assertEqual(src[0].get_text(), own)


if __name__ == "__main__":
    unittest.main()
