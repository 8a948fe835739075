"""How the development engine cuts a page into text units (tools/engine-pack/pdf2zh).

Pages made here hold one layout rule each (a list, code, commands, options, an address, a table
of contents, a running header, wrapped paragraphs); two real pdfTeX manuals from Debian's
documentation packages show the same rules on pages nobody made for this test.
"""

import collections
import marshal
import os
import re
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_math import HeldRun  # noqa: E402
from pdf2zh.velmora_units import ReadUnit, unit_from_record, unit_to_record, units_from_wire, units_to_wire  # noqa: E402
from pdf2zh import velmora_layout as layout  # noqa: E402

LIBTASN1 = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
MIME_SPEC = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf"
WRAPPED = ("The pump must be primed before the first start, or the seals will run dry and wear out within "
           "a few hours of use, which the warranty does not cover.")


def prepare(path, pages=None):
    prepared = engine.prepareRun(path, pages, "en", "zh", {})
    try:
        # The marks of inline styles aside (engine_text_test looks at them).
        return [dict(unit_to_record(u), sourceText=re.sub(r"</?(?:code|b|i)>", "", u.source_text))
                for u in engine.ENGINE.runs.get(prepared["preparedRunId"]).units]
    finally:
        engine.disposeRun(prepared["preparedRunId"])


def kinds(units):
    return [(u["sourceText"], u["kind"], u["requiresTranslation"]) for u in units]


def lines(page, x, y, texts, size=11, font="helv", pitch=14):
    for i, text in enumerate(texts):
        page.insert_text((x, y + i * pitch), text, fontsize=size, fontname=font)


DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # has the bullet the base-14 fonts lack


def make_rules(path):
    doc = fitz.open()
    # 1: a bulleted list, one item wrapping under its own text, then dashes, stars and numbers.
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="dejavu", fontfile=DEJAVU)
    hang = 80 + fitz.Font(fontfile=DEJAVU).text_length("\u2022 ", fontsize=11)
    lines(page, 72, 100, ["The kit holds:"])
    page.insert_text((80, 116), "\u2022 a pump with its seals, a filter and a hose long enough", fontsize=11,
                     fontname="dejavu")
    page.insert_text((hang, 130), "for most wells;", fontsize=11, fontname="dejavu")
    page.insert_text((80, 146), "\u2022 a manual.", fontsize=11, fontname="dejavu")
    lines(page, 80, 162, ["- spare fuses", "* a spanner", "1. Unpack the kit.", "2. Check the seals."])
    # 2: a paragraph and the code it introduces in one block, a command, options, addresses.
    page = doc.new_page(width=595, height=842)
    lines(page, 72, 100, ["Write the settings file as follows:"])
    lines(page, 72, 114, ["[pump]", "port = /dev/ttyS0", "rate = 9600"], font="cour", size=10, pitch=12)
    lines(page, 72, 160, ["Then start it:"])
    lines(page, 72, 174, ["$ pumpctl start --port /dev/ttyS0"])
    lines(page, 72, 210, ["-v, --verbose", "-o, --output=FILE"], font="cour", size=10, pitch=13)
    lines(page, 72, 240, ["-q, --quiet" + " " * 20 + "print nothing but errors"])
    lines(page, 72, 260, ["Read the settings from pump_settings.cfg before you start the pump."])
    lines(page, 72, 290, ["https://example.org/pump/manual.html"])
    lines(page, 72, 320, ["pump_settings.cfg"])
    # A table whose last column wraps; the first column is one word a cell.
    for x, y, text in TABLE:
        page.insert_text((x, y), text, fontsize=10)
    # Options as groff sets them: minus signs, the description on the option's line or under it.
    page.insert_font(fontname="dejavu", fontfile=DEJAVU)
    page.insert_text((72, 480), "\u2212\u2212help Show this help and exit.", fontsize=10, fontname="dejavu")
    page.insert_text((72, 494), "\u2212n, \u2212\u2212dry\u2212run", fontsize=10, fontname="dejavu")
    page.insert_text((108, 507), "Show what would be done.", fontsize=10, fontname="dejavu")
    # A synopsis in a text font, and prose that names options.
    lines(page, 72, 540, ["pumpctl start [-p PORT] [--rate=BAUD] [FILE...]"], size=10)
    lines(page, 72, 570, ["Start it with the --rate option and the right PORT."], size=10)
    # 3: a running header with its page number, a table of contents and a footer.
    page = doc.new_page(width=595, height=842)
    page.insert_text((72, 40), "Chapter 3: Installing", fontsize=9)
    page.insert_text((515, 40), "17", fontsize=9)
    page.insert_text((72, 100), "3.1 Unpacking . . . . . . . . . . . . . . . . . . 17", fontsize=11)
    page.insert_text((72, 114), "3.2 Installing the pump ........................... 18", fontsize=11)
    page.insert_text((72, 128), "Appendix A Spare parts . . . . . . . . . . . . . . . xii", fontsize=11)
    page.insert_text((72, 800), "Pump manual 1.2" + " " * 50 + "2024-05-31" + " " * 50 + "17", fontsize=9)
    # 4: a wrapped paragraph, then paragraphs told apart by their first-line indents.
    page = doc.new_page(width=595, height=842)
    page.insert_textbox(fitz.Rect(72, 90, 330, 200), WRAPPED, fontsize=11)
    for i, (x, text) in enumerate(INDENTED):
        page.insert_text((x, 240 + 14 * i), text, fontsize=11)
    # A term hanging out before its text, and a reference whose address goes on the next line.
    for i, (x, text) in enumerate(HANGING):
        page.insert_text((x, 360 + 14 * i), text, fontsize=11)
    # 5: a bold heading over a numbered list, and list items wrapped under their bullets (as
    # Chromium and MuPDF set a table of contents).
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="dejavu", fontfile=DEJAVU)
    page.insert_text((72, 100), "Table of Contents", fontsize=12, fontname="hebo")
    lines(page, 72, 114, ["1. Introduction", "2. Users and Groups"], size=12)
    for i, text in enumerate(["\u2022 Readline and Libedit", "Options", "\u2022 Limits"]):
        page.insert_text((72, 300 + 13 * i), text, fontsize=11, fontname="dejavu")
    for i, text in enumerate(["\u2022 Limits", "\u2022 Environment", "Variables"]):  # a column a few words wide
        page.insert_text((72, 500 + 13 * i), text, fontsize=11, fontname="dejavu")
    doc.save(path)


TABLE = [(72, 400, "Name"), (200, 400, "Meaning"),
         (72, 413, "rate"), (200, 413, "How many litres the pump moves in one minute, measured at"),
         (200, 426, "the outlet with the valve fully open."),
         (72, 439, "port"), (200, 439, "The serial line the controller listens on.")]
HANGING = [(72, "FILE   Reads or writes local files; the path is taken as it stands, with"),
           (108, "no expansion of any kind."),
           (72, "RFC-2119  Key words for use in RFCs to Indicate Requirement Levels,"),
           (108, "https://www.rfc-editor.org/rfc/rfc2119")]
INDENTED = [(72, "The first paragraph has no indent at all, and it runs on"), (72, "over two lines at the margin."),
            (90, "A new paragraph opens with an indent like this one, and"),
            (72, "its next line starts at the margin."),
            (90, "Then this paragraph opens with its own indent, right"), (72, "after the last one.")]


TABLE_CELLS = ["Name", "Meaning", "rate",
               "How many litres the pump moves in one minute, measured at the outlet with the valve fully open.",
               "port", "The serial line the controller listens on."]


class UnitsOfMadePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        path = cls.path = os.path.join(cls.tmp.name, "rules.pdf")
        make_rules(path)
        units = prepare(path)
        cls.pages = {n: [u for u in units if u["pageNumber"] == n] for n in range(1, 6)}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_character_of_every_page_is_in_one_unit(self):
        self.assertEqual(glyphs_lost_or_added(self.path, [u for units in self.pages.values() for u in units]), [])

    def test_half_a_surrogate_pair_from_the_reader_is_sent_as_a_replacement_character(self):
        # A font whose ToUnicode maps a glyph to half a surrogate pair (lm-info.pdf has one) gave
        # a text no UTF-8 could carry: the layout cache's write failed the prepare.
        text = "223 xDF \ud800"
        block = ReadUnit([72.0, 90.0, 140.0, 102.0], None, text, text, [], text, 10.0, ["lmroman10-regular"], [0], 0,
                         True, None, False, False, {})
        [unit] = engine.collect_page_units(1, [block])
        self.assertEqual((unit.source_text, unit.source_chars), ("223 xDF \ufffd", 9))
        unit.source_text.encode("utf-8")

    def test_a_helper_hands_a_pages_units_on_as_plain_values(self):
        # (marshal takes plain values only: no record of the engine's own crosses)
        code = HeldRun(80.0, 90.0, 120.0, 102.0, 100.0, "make", "code", {"color": 255, "boxes": [{"rect": [1, 2, 3, 4]}]})
        formula = HeldRun(130.0, 88.0, 150.0, 104.0, 100.0, "x\u00b2", "math")
        units = [ReadUnit([72.0, 90.0, 160.0, 104.0], [80.0, 95.0], "Run make on x\u00b2", "Run {v0} on {v1}",
                          [code, formula], "Run <code>{v0}</code> on {v1}", 10.0, ["lmroman10-regular"], [0], 0, True,
                          None, False, True, {"bold": True}, scan=True)]
        back = units_from_wire(marshal.loads(marshal.dumps(units_to_wire(units))))
        self.assertEqual(back, units)
        self.assertEqual([(run.kind, run.facts) for run in back[0].objects], [("code", code.facts), ("math", None)])

    def test_list_items_are_units_and_their_bullets_stay(self):
        units = self.pages[1]
        self.assertEqual(kinds(units), [
            ("The kit holds:", "text", True),
            ("\u2022", "number", False),
            ("a pump with its seals, a filter and a hose long enough for most wells;", "text", True),
            ("\u2022", "number", False),
            ("a manual.", "text", True),
            ("-", "number", False),
            ("spare fuses", "text", True),
            ("*", "number", False),
            ("a spanner", "text", True),
            ("1. Unpack the kit.", "text", True),
            ("2. Check the seals.", "text", True),
        ])
        wrapped = units[2]
        # The item's box covers both its lines but not its bullet.
        self.assertGreater(wrapped["bbox"][3] - wrapped["bbox"][1], 2 * 11)
        self.assertGreater(wrapped["bbox"][0], units[1]["bbox"][2])

    def test_code_commands_options_and_addresses_are_kept_out_of_translation(self):
        self.assertEqual(kinds(self.pages[2]), [
            ("Write the settings file as follows:", "text", True),
            ("[pump]", "code", False),
            ("port = /dev/ttyS0", "code", False),
            ("rate = 9600", "code", False),
            ("Then start it:", "text", True),
            ("$ pumpctl start --port /dev/ttyS0", "code", False),
            ("-v, --verbose", "code", False),
            ("-o, --output=FILE", "code", False),
            ("-q, --quiet", "code", False),
            ("print nothing but errors", "text", True),
            # A file name in a text face is held as its glyphs, out of translation.
            ("Read the settings from {v0} before you start the pump.", "text", True),
            ("https://example.org/pump/manual.html", "code", False),
            ("pump_settings.cfg", "code", False),
        ] + [(text, "text", True) for text in TABLE_CELLS] + [
            ("\u2212\u2212help", "code", False),
            ("Show this help and exit.", "text", True),
            ("\u2212n, \u2212\u2212dry\u2212run", "code", False),
            ("Show what would be done.", "text", True),
            ("pumpctl start [-p PORT] [--rate=BAUD] [FILE...]", "code", False),
            ("Start it with the --rate option and the right PORT.", "text", True),
        ])

    def test_header_page_number_and_toc_leaders_stand_apart(self):
        self.assertEqual(kinds(self.pages[3]), [
            ("Chapter 3: Installing", "text", True),
            ("17", "number", False),
            ("3.1 Unpacking", "text", True),
            (". . . . . . . . . . . . . . . . . . 17", "number", False),
            ("3.2 Installing the pump", "text", True),
            ("........................... 18", "number", False),
            ("Appendix A Spare parts", "text", True),
            (". . . . . . . . . . . . . . . xii", "number", False),
            ("Pump manual 1.2", "text", True),
            ("2024-05-31", "number", False),
            ("17", "number", False),
        ])
        header, number = self.pages[3][:2]
        self.assertLess(header["bbox"][2], number["bbox"][0])
        title, leader = self.pages[3][2:4]
        self.assertLessEqual(title["bbox"][2], leader["bbox"][0] + 0.5)

    def test_wrapped_paragraphs_stay_one_unit_each(self):
        units = self.pages[4]
        self.assertEqual([u["sourceText"] for u in units], [
            WRAPPED,
            "The first paragraph has no indent at all, and it runs on over two lines at the margin.",
            "A new paragraph opens with an indent like this one, and its next line starts at the margin.",
            "Then this paragraph opens with its own indent, right after the last one.",
            "FILE   Reads or writes local files; the path is taken as it stands, with no expansion of any kind.",
            "RFC-2119  Key words for use in RFCs to Indicate Requirement Levels,",
            "https://www.rfc-editor.org/rfc/rfc2119",
        ])
        self.assertEqual([u["kind"] for u in units], ["text"] * 6 + ["code"])
        box = fitz.Rect(units[0]["bbox"])
        self.assertGreater(box.height, 3 * 11)  # the union of its lines
        self.assertLess(box.x1, 331)
        self.assertLess(units[2]["bbox"][0], 73)  # the second line reaches back to the margin

    def test_a_heading_over_a_list_and_items_wrapped_under_their_bullets(self):
        units = self.pages[5]
        self.assertEqual(kinds(units), [
            ("Table of Contents", "text", True),
            ("1. Introduction", "text", True),
            ("2. Users and Groups", "text", True),
            ("\u2022", "number", False),
            ("Readline and Libedit Options", "text", True),  # one item, its second line under the bullet
            ("\u2022", "number", False),
            ("Limits", "text", True),
            ("\u2022", "number", False),
            ("Limits", "text", True),
            ("\u2022", "number", False),
            ("Environment Variables", "text", True),
        ])
        # The region of no unit to translate covers a bullet (its removal would take the bullet):
        # the wrapped item's first line starts after its bullet, its second under it.
        for bullet in (fitz.Rect(u["bbox"]) for u in units if u["kind"] == "number"):
            for unit in units:
                if unit["requiresTranslation"]:
                    for region in layout.regions(unit_from_record(unit)):
                        self.assertFalse(fitz.Rect(region).intersects(bullet), unit["sourceText"])
        for bullet, wrapped in ((units[3], units[4]), (units[9], units[10])):
            self.assertLess(wrapped["bbox"][0], bullet["bbox"][2])
            self.assertGreater(wrapped["notch"][0], bullet["bbox"][2])
        self.assertEqual([u["notch"] is None for u in units], [True] * 4 + [False] + [True] * 5 + [False])

    def test_a_manual_page_entry_keeps_its_term_and_its_justified_description_whole(self):
        path = os.path.join(self.tmp.name, "entries.pdf")
        make_manual_entries(path)
        self.assertEqual(kinds(prepare(path)), [
            ("-I[FMT], --iso-8601[=FMT]", "code", False),
            (" ".join(JUSTIFIED), "text", True),
            ("--help", "code", False),
            ("display this help and exit", "text", True),
            ("-n max-args, --max-args=max-args", "code", False),
            ("-l[max-lines]", "code", False),
            ("p pidlist", "code", False),  # options without a dash, as ps(1) has them
            ("t ttylist", "code", False),
            ("Select by tty.", "text", True),
            ("--login reads the profile first.", "text", True),  # a sentence that opens with an option
        ])


def make_manual_entries(path):
    """Options as groff and Ghostscript set a manual page: the terms bold at the margin, their
    arguments italic, their descriptions justified at an indent by word spacing, a sentence's
    wider space as a move."""
    doc = fitz.open()
    page = doc.new_page(width=612, height=792)
    page.insert_text((10, 10), " ", fontname="tiro")
    page.insert_text((10, 10), " ", fontname="tibo")
    page.insert_text((10, 10), " ", fontname="tiit")
    stream = b"""BT /tibo 10 Tf 108 692 Td (-I[FMT], --iso-8601[=FMT])Tj
/tiro 10 Tf 36 -12 Td 0.676 Tw (%s)Tj
0 -12 Td 8.5 Tw [(%s) -1480 (%s)]TJ
0 Tw 0 -12 Td (%s)Tj
/tibo 10 Tf -36 -17 Td (--help)Tj /tiro 10 Tf 36 0 Td (display this help and exit)Tj
/tibo 10 Tf -36 -17 Td (-n)Tj /tiit 10 Tf ( max-args)Tj /tibo 10 Tf (, --max-args)Tj /tiro 10 Tf (=)Tj
/tiit 10 Tf (max-args)Tj /tibo 10 Tf 0 -17 Td (-l[max-lines])Tj
0 -17 Td (p)Tj /tiit 10 Tf ( pidlist)Tj /tibo 10 Tf 0 -17 Td (t)Tj /tiit 10 Tf ( ttylist)Tj
/tiro 10 Tf 36 0 Td (Select by tty.)Tj /tibo 10 Tf -36 -17 Td (--login)Tj
/tiro 10 Tf ( reads the profile first.)Tj ET""" % tuple(
        text.replace("(", "\\(").replace(")", "\\)").encode() for text in JUSTIFIED)
    doc.update_stream(page.get_contents()[0], stream)
    doc.save(path)


JUSTIFIED = ["output date/time in ISO 8601 format for date only (the default), hours, minutes,",
             "or ns for date and time to the indicated precision.", "Example:", "2006-08-14T02:34:56-06:00"]


def glyphs_lost_or_added(path, units):
    """Pages whose units do not hold exactly the page's characters (white space and hyphens aside:
    a word broken at a line end is joined again; underscores aside, which TeX draws as rules;
    ligatures as their letters; placeholders as the characters they hold)."""
    ligatures = {c: unicodedata.normalize("NFKC", chr(c)) for c in range(0xFB00, 0xFB07)}
    counted = lambda text: collections.Counter(c for c in text.translate(ligatures)
                                               if not c.isspace() and c not in "-_")
    doc = fitz.open(path)
    return [number for number in range(1, doc.page_count + 1)
            if counted(doc[number - 1].get_text())
            != counted("".join(held_back(u) for u in units if u["pageNumber"] == number))]


def held_back(unit):
    """A unit's text with the characters its placeholders stand for (formulas, marks)."""
    return re.sub(r"\{v(\d+)\}", lambda m: unit["objects"][int(m.group(1))][5], unit["sourceText"])


class UnitsOfRealManuals(unittest.TestCase):
    """libtasn1's manual (texinfo) and the shared-mime-info specification (DocBook), both pdfTeX."""

    @classmethod
    def setUpClass(cls):
        for path in (LIBTASN1, MIME_SPEC):
            if not os.path.isfile(path):
                raise AssertionError("%s is missing: scripts/setup installs it" % path)
        cls.manuals = {path: prepare(path) for path in (LIBTASN1, MIME_SPEC)}

    def page(self, path, number):
        return [u for u in self.manuals[path] if u["pageNumber"] == number]

    def test_every_character_of_every_page_is_in_one_unit(self):
        for path, units in self.manuals.items():
            self.assertEqual(glyphs_lost_or_added(path, units), [], path)

    def test_what_is_not_text_is_never_sent_and_addresses_and_numbers_are_not_text(self):
        for path, units in self.manuals.items():
            for unit in units:
                text = unit["sourceText"]
                self.assertEqual(unit["requiresTranslation"], unit["kind"] == "text", (path, unit))
                if unit["requiresTranslation"]:
                    self.assertFalse(re.fullmatch(r"[<(]?https?://\S+", text), (path, unit))
                    self.assertTrue(any(ch.isalpha() for ch in text), (path, unit))
                    self.assertNotIn(". . . .", text, (path, unit))

    def test_page_numbers_are_units_of_their_own_and_headers_carry_none(self):
        doc = fitz.open(LIBTASN1)
        for path, first_numbered, offset, count in ((LIBTASN1, 4, 3, doc.page_count), (MIME_SPEC, 1, 0, 17)):
            for number in range(first_numbered, count + 1):
                units = self.page(path, number)
                height = 792
                margins = [u for u in units if u["bbox"][3] < 0.12 * height or u["bbox"][1] > 0.88 * height]
                printed = [u for u in margins if u["sourceText"] == str(number - offset)]
                self.assertEqual(len(printed), 1, (path, number, margins))
                self.assertEqual(printed[0]["kind"], "number")
                self.assertFalse(printed[0]["requiresTranslation"])
                for unit in margins:
                    if unit["kind"] == "text":
                        self.assertFalse(re.search(r"\s\d+$", unit["sourceText"]), (path, number, unit))
        chapter = self.page(LIBTASN1, 6)[:2]
        self.assertEqual(kinds(chapter), [("Chapter 2: ASN.1 structure handling", "text", True),
                                          ("3", "number", False)])

    def test_table_of_contents_lines_are_lines(self):
        units = self.page(LIBTASN1, 3)
        self.assertEqual(kinds(units[:1]), [("i", "number", False)])  # its page number, in roman numerals
        titles = [u for u in units if u["kind"] == "text"]
        self.assertIn("2.1 ASN.1 syntax", [u["sourceText"] for u in titles])
        self.assertIn("3.2 Invoking asn1Coding", [u["sourceText"] for u in titles])
        for unit in titles:
            self.assertLess(unit["bbox"][3] - unit["bbox"][1], 1.6 * unit["fontSize"], unit)  # one line each
        leaders = [u for u in units if u["sourceText"].startswith(".")]
        self.assertEqual(len(leaders), 21)
        self.assertTrue(all(u["kind"] == "number" and re.search(r"\d$", u["sourceText"]) for u in leaders))

    def test_lists_code_and_paragraphs_of_the_manual(self):
        page4 = self.page(LIBTASN1, 4)
        self.assertEqual(sum(1 for u in page4 if u["sourceText"] == "\u2022"), 7)
        intro = next(u for u in page4 if u["sourceText"].startswith("This document describes"))
        self.assertTrue(intro["sourceText"].endswith("encoding and decoding functions."))  # four lines, one unit
        free = next(u for u in page4 if u["sourceText"].startswith("It\u2019s Free Software."))
        self.assertTrue(free["sourceText"].endswith("are licensed under the GNU General Public License version 3.0 "
                                                    "or later."), free)  # an item of four lines, one unit
        expected_code = {
            8: ["Usage: asn1Parser [OPTION] FILE", "-c, --check", "-v, --version",
                "GNU Libtasn1 home page: <https://www.gnu.org/software/libtasn1/>"],
            9: ["$ asn1Coding pkix.asn assign.asn1", "Dss-Sig-Value ::= SEQUENCE {"],
            11: ["int asn1_parser2tree (const char * file, asn1_node *", "definitions, char * error_desc)"],
            # a parameter list going on with a pointer ("* ider"), not a bullet
            23: ["* ider, int ider_len, const char * name_element, int * start, int * end)",
                 "asn1_der_decoding_startEnd"],  # a function's name, its underscores drawn as rules
            27: ["http://fsf.org/"],
        }
        for number, texts in expected_code.items():
            found = {u["sourceText"]: u["kind"] for u in self.page(LIBTASN1, number)}
            for text in texts:
                self.assertEqual(found.get(text), "code", (number, text))
        # TeX's copyright circle reaches below its line; the line's box stays clear of the next.
        notice = next(u for u in self.page(LIBTASN1, 27) if u["sourceText"].startswith("Copyright"))
        address = next(u for u in self.page(LIBTASN1, 27) if u["sourceText"] == "http://fsf.org/")
        self.assertLess(notice["bbox"][3], address["bbox"][1])
        # Prose with inline code stays prose, whole, also where a paragraph ends in a name.
        generates = next(u for u in self.page(LIBTASN1, 11) if u["sourceText"].startswith("Function that generates"))
        self.assertEqual(generates["kind"], "text")
        spelled = re.sub(r"\{v(\d+)\}", lambda m: generates["objects"][int(m.group(1))][5], generates["sourceText"])
        self.assertTrue(spelled.endswith('"xx_asn1_tab".'), generates)
        found = {u["sourceText"]: u["kind"] for u in self.page(LIBTASN1, 8)}
        self.assertEqual(found.get("{v0} reads a single file with ASN.1 definitions and generates a file with "
                                   "an array to use with libtasn1 functions."), "text")
        spec = {u["sourceText"]: u["kind"] for u in self.page(MIME_SPEC, 7)}
        self.assertEqual(spec.get('<?xml version="1.0" encoding="utf-8"?>'), "code")
        self.assertEqual(spec.get("55:text/x-diff:*.patch"), "code")


if __name__ == "__main__":
    unittest.main()
