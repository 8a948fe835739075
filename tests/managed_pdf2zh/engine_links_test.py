"""Links of a translated page as the source had them (tools/engine-pack/pdf2zh): their action
kind and target, their border and colour, whatever the URI names."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

import engine_page_support  # noqa: E402

SERIF = "/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed.ttf"
HAN = "解析器读取定义并建立节点树后续阶段遍历每个节点保存名称与类型" * 4
LINES = ["This paragraph points at the web site for more of the details here.",
         "Open the local file to read the notes about the system and its parts.",
         "The relative page holds the readme of the project and its licence.",
         "See the second page for more of the same text that goes on there."]
# (what a link is, its keys as the source writes them): each comes back with these keys.
LINKS = [
    ("web URI, no border", "/Border [0 0 0] /A <</S /URI /URI (https://example.org/a)>>"),
    ("file URI, zero-width border style", "/BS <</W 0>> /A <</S /URI /URI (file:///tmp/notes.pdf)>>"),
    ("relative URI, red 2-pt border", "/Border [0 0 2] /C [1 0 0] /A <</S /URI /URI (docs/readme.html)>>"),
    ("another page, no border", "/Border [0 0 0] /H /I /Dest [{target} 0 R /XYZ 72 800 null]"),
]


def _keys(doc, xref):
    return {key: doc.xref_get_key(xref, key)[1].replace(" ", "") for key in doc.xref_get_keys(xref)}


class Links(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_links_keep_their_action_and_their_border(self):
        source = os.path.join(self.tmp.name, "links.pdf")
        doc = fitz.open()
        doc.new_page(width=595, height=842)
        target = doc.new_page(width=595, height=842)
        page = doc[0]
        writer = fitz.TextWriter(page.rect)
        for k, line in enumerate(LINES):
            writer.append((72, 100 + 30 * k), line, font=fitz.Font(fontfile=SERIF), fontsize=11)
        writer.write_text(page)
        # (A link to a name the document does not define, as a browser writes one, comes last:
        # it is left out, and get_links() then names no xref for any link of the page.)
        for k, (_, keys) in enumerate(LINKS + [("nowhere", "/Border [0 0 0] /Dest /nowhere")]):
            xref = doc.get_new_xref()
            rect = fitz.Rect(72, 90 + 30 * k, 300, 103 + 30 * k) * ~page.transformation_matrix
            doc.update_object(xref, "<</Type /Annot /Subtype /Link /Rect [%g %g %g %g] %s>>"
                              % (tuple(rect.normalize()) + (keys.format(target=target.xref),)))
            doc.xref_set_key(page.xref, "Annots", "[%s %d 0 R]" % (
                doc.xref_get_key(page.xref, "Annots")[1].strip("[]") if k else "", xref))
        doc.save(source)
        src = fitz.open(source)
        self.assertFalse([l for l in src[0].get_links() if l.get("xref")])
        wanted = [_keys(src, x) for x in annots(src, src[0])][:len(LINKS)]
        src.close()
        _, out, _ = engine_page_support.translated_page(self, source, os.path.join(self.tmp.name, "out"),
                                                          lambda text: HAN[:len(text) // 2])
        made = [_keys(out.parent, x) for x in annots(out.parent, out)]
        self.assertEqual(len(made), len(LINKS))
        for (name, _), before, after in zip(LINKS, wanted, made):
            with self.subTest(link=name):
                self.assertNotIn("Launch", after.get("A", ""))
                for key in ("A", "Border", "BS", "C", "H"):
                    self.assertEqual(after.get(key), before.get(key), key)
        # A single-page file names the other page by its number in the source, at the same point.
        dest = out.parent.xref_get_key(annots(out.parent, out)[3], "Dest")[1]
        self.assertRegex(dest, r"^\[1 ?/XYZ 72(\.0*)? 800(\.0*)? null\]$")

    def test_links_to_named_destinations_keep_their_page_and_view(self):
        # (a TeX document names its targets: the single page names the target page by number)
        source = os.path.join(self.tmp.name, "named.pdf")
        doc = fitz.open()
        doc.new_page(width=595, height=842)
        target = doc.new_page(width=595, height=842).xref
        page = doc[0]
        writer = fitz.TextWriter(page.rect)
        for k, line in enumerate(LINES[:3]):
            writer.append((72, 100 + 30 * k), line, font=fitz.Font(fontfile=SERIF), fontsize=11)
        writer.write_text(page)
        views = [("whole", "/Fit", r"/Fit"), ("top", "/FitH 700", r"/FitH 700(\.0*)?"),
                 ("point", "/XYZ 72 600 null", r"/XYZ 72(\.0*)? 600(\.0*)? null")]
        names = " ".join("(%s) [%d 0 R %s]" % (name, target, view) for name, view, _ in views)
        doc.xref_set_key(doc.pdf_catalog(), "Names", "<</Dests <</Names [%s]>>>>" % names)
        made = []
        for k, (name, _, _) in enumerate(views):
            xref = doc.get_new_xref()
            rect = fitz.Rect(72, 90 + 30 * k, 300, 103 + 30 * k) * ~page.transformation_matrix
            doc.update_object(xref, "<</Type /Annot /Subtype /Link /Rect [%g %g %g %g] /Border [0 0 0] "
                              "/A <</S /GoTo /D (%s)>>>>" % (tuple(rect.normalize()) + (name,)))
            made.append(xref)
        doc.xref_set_key(page.xref, "Annots", "[%s]" % " ".join("%d 0 R" % x for x in made))
        doc.save(source)
        _, out, _ = engine_page_support.translated_page(self, source, os.path.join(self.tmp.name, "out"),
                                                          lambda text: HAN[:len(text) // 2])
        dests = [out.parent.xref_get_key(x, "Dest")[1] for x in annots(out.parent, out)]
        self.assertEqual(len(dests), len(views), dests)
        for (name, _, view), dest in zip(views, dests):
            with self.subTest(view=name):
                self.assertRegex(dest, r"^\[1 ?%s\]$" % view)


def annots(doc, page):
    """The xrefs of a page's annotations, in order."""
    kind, text = doc.xref_get_key(page.xref, "Annots")
    return [int(t) for t in text.strip("[]").split()[::3]] if kind == "array" else []


if __name__ == "__main__":
    unittest.main()
