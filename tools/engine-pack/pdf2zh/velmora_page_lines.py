"""A page's text lines as the render reads them, of the source page or of a translated copy
(read through the source page it was made of, where MuPDF reads that as the copy)."""

import functools
import threading
import typing

import fitz

from . import velmora_math, velmora_styles, velmora_type3


class Char(typing.NamedTuple):
    """A character of a text line as read (no space), where its glyph stands."""

    char: str
    origin_x: float
    origin_y: float
    centre_x: float  # the middle of its box
    centre_y: float
    font: str
    size: float  # its span's, rounded to 0.1


# Chars of plain tuples (as marshal carries them, or as read): made without a call of Char's own
# a char, which costs twice as much.
chars_of = functools.partial(map, functools.partial(tuple.__new__, Char))


class Line:
    """A text line of a page: its box, first baseline and size (the median of its glyphs'), and
    its characters (Char, spaces left out)."""

    __slots__ = ("rect", "baseline", "size", "chars", "mono_sizes", "colours")

    def __init__(self, rect, baseline, size, chars, mono_sizes, colours=None):
        self.rect, self.baseline, self.size, self.chars = rect, baseline, size, chars
        self.mono_sizes = mono_sizes  # of each char, its size where its face is monospaced, else None
        self.colours = colours  # of each char, its span's colour (sRGB as an int)


_TEXT_FLAGS = fitz.TEXT_PRESERVE_LIGATURES | fitz.TEXT_PRESERVE_WHITESPACE | fitz.TEXT_MEDIABOX_CLIP  # no images


def text_lines(page, bare=False, blocks=None):
    """The page's text lines (Line).
    `bare`: only their boxes and chars, all the check reads of a page after the removal.
    `blocks`: the page's text blocks (rawdict) where they were read already."""
    out = []
    read = blocks is None and velmora_type3.sized(page.get_text("rawdict", flags=_TEXT_FLAGS)["blocks"])
    for block in read or blocks or ():
        for line in block.get("lines", []):
            chars, sizes, mono_sizes, colours = [], [], [], []
            for span in line["spans"]:
                exact = float(span["size"])
                size, font = round(exact, 1), span["font"]
                own = [(c, o[0], o[1], (b[0] + b[2]) / 2, (b[1] + b[3]) / 2, font, size)
                       for ch in span["chars"] for c, o, b in [(ch["c"], ch["origin"], ch["bbox"])] if not c.isspace()]
                chars += own
                if bare or not own:
                    continue
                sizes.append((exact, len(own)))
                mono_sizes += [exact if velmora_styles.is_mono(span) else None] * len(own)
                colours += [span["color"]] * len(own)
            if chars:
                chars = list(chars_of(chars))
                # Both sides of the check read lines by the same boxes.
                boxes = [velmora_math.glyph_box(tuple(span["bbox"]), span) for span in line["spans"]]
                rect = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes),
                        max(b[3] for b in boxes))
                if bare:
                    out.append(Line(rect, None, None, chars, None))
                    continue
                out.append(Line(fitz.Rect(rect), line["spans"][0]["origin"][1], median(sizes), chars,
                                 mono_sizes, colours))
    return out


def median(weighted):
    """statistics.median of the values of `weighted` ((value, count) pairs), each counted
    `count` times: a line's size by its glyphs, a unit's by its lines' glyphs."""
    order = sorted(weighted)
    n = sum(count for _, count in order)

    def at(k):  # the k-th value of them all, in order
        for value, count in order:
            if k < count:
                return value
            k -= count

    return at(n // 2) if n % 2 else (at(n // 2 - 1) + at(n // 2)) / 2


class CopyReading:
    """Reads the text of single-page copies of one source through the source's own page
    (reading_page): MuPDF has the source's fonts loaded already, and loads them again into every
    copy. The copy's contents are put in streams of the source kept for that, one copy at a time
    whatever thread renders, and the source's page gets its own contents back."""

    def __init__(self):
        self._lock = threading.Lock()
        self._source = None  # the document the streams are of
        self._streams = []

    def copy_lines(self, doc, page, reading=None):
        """text_lines(page, bare=True) of the copy `page`, read of its source page `reading` with
        the copy's contents put in for the time."""
        kind, _ = doc.xref_get_key(page.xref, "Contents")
        if reading is None or kind not in ("xref", "array"):
            return text_lines(page, bare=True)
        src = reading.parent
        xrefs = page.get_contents()
        with self._lock:
            if self._source is not src:
                self._source, self._streams = src, []
            streams = self._streams
            while len(streams) < len(xrefs):
                streams.append(src.get_new_xref())
                src.update_object(streams[-1], "<<>>")
            for own, held in zip(xrefs, streams):
                src.update_stream(held, doc.xref_stream(own) or b"", compress=False)
            refs = ["%d 0 R" % held for held in streams[:len(xrefs)]]
            _, contents = src.xref_get_key(reading.xref, "Contents")
            src.xref_set_key(reading.xref, "Contents", refs[0] if kind == "xref" else "[%s]" % " ".join(refs))
            try:
                return text_lines(reading, bare=True)
            finally:
                src.xref_set_key(reading.xref, "Contents", contents)
