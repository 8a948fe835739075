"""Code, words and styles the development engine must not send, lose or spread
(tools/engine-pack/pdf2zh): code in a monospaced face travels as placeholders set again from its
own glyphs, lines of code stay apart from prose, hyphens are kept as the producer drew them, and a
link's colour stays the link's.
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


def set_runs(page, x, y, runs, size=11):
    """Sets (text, font) runs one after the other on a line; the x after them."""
    for text, font in runs:
        page.insert_text((x, y), text, fontsize=size, fontname=font)
        x += fitz.Font(font).text_length(text, fontsize=size)
    return x


def prepare(path):
    prepared = engine.prepareRun(path, None, "en", "zh", {})
    return prepared["preparedRunId"], [unit_to_record(u) for u in engine.ENGINE.runs.get(prepared["preparedRunId"]).units]


def spelled(unit):
    """A unit's text with its placeholders as the source characters they hold."""
    return re.sub(r"\{v(\d+)\}", lambda m: "[%s]" % unit["objects"][int(m.group(1))][5], unit["sourceText"])


def page_spans(path):
    with fitz.open(path) as doc:
        return [(s["text"], s["font"].split("+")[-1]) for b in doc[0].get_text("dict")["blocks"]
                for l in b.get("lines", []) for s in l["spans"]]


class CodeNeverTravels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "code.pdf")
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        # Inline code in a monospaced face, a list of names (one run with its commas and "or"), and
        # a TeX environment name whose braces are set in a math font between typewriter letters.
        set_runs(page, 72, 100, [("Call ", "helv"), ("pack(format, ...)", "cour"), (" with ", "helv"),
                                 ("'B'", "cour"), (", ", "helv"), ("'h'", "cour"), (" or ", "helv"),
                                 ("???", "cour"), (" to pack the values.", "helv")])
        set_runs(page, 72, 130, [("Wrap the table in ", "helv"), ("\\begin", "cour"), ("{", "symb"),
                                 ("deluxetable", "cour"), ("}", "symb"), (" when it is long.", "helv")])
        # A command line under the sentence that introduces it, in the paragraph's block.
        set_runs(page, 72, 160, [("Split the big file into blocks of ten megabytes and count", "helv")])
        set_runs(page, 72, 174, [("parallel -a bigfile --pipepart --block 10M wc", "cour")])
        # A sentence whose second line opens with code glued to a word of prose.
        set_runs(page, 72, 220, [("The parse method runs the parser and places the extracted data in a", "helv")])
        set_runs(page, 72, 234, [("argparse.Namespace", "cour"), (" object.", "helv")])
        doc.save(cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_code_is_held_and_lines_of_code_stand_apart(self):
        run_id, units = prepare(self.path)
        engine.disposeRun(run_id)
        found = {spelled(u): (u["kind"], u["requiresTranslation"]) for u in units}
        self.assertEqual(found, {
            "Call [pack(format, ...)] with ['B', 'h' or ???] to pack the values.": ("text", True),
            "Wrap the table in [\\begin{deluxetable}] when it is long.": ("text", True),
            "Split the big file into blocks of ten megabytes and count": ("text", True),
            "parallel -a bigfile --pipepart --block 10M wc": ("code", False),
            "The parse method runs the parser and places the extracted data in a [argparse.Namespace] object.":
                ("text", True),
        })

    def test_code_comes_back_as_its_glyphs_whatever_the_answer(self):
        run_id, units = prepare(self.path)
        call = next(u for u in units if u["sourceText"].startswith("Call"))
        wrap = next(u for u in units if u["sourceText"].startswith("Wrap"))
        split = next(u for u in units if u["sourceText"].startswith("Split"))
        parse = next(u for u in units if u["sourceText"].startswith("The parse"))
        translations = {call["unitId"]: "用{v1}调用{v0}打包数值。",
                        wrap["unitId"]: "表格很长时用 {v0} 包起来。", split["unitId"]: "把大文件切成十兆的块并计数",
                        parse["unitId"]: "解析方法运行解析器，并把数据放进一个 {v0} 对象。"}
        with tempfile.TemporaryDirectory() as out:
            (result,) = engine.renderPages(run_id, translations, out)
            spans = page_spans(result["artifactPath"])
            # An answer that drops a placeholder keeps its unit's source.
            (dropped,) = engine.renderPages(run_id, {call["unitId"]: "调用{v0}打包数值。"},
                                            os.path.join(out, "dropped"))
            kept = page_spans(dropped["artifactPath"])
        engine.disposeRun(run_id)
        self.assertEqual((result["fallbackUnitCount"], result["placeholderMismatchCount"]), (0, 0), result)
        code = "".join(text for text, font in spans if font == "Courier")
        for piece in ("pack(format, ...)", "'B'", "'h'", "???", "\\begin", "deluxetable"):
            self.assertIn(piece, code)
        self.assertEqual("".join(text for text, font in spans if font == "Symbol"), "{}")
        self.assertEqual(dropped["placeholderMismatchCount"], 1, dropped)
        self.assertIn("Call ", [text for text, _ in kept])

    def test_a_box_behind_inline_code_and_its_colour_go_with_it(self):
        # As a browser prints inline code: a grey box behind it, the code in a colour of its own,
        # in a code face or (as a page's style may ask) in the text's own.
        for face, name in (("cour", "Courier"), ("helv", "Helvetica")):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "boxed.pdf")
                doc = fitz.open()
                page = doc.new_page(width=595, height=842)
                x = set_runs(page, 72, 100, [("Unsure which letter to use? Write ", "helv")])
                width = fitz.Font(face).text_length("'@'", fontsize=11)
                # (a translucent shadow under it, as a browser draws one, goes and is not drawn again)
                page.draw_rect(fitz.Rect(x - 3, 89, x + width + 3, 104), color=None, fill=(0, 0, 0), fill_opacity=0.2)
                page.draw_rect(fitz.Rect(x - 2, 90, x + width + 2, 103), color=None, fill=(0.9, 0.9, 0.9))
                page.insert_text((x, 100), "'@'", fontsize=11, fontname=face, color=(0.8, 0, 0))
                set_runs(page, x + width, 100, [(" and the native order is assumed.", "helv")])
                doc.save(path)
                run_id, (unit,) = prepare(path)
                out = os.path.join(tmp, "out")
                translation = "不确定用哪个字母时，就写 {v0}，默认使用本机字节序。"
                (result,) = engine.renderPages(run_id, {unit["unitId"]: translation}, out)
                engine.disposeRun(run_id)
                with fitz.open(result["artifactPath"]) as done:
                    boxes = [d["rect"] for d in done[0].get_drawings() if d.get("fill")]
                    code = [s for b in done[0].get_text("dict")["blocks"] for l in b.get("lines", [])
                            for s in l["spans"] if s["font"] == name]
            self.assertEqual(result["fallbackUnitCount"], 0, (face, result))
            (box,) = boxes  # moved, not left behind as well
            (span,) = code
            self.assertEqual((span["text"], span["color"]), ("'@'", 0xCC0000))
            glyphs = fitz.Rect(span["bbox"])
            self.assertLess(abs(box.x0 + 2 - glyphs.x0) + abs(box.x1 - 2 - glyphs.x1), 1.0, (face, box, glyphs))


class NothingLost(unittest.TestCase):
    def test_a_heading_naming_a_call_stays_as_set_and_a_heading_of_words_goes(self):
        """A reference's headings in a bold text face: a call signature is code; a word with a
        letter in parentheses, and a title with a year, are prose."""
        cases = [("buf.readDoubleBE([offset])", False), ("new URL(input[, base])", False),
                 ("open(file, mode='r')", False), ("Device API(s)", True), ("Release notes (2019)", True)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "signatures.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            for k, (heading, _) in enumerate(cases):
                page.insert_text((72, 100 + 80 * k), heading, fontsize=16, fontname="hebo")
                page.insert_text((72, 130 + 80 * k), "Reads a double from the buffer at the offset given.",
                                 fontsize=10, fontname="helv")
            doc.save(path)
            run_id, units = prepare(path)
            engine.disposeRun(run_id)
        for k, (heading, translated) in enumerate(cases):
            with self.subTest(heading):
                (unit,) = [u for u in units if u["bbox"][1] < 100 + 80 * k < u["bbox"][3]]
                self.assertEqual(unit["requiresTranslation"], translated, unit["sourceText"])

    def test_a_bold_line_above_the_body_size_is_a_heading_and_one_at_it_a_command(self):
        """Short bold lines of a command's form: set larger than the page's prose, a heading (one
        standing alone, one ending a wrapped heading: both translated, the wrapped one as one
        unit); at the prose's size, a command a manual shows on its own line, kept."""
        body = ["The constants below are exported by the module and may be used with its calls.",
                "Each of them is a number whose meaning is given in the table that follows it."]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bold.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            page.insert_text((72, 100), "dlopen constants", fontsize=14, fontname="hebo")
            page.insert_text((72, 130), body, fontsize=10, fontname="helv")
            page.insert_text((72, 220), ["4.2.3. Use of uninitialised or unaddressable values in", "system calls"],
                             fontsize=17, fontname="hebo", lineheight=1.2)
            page.insert_text((72, 280), body, fontsize=10, fontname="helv")
            page.insert_text((72, 330), "info tar", fontsize=10, fontname="hebo")
            page.insert_text((72, 360), body, fontsize=10, fontname="helv")
            doc.save(path)
            run_id, units = prepare(path)
            engine.disposeRun(run_id)
        by_text = {u["sourceText"]: u["requiresTranslation"] for u in units}
        self.assertTrue(by_text.get("dlopen constants"), by_text)
        self.assertTrue(by_text.get("4.2.3. Use of uninitialised or unaddressable values in system calls"), by_text)
        self.assertIs(by_text.get("info tar"), False, by_text)

    def test_a_word_left_in_english_beside_code_keeps_its_space(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "spaces.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            set_runs(page, 72, 100, [("Use ", "helv"), ("xargs", "cour"), (" and ", "helv"), ("for", "cour"),
                                     (" loops to run a command on many files.", "helv")])
            doc.save(path)
            run_id, (unit,) = prepare(path)
            (result,) = engine.renderPages(run_id, {unit["unitId"]: "用{v0}and{v1}loops对许多文件运行命令。"},
                                           os.path.join(tmp, "out"))
            engine.disposeRun(run_id)
            with fitz.open(result["artifactPath"]) as done:
                words = [w[4] for w in done[0].get_text("words")]
        self.assertEqual(result["fallbackUnitCount"], 0, result)
        self.assertEqual([w for w in words if w in ("and", "for")], ["and", "for"], words)
        self.assertTrue(any(w.endswith("xargs") for w in words) and any(w.startswith("loops") for w in words), words)

    def test_a_hyphen_at_a_line_end_stays_where_the_maker_never_hyphenates(self):
        lines = ["To unlock the keyring at each login, install the package libpam-",
                 "gnome-keyring and the login will unlock the keyring for the re-",
                 "running session without asking for the password again each time."]
        cases = (({"creator": "Writer", "producer": "LibreOffice 7.4"}, "libpam-gnome-keyring", "re-running"),
                 ({"creator": "Mozilla/5.0 HeadlessChrome/156", "producer": "Skia/PDF m156"},
                  "libpam-gnome-keyring", "re-running"),
                 ({"creator": "TeX", "producer": "pdfTeX-1.40.24"}, "libpamgnome-keyring", "rerunning"))
        with tempfile.TemporaryDirectory() as tmp:
            for metadata, package, verb in cases:
                path = os.path.join(tmp, "hyphens.pdf")
                doc = fitz.open()
                page = doc.new_page(width=595, height=842)
                for i, text in enumerate(lines):
                    page.insert_text((72, 100 + 14 * i), text, fontsize=11, fontname="helv")
                doc.set_metadata(metadata)
                doc.save(path)
                run_id, (unit,) = prepare(path)
                engine.disposeRun(run_id)
                self.assertIn(" %s and" % package, unit["sourceText"], metadata)
                self.assertIn(" %s session" % verb, unit["sourceText"], metadata)

    def test_a_centred_title_over_two_lines_is_one_unit_and_an_address_is_not(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "title.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            for y, text, size in ((100, "Natural Sciences Citations and", 17), (121, "References", 17),
                                  (170, "Simon Fear", 12), (185, "300A route de Meyrin", 12), (200, "Switzerland", 12)):
                page.insert_text((297.5 - fitz.Font("tiro").text_length(text, fontsize=size) / 2, y), text,
                                 fontsize=size, fontname="tiro")
            doc.save(path)
            run_id, units = prepare(path)
            out = os.path.join(tmp, "out")
            title = units[0]
            (result,) = engine.renderPages(run_id, {title["unitId"]: "自然科学的引文与参考文献"}, out)
            engine.disposeRun(run_id)
            with fitz.open(result["artifactPath"]) as done:
                (line,) = [l for b in done[0].get_text("dict")["blocks"] for l in b.get("lines", [])
                           if "引文" in "".join(s["text"] for s in l["spans"])]
        self.assertEqual([u["sourceText"] for u in units],
                         ["Natural Sciences Citations and References", "Simon Fear", "300A route de Meyrin",
                          "Switzerland"])
        middle = (line["bbox"][0] + line["bbox"][2]) / 2
        self.assertLess(abs(middle - 297.5), 2.0, line["bbox"])  # set centred, as its lines were

    def test_a_logo_with_a_mirrored_letter_does_not_part_its_sentence(self):
        # XeTeX's logo mirrors its E; a reader puts the E and the rest of the line in blocks of
        # their own, the rest with the lines below it.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "logo.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            font = doc.get_new_xref()
            doc.update_object(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman "
                                    "/Encoding /WinAnsiEncoding >>")
            doc.xref_set_key(page.xref, "Resources", "<< /Font << /F1 %d 0 R >> >>" % font)
            times = fitz.Font("tiro")
            head = "The features came with pdfTeX and went on to Xe"
            x = 72 + times.text_length(head, fontsize=11) + times.text_length("E", fontsize=11)
            shown = lambda text: "<%s> Tj" % text.encode().hex()
            ops = ["BT /F1 11 Tf 1 0 0 1 72 742 Tm %s ET" % shown(head),
                   "BT /F1 11 Tf -1 0 0 1 %.3f 740 Tm %s ET" % (x, shown("E")),
                   "BT /F1 11 Tf 1 0 0 1 %.3f 742 Tm %s %.3f -14 Td %s ET"
                   % (x, shown("TeX. These features make them"), 72 - x,
                      shown("the tool of choice for works of outstanding typography."))]
            contents = doc.get_new_xref()
            doc.update_object(contents, "<<>>")
            doc.update_stream(contents, "\n".join(ops).encode())
            doc.xref_set_key(page.xref, "Contents", "%d 0 R" % contents)
            doc.save(path)
            run_id, units = prepare(path)
            engine.disposeRun(run_id)
        self.assertEqual([spelled(u) for u in units],
                         ["The features came with [pdfTeX] and went on to [XeETeX]. These features make them the tool "
                          "of choice for works of outstanding typography."])


class StylesStayWithTheirCharacters(unittest.TestCase):
    def test_a_unit_that_opens_with_a_link_keeps_the_colour_of_its_other_words(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "link.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            page.insert_text((72, 100), "Shadow", fontsize=11, fontname="helv", color=(0, 0, 0.8))
            width = fitz.Font("helv").text_length("Shadow", fontsize=11)
            page.insert_link({"kind": fitz.LINK_URI, "uri": "https://example.org/",
                              "from": fitz.Rect(72, 90, 72 + width, 102)})
            set_runs(page, 72 + width, 100, [(" passwords are kept in a file only the administrator reads.", "helv")])
            doc.save(path)
            run_id, (unit,) = prepare(path)
            engine.disposeRun(run_id)
        self.assertEqual(unit["color"], 0)

    def test_a_paragraph_mostly_bold_is_not_set_bold_as_a_whole(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bold.pdf")
            doc = fitz.open()
            page = doc.new_page(width=595, height=842)
            set_runs(page, 72, 100, [("Figure 5-2: the pump and its seals, seen from above", "hebo"),
                                     (" on the bench.", "helv")])
            doc.save(path)
            run_id, (unit,) = prepare(path)
            engine.disposeRun(run_id)
        self.assertFalse(unit["style"]["bold"])
        self.assertEqual(unit["sourceText"], "<b>Figure 5-2: the pump and its seals, seen from above</b> on the bench.")


if __name__ == "__main__":
    unittest.main()
