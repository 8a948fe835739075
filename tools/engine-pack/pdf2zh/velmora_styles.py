"""Inline styles of a translation: the marks the engine put around bold, italic and code words
of a unit's source ("<b>...</b>", "<i>...</i>", "<code>...</code>") as the translation brings
them back, and the faces the marked runs are set in; a code run keeps the smaller size the
source sets it at (a browser's inline code).

A translation whose marks do not pair up loses them all and is set in its unit's own style; the
marks never reach the page.
"""

import functools
import itertools
import operator
import re
import typing

from . import velmora_fonts

_MARK = re.compile(r"<(/?)(code|b|i)>")
_MONO_NAME = re.compile(r"mono(?!type)|courier|consol|code|cmtt|tt\d+$|nimbusmon|typewriter|inconsolata|menlo|"
                        r"lettergothic|\dpitch|^pcr[rbo]|^qcr[rbi]|texgyrecursor|^txtt|^zi4|cousine|monaco|andale|"
                        r"fixedsys")
MONOSPACED_FLAG = 8  # of a span's flags, as PyMuPDF reads them


def is_mono(span):
    """Whether a span (as PyMuPDF's text extraction gives it) is set in a monospaced face."""
    mono = span.get("_mono")
    if mono is None:  # asked for every glyph: worked out once a span
        mono = span["_mono"] = bool(int(span.get("flags", 0)) & MONOSPACED_FLAG) or mono_name(span.get("font", ""))
    return mono


def mono_name(font):
    """Whether a font's name (a subset's prefix aside) names a monospaced face."""
    return bool(_MONO_NAME.search(str(font).lower().rsplit("+", 1)[-1]))


def is_italic(span):
    """Whether a span is set in an italic or oblique face."""
    return bool(int(span.get("flags", 0)) & 2) or any(
        m in str(span.get("font", "")).lower() for m in ("italic", "oblique", "-it", "cmti"))


_SERIF_NAME = re.compile(r"serif|times|roman|^cm(?:r|bx|b|ti|sl|u|csc|tt|sltt|itt)\d|^lmr|^ec-|nimbusrom|georgia|"
                         r"palatino|garamond|utopia|charter|bookman|century|minion|cambria|nimbusmon|courier|cmtt")
_SANS_NAME = re.compile(r"sans|helvet|arial|^cmss|nimbussan|verdana|^lmss|calibri|tahoma|futura|gothic")
_BOLD_NAME = re.compile(r"bold|black|heavy|semibold|demi|-medi|^cmbx|^cmb\d|-bd|bd$")


class FaceStyle(typing.NamedTuple):
    """How a face sets its text."""

    bold: bool
    italic: bool
    mono: bool
    serif: bool


STYLES = FaceStyle._fields


def span_style(span):
    """The FaceStyle of a span (as PyMuPDF's text extraction gives it)."""
    found = span.get("_style")
    if found is None:
        found = span["_style"] = _face_style(span.get("font", ""), span.get("flags", 0))
    return found


@functools.lru_cache(maxsize=256)
def _face_style(font, flags):
    """The FaceStyle of the spans set in one face: told by its name and flags alone (a page sets
    a few faces in many spans)."""
    face = {"font": font, "flags": flags}
    name = str(font).lower().rsplit("+", 1)[-1]
    flags = int(flags)
    serif = bool(_SERIF_NAME.search(name)) or (not _SANS_NAME.search(name) and bool(flags & 4))
    return FaceStyle(bool(flags & 16) or bool(_BOLD_NAME.search(name)), is_italic(face), is_mono(face), serif)


def parse(text):
    """(text without marks, the mark over each of its characters or None)."""
    plain, marks, open_mark = [], [], None
    pos = 0
    for found in _MARK.finditer(text):
        closing, mark = found.group(1) == "/", found.group(2)
        if closing != (open_mark is not None) or (closing and mark != open_mark):
            stripped = _MARK.sub("", text)
            return stripped, [None] * len(stripped)
        piece = text[pos:found.start()]
        plain.append(piece)
        marks += [open_mark] * len(piece)
        open_mark = None if closing else mark
        pos = found.end()
    if open_mark is not None:
        stripped = _MARK.sub("", text)
        return stripped, [None] * len(stripped)
    plain.append(text[pos:])
    marks += [None] * (len(text) - pos)
    return "".join(plain), marks


def runs(text, marks):
    """(piece, mark) runs of one mark each."""
    return [("".join([ch for ch, _ in run]), mark)
            for mark, run in itertools.groupby(zip(text, marks), key=operator.itemgetter(1))]


def settable(fonts, text, marks):
    """`fonts.settable` run by run, the marks kept in step; None as it gives None."""
    out_text, out_marks = [], []
    for piece, mark in runs(text, marks):
        set_piece = fonts.settable(piece)
        if set_piece is None:
            return None
        out_text.append(set_piece)
        out_marks += [mark] * len(set_piece)
    return "".join(out_text), out_marks


def style_of(style, mark):
    """A unit's style as a mark changes it."""
    style = dict(style or {})
    if mark == "b":
        style["bold"] = True
    elif mark == "i":
        style["italic"] = True
    elif mark == "code":
        style.update(mono=True, italic=False)
    return style


def line_marks(lines, text, marks):
    """The marks of the characters of laid-out lines, which hold `text`'s characters in order
    with some of its white space left out."""
    if not any(marks):
        return [[None] * len(line) for line in lines]  # (a text without marks)
    out, p = [], 0
    for line in lines:
        own = []
        for ch in line:
            while p < len(text) and text[p] != ch and text[p].isspace():
                p += 1
            if p < len(text) and text[p] == ch:
                own.append(marks[p])
                p += 1
            else:
                own.append(own[-1] if own else None)
        out.append(own)
    return out


class PageStyles:
    """The page's fonts, measuring each unit's text in the faces its marks ask for, and the size
    of its code runs where the source sets them smaller than their unit's text."""

    def __init__(self, fonts, inline, objects=None):
        self.fonts = fonts
        self.inline = inline  # unit id -> marks of its settable text (only units with some)
        self.objects = objects  # the page's held runs (velmora_math.PageObjects), set as their glyphs
        self.code_scales = {}  # unit id -> size of its code runs over its own size, below 1
        self._measures = {}  # a face or a set of faces -> widths_for of its units; marks and objects are set by then

    def size_of(self, unit, mark, size):
        """The size a run of `mark` is set at in a unit set at `size`."""
        return size * self.code_scales.get(unit.unit_id, 1.0) if mark == "code" else size

    def set_width(self, unit, text, placement, line, end=None):
        """The width of a placed line of `text` (up to character `end`) as it is set."""
        piece = placement.lines[line][:end]
        if unit.unit_id not in self.code_scales:
            return self.widths_for(unit)(piece) * placement.size
        # Each run in its own face and size.
        marks = line_marks(placement.lines, text, self.inline[unit.unit_id])[line]
        return sum(self._held(self.fonts.widths(style_of(unit.style, mark)))(run)
                   * self.size_of(unit, mark, placement.size) for run, mark in runs(piece, marks))

    def _held(self, measure):
        return self.objects.width_of(measure) if self.objects is not None else measure

    def __getattr__(self, name):
        return getattr(self.fonts, name)

    def widths_for(self, unit):
        """The width function of a unit's text (at size 1), held by text for every unit
        measured alike (in one face, or in the widest of one set of faces): a fit measures the
        same pieces at every size step, in every area it tries, and units share most of them."""
        marks = self.inline.get(unit.unit_id)
        style = unit.style
        if not marks:
            key = velmora_fonts.latin_face(style)
        else:
            # Measured in the widest of the faces the unit uses, so a line never runs long.
            key = frozenset(velmora_fonts.latin_face(style_of(style, mark)) for mark in set(marks) | {None})
        found = self._measures.get(key)
        if found is None:
            measure, held = self._held(self.fonts.widths(style) if not marks else self._widest_of(key)), {}

            def found(text):
                width = held.get(text)
                if width is None:
                    width = held[text] = measure(text)
                return width
            self._measures[key] = found
        return found

    def _widest_of(self, faces):
        """The width of a text in the widest of `faces` character by character (held by
        widths_for)."""
        glyph = self.fonts.glyph
        return lambda text: sum(max(glyph(ch, face)[2] for face in faces) for ch in text)


def main_colour(segments, links=()):
    """The colour (sRGB as an int) most of the inked characters of a unit's lines (segments of
    velmora_segments) are set in, leaving out those inside a link's area (`links`, rects) and
    those in a code face unless all are: a link's own colour goes with the link's words, and
    inline code's with its code (set again in it), not with its paragraph or table cell."""
    boxes = [s.bbox for s in segments if s.bbox is not None]
    if not boxes:
        return None
    x0, y0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
    x1, y1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
    links = [r for r in links if r.x0 < x1 and x0 < r.x1 and r.y0 < y1 and y0 < r.y1]
    counts, linked, code = {}, {}, {}
    for segment in segments:
        if not links:  # (most units: counted a span at a time)
            for span in segment.spans:
                colour = span.get("color", 0) or 0
                into = code if is_mono(span) else counts
                into[colour] = into.get(colour, 0) + segment.counts[id(span)]
            continue
        for ch, box, span in segment.inked:
            x, y = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
            into = linked if any(r.x0 <= x <= r.x1 and r.y0 <= y <= r.y1 for r in links) \
                else code if is_mono(span) else counts
            colour = span.get("color", 0) or 0
            into[colour] = into.get(colour, 0) + 1
    counts = counts or code or linked
    return int(max(counts, key=counts.get)) if counts else None
