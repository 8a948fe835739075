"""How far each glyph of a page's fonts advances: the width tables the glyph removal places
glyphs by, read of the fonts' own dictionaries (or, for a standard font without one, the widths
MuPDF sets it with)."""

import math

import fitz

from . import velmora_content


class FontWidths:
    """How one font's strings split into codes and how far each code advances (in text space
    units per unit of font size). `known` is False when this cannot be told."""

    def __init__(self, doc, xref, objects):
        self._objects = objects  # velmora_content.ObjectTexts
        self.two_byte = False
        self.known = True
        self.widths = {}
        self.default = 0.0
        self.scale = 0.001
        self._table = None  # of a one-byte font: the advance of every code
        self._steps = {}  # of a one-byte font: steps() by its arguments
        try:
            self._read(doc, xref)
        except (ValueError, RuntimeError, KeyError, TypeError, IndexError):
            self.known = False

    def _value(self, doc, xref, key):
        kind, text = doc.xref_get_key(xref, key)
        if kind == "null":
            return None
        if kind == "xref":
            return self._objects.parse(doc.xref_object(int(text.split()[0]), compressed=True))
        return self._objects.parse(text)

    def _read(self, doc, xref):
        subtype = self._value(doc, xref, "Subtype")
        if subtype == "Type0":
            if self._value(doc, xref, "Encoding") != "Identity-H":
                self.known = False
                return
            self.two_byte = True
            descendants = self._value(doc, xref, "DescendantFonts")
            descendant = descendants[0][0]
            dw = self._value(doc, descendant, "DW")
            self.default = float(dw) if dw is not None else 1000.0
            w = self._value(doc, descendant, "W") or []
            i = 0
            while i < len(w):
                first = int(w[i])
                if isinstance(w[i + 1], list):
                    for k, width in enumerate(w[i + 1]):
                        self.widths[first + k] = float(self._resolve(doc, width))
                    i += 2
                else:
                    last, width = int(w[i + 1]), float(self._resolve(doc, w[i + 2]))
                    for code in range(first, last + 1):
                        self.widths[code] = width
                    i += 3
            return
        if subtype == "Type3":
            matrix = self._value(doc, xref, "FontMatrix")
            self.scale = float(matrix[0])
        widths = self._value(doc, xref, "Widths")
        if widths is None:
            self._base14(doc, xref)
            return
        first = int(self._value(doc, xref, "FirstChar") or 0)
        for k, width in enumerate(widths):
            self.widths[first + k] = float(self._resolve(doc, width))
        descriptor = self._value(doc, xref, "FontDescriptor")
        missing = descriptor.get("MissingWidth") if isinstance(descriptor, dict) else None
        self.default = float(self._resolve(doc, missing) or 0.0)

    def _resolve(self, doc, value):
        if isinstance(value, tuple):
            return self._objects.parse(doc.xref_object(value[0], compressed=True))
        return value

    def _base14(self, doc, xref):
        """A standard font without a width table: the widths MuPDF sets it with."""
        base = str(self._value(doc, xref, "BaseFont") or "")
        short = _BASE14.get(base.split("+")[-1])
        if short is None:
            self.known = False
            return
        font = fitz.Font(short)
        encoding = self._value(doc, xref, "Encoding")
        own = _builtin_widths(base.split("+")[-1]) if encoding is None and short in _SYMBOLIC else None
        if own is not None:
            self.widths, self.default = own, 0.0
            return
        codec = "cp1252" if encoding == "WinAnsiEncoding" else "latin-1"
        for code in range(256):
            ch = bytes([code]).decode(codec, "replace")
            self.widths[code] = font.glyph_advance(ord(ch)) * 1000.0
        self.default = 0.0

    def codes(self, data):
        if self.two_byte:
            return [(data[i] << 8) | data[i + 1] for i in range(0, len(data) - 1, 2)]
        return list(data)

    def advances(self, codes):
        """The advance of each code (as advance() gives it)."""
        if not self.two_byte:
            table = self.table()
            return [table[code] for code in codes]
        widths, default, scale = self.widths, self.default, self.scale
        return [widths.get(code, default) * scale for code in codes]

    def table(self):
        """Of a one-byte font, the advance of every code."""
        table = self._table
        if table is None:
            widths, default, scale = self.widths, self.default, self.scale
            table = self._table = [widths.get(code, default) * scale for code in range(256)]
        return table

    def steps(self, extra_plain, extra_space):
        """Of a one-byte font, how far every code moves on with the spacing (`extra_space` for
        the space, `extra_plain` for the others) added to its advance."""
        key = (extra_plain, extra_space, math.copysign(1.0, extra_plain), math.copysign(1.0, extra_space))  # (-0.0 too)
        found = self._steps.get(key)
        if found is None:
            found = self._steps[key] = [w0 + (extra_space if code == 32 else extra_plain)
                                        for code, w0 in enumerate(self.table())]
        return found


_BASE14 = {
    "Helvetica": "helv", "Helvetica-Bold": "hebo", "Helvetica-Oblique": "heit", "Helvetica-BoldOblique": "hebi",
    "Courier": "cour", "Courier-Bold": "cobo", "Courier-Oblique": "coit", "Courier-BoldOblique": "cobi",
    "Times-Roman": "tiro", "Times-Bold": "tibo", "Times-Italic": "tiit", "Times-BoldItalic": "tibi",
    "Symbol": "symb", "ZapfDingbats": "zadb",
}


# Standard fonts whose codes name glyphs through the font's own encoding, not Latin-1's.
_SYMBOLIC = ("symb", "zadb")


def _builtin_widths(base):
    """{code: advance in thousandths} of the standard font `base` in its built-in encoding,
    as MuPDF sets it (read off a line of every code set at size 1), or None."""
    doc = fitz.open()
    try:
        page = doc.new_page(width=100, height=100)
        font = doc.get_new_xref()
        doc.update_object(font, "<</Type/Font/Subtype/Type1/BaseFont/%s>>" % base)
        doc.xref_set_key(page.xref, "Resources", "<</Font<</F %d 0 R>>>>" % font)
        codes = bytes(range(256))
        stream = doc.get_new_xref()
        doc.update_object(stream, "<<>>")
        doc.update_stream(stream, b"BT /F 1 Tf 0 50 Td <" + codes.hex().encode() + b"> Tj ET")
        doc.xref_set_key(page.xref, "Contents", "%d 0 R" % stream)
        # (a character's box on the trace spans its advance)
        boxes = [c[3] for span in page.get_texttrace() for c in span["chars"]]
    finally:
        doc.close()
    if len(boxes) != len(codes):
        return None
    return {code: (box[2] - box[0]) * 1000.0 for code, box in zip(codes, boxes)}


_TREE_DEPTH = 64  # page tree levels followed up for inherited resources (a loop ends there)


class WidthTables:
    """The fonts' width tables of the pages of the documents one owner reads (a run's renders,
    a helper's removals), with the object texts it parsed held for the next page."""

    def __init__(self):
        self._objects = velmora_content.ObjectTexts()

    def page_fonts(self, doc, page_xref):
        """{resource name: FontWidths} of the fonts of the page `page_xref`."""
        holder, key = page_xref, "Resources"
        kind, text = doc.xref_get_key(holder, key)
        # A page without resources of its own has those of the nearest node of the page tree above
        # it that has some (gropdf puts them in the root): a helper reads the source page itself.
        for _ in range(_TREE_DEPTH):
            if kind != "null":
                break
            parent_kind, parent = doc.xref_get_key(holder, "Parent")
            if parent_kind != "xref":
                break
            holder = int(parent.split()[0])
            kind, text = doc.xref_get_key(holder, key)
        if kind == "xref":
            holder, key = int(text.split()[0]), "Font"
        else:
            key = "Resources/Font"
        kind, text = doc.xref_get_key(holder, key)
        if kind == "xref":
            text = doc.xref_object(int(text.split()[0]), compressed=True)
        elif kind != "dict":
            return {}
        fonts = {}
        for name, ref in (self._objects.parse(text) or {}).items():
            if isinstance(ref, tuple):
                fonts[name] = FontWidths(doc, ref[0], self._objects)
        return fonts
