"""The translations of a page written into its copy: one content stream with subset-embedded
fonts, in the units' colours (a moved link's text in its own), each held run (a formula, a
mark, a name: velmora_math) as the glyphs the removal took out of its source, moved and scaled
with the text around it, over the boxes behind its code runs; a scan's units on patches that
hide the scan's ink (velmora_scan)."""

import functools
import re

import fitz

from . import velmora_code, velmora_fonts, velmora_forms, velmora_math, velmora_scan, velmora_styles


def span_color(color):
    color = int(color or 0)
    return [((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0]


def page_text(doc, page, fonts, placed, chars, moves):
    """(the fonts, embedded into `doc`, and the operators) of one stream holding every placed
    translation (velmora_layout.Placed), in the colours of the links `moves` moved; the fonts'
    line metrics are those of `chars`, which the layout went by. A formula's operators are a
    function giving them, called when put_text puts the text on the page."""
    writer = _Writer(page, fonts, fonts.embed(doc, *embedded(fonts, placed, chars)), moves)
    image = velmora_scan.PageImage(page)
    for unit, text, placement in placed:
        colour = unit.color
        if unit.scan:
            # Set over the scan's own picture of its text: on a patch of paper, in its ink.
            patch, colour = velmora_scan.patch(image, unit, placement)
            writer.under += patch
        writer.unit(unit, text, placement, colour)
    ops = ["Q", "q", "BT"] + writer.ops + ["ET", "Q"]
    ops[2:2] = writer.under
    return writer.page_fonts, ops


class _Writer:
    """The operators of a page's translations as they are written, unit by unit."""

    def __init__(self, page, fonts, page_fonts, moves):
        self.fonts, self.page_fonts = fonts, page_fonts
        self.objects = fonts.objects
        self.link_colours = {}  # unit id: {line index: [(first char, end char, rgb)]}
        for move in moves:
            for line, start, end in move.spans:
                self.link_colours.setdefault(move.unit_id, {}).setdefault(line, []).append((start, end, move.rgb))
        self.to_pdf = ~page.transformation_matrix
        self.to_page_m, self.to_pdf_m = tuple(page.transformation_matrix), tuple(self.to_pdf)
        self.ops = []
        self.under = []  # what is drawn under the text: the boxes behind code runs
        self.mode = 0  # the text rendering mode in use
        self.cjk = velmora_fonts.RESOURCE_NAMES[velmora_fonts.CJK]

    def unit(self, unit, text, placement, colour):
        """Sets a unit's translation in `colour` (sRGB as an int: the unit's, or a scan's ink)."""
        ops = self.ops
        rgb = tuple(span_color(colour))
        ops.append("%.4g %.4g %.4g rg" % rgb)
        # CJK has no bold face: bold ideographs get an outline of their own colour.
        ops.append("%.4g %.4g %.4g RG %.3f w" % (rgb + (velmora_fonts.CJK_BOLD_STROKE * placement.size,)))
        marks = self.fonts.inline.get(unit.unit_id) or [None] * len(text)
        line_marks = velmora_styles.line_marks(placement.lines, text, marks)
        for i, marks in enumerate(line_marks):
            self._line(unit, placement, i, marks, rgb)
        if self.mode:
            ops.append("0 Tr")
            self.mode = 0

    def _line(self, unit, placement, i, marks, rgb):
        """Line `i` of a unit's `placement`, from its origin, in the unit's colour `rgb`."""
        ops = self.ops
        set_size, line = placement.size, placement.lines[i]
        x, y = placement.origins[i]
        self._move_to(x, y)
        moved = False
        # Each character's colour (a link's own colour, else the unit's) beside its style mark.
        colours = []
        for piece, colour in velmora_forms.coloured(line, self.link_colours.get(unit.unit_id, {}).get(i), rgb):
            colours += [colour or (colours[-1] if colours else rgb)] * len(piece)
        current = rgb
        for piece, (mark, colour) in velmora_styles.runs(line, list(zip(marks, colours))):
            if colour != current:
                ops.append("%.4g %.4g %.4g rg" % colour)
                current = colour
            style = velmora_styles.style_of(unit.style, mark)
            face = velmora_fonts.latin_face(style)
            size = self.fonts.size_of(unit, mark, set_size)
            for part in _object_parts(piece):
                if velmora_math.is_object(part):
                    scale = set_size / self.objects.sizes.get(unit.unit_id, size)
                    x += self._object(part, x, y, scale, current) * set_size
                    moved = True
                    continue
                if moved:
                    self._move_to(x, y)
                    moved = False
                for name, codes in self.page_fonts.runs(part, face):
                    wanted = 2 if style.get("bold") and name == self.cjk else 0
                    ops.append("%s/%s %.3f Tf <%s> Tj" % ("%d Tr " % wanted if wanted != self.mode else "", name,
                                                          size, codes))
                    self.mode = wanted
                x += self.fonts.fonts.width(part, face) * size
        if current != rgb:
            ops.append("%.4g %.4g %.4g rg" % rgb)

    def _move_to(self, x, y):
        p = fitz.Point(x, y) * self.to_pdf
        self.ops.append("1 0 0 1 %.3f %.3f Tm" % (p.x, p.y))

    def _object(self, part, x, y, scale, current):
        """A formula or mark of the source at (x, y): its own glyphs, moved and scaled; its
        width in ems of the unit's set size."""
        ops = self.ops
        if self.mode:
            ops.append("0 Tr")
            self.mode = 0
        held = self.objects.items[ord(part) - velmora_math.OBJECT_BASE].run
        self.under += velmora_code.box_ops(held, x, y, scale, self.to_pdf_m)
        own = velmora_code.colour_of(held)
        if own is not None:
            ops.append("%.4g %.4g %.4g rg" % tuple(span_color(own)))
        # (its glyphs are known once the removal is done, which may come after)
        ops.append(functools.partial(self.objects.ops, part, x, y, scale, self.to_page_m, self.to_pdf_m))
        if own is not None:
            ops.append("%.4g %.4g %.4g rg" % current)
        return self.objects.widths[part]


def text_meanwhile(made, *args):
    """page_text(*args) into `made`, while a helper takes a round's glyphs out. Where it fails,
    the text is made again after the rounds (and fails there)."""
    try:
        made.append(page_text(*args))
    except Exception:
        pass


def put_text(doc, page, text):
    """The text page_text made, after the page's own content."""
    page_fonts, ops = text
    lines = []
    for op in ops:
        if isinstance(op, str):
            lines.append(op)
        else:
            lines += op()  # a formula's operators
    data = ("\n".join(lines) + "\n").encode("ascii")
    for face, xref in page_fonts.xrefs.items():
        velmora_fonts.add_font_resource(doc, page.xref, velmora_fonts.RESOURCE_NAMES[face], xref)
    opening = _stream(doc, b"q\n")
    text = _stream(doc, data)
    contents = page.get_contents()
    doc.xref_set_key(page.xref, "Contents", "[%s]" % " ".join("%d 0 R" % x for x in [opening] + contents + [text]))
    page_fonts.finish()  # its font programs, deflated while the text above was written


_OBJECT_CHARS = re.compile("[\U000f0000-\U0010ffff]")


def embedded(fonts, placed, chars):
    """(characters, (text, Latin face) runs) the fonts embedded for `placed` are made for."""
    inline = fonts.inline
    in_fonts = lambda text: _OBJECT_CHARS.sub("", text)
    styled = [(velmora_styles.style_of(u.style, mark), in_fonts(piece)) for u, t, _ in placed
              for piece, mark in velmora_styles.runs(t, inline.get(u.unit_id) or [None] * len(t))]
    return in_fonts(chars), [(piece, velmora_fonts.latin_face(style)) for style, piece in styled if piece]


def _object_parts(piece):
    """`piece` as runs of text set in fonts and single object characters (velmora_math)."""
    return [m.group() for m in re.finditer("[\U000f0000-\U0010ffff]|[^\U000f0000-\U0010ffff]+", piece)]


def _stream(doc, data):
    xref = doc.get_new_xref()
    doc.update_object(xref, "<<>>")
    doc.update_stream(xref, data)
    return xref
