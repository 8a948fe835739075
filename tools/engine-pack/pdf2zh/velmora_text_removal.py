"""Removes the glyphs inside given boxes from a page's own content stream, and nothing else
(but the short rules TeX draws as underscores inside them).

The content is read as PDF operators while the graphics and text state are tracked (cm, q/Q,
BT/Tm/Td/TD/T*, Tf, Tc/Tw/Tz/TL/Ts); every glyph a show operator paints gets its position from
the font's widths. A show operator with glyphs whose centre lies in a box is rewritten as a TJ
in which each such glyph becomes the equivalent displacement, so every other glyph keeps its
exact place; every other byte of the stream stays as it was. Text inside form XObjects, in fonts
whose code lengths or widths are unknown, or in vertical writing is left alone: the caller's
check against the page's extracted text then finds it and keeps that unit's source.
"""

import re

import fitz

_DELIMITERS = b"()<>[]{}/%"
_WHITE = b"\x00\t\n\x0c\r "
_TOKEN = re.compile(
    rb"[\x00\t\n\x0c\r ]+|%[^\r\n]*|<<|>>|<[0-9A-Fa-f\x00\t\n\x0c\r ]*>|[\[\]{}]|/[^\x00\t\n\x0c\r ()<>\[\]{}/%]*"
    rb"|[^\x00\t\n\x0c\r ()<>\[\]{}/%]+"
)
_NUMBER = re.compile(rb"[+-]?(?:\d+\.?\d*|\.\d+)\Z")
_INLINE_END = re.compile(rb"[\x00\t\n\x0c\r ]EI(?=[\x00\t\n\x0c\r ]|\Z)")
_SHOW = (b"Tj", b"TJ", b"'", b'"')
_PAINT = (b"S", b"s", b"f", b"F", b"f*", b"B", b"B*", b"b", b"b*", b"n")
_IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
_CENTRE_RISE = 0.3  # the height, in em above the baseline, taken as a glyph's centre


class Literal(bytes):
    """A string operand (its decoded bytes)."""


class Name(str):
    pass


def _literal(data, pos):
    """The decoded bytes of the literal string starting at data[pos] == '(' and the end offset."""
    out = bytearray()
    depth = 0
    i = pos + 1
    n = len(data)
    while i < n:
        c = data[i]
        if c == 0x5C:  # backslash
            i += 1
            if i >= n:
                break
            c = data[i]
            simple = {0x6E: 10, 0x72: 13, 0x74: 9, 0x62: 8, 0x66: 12}
            if c in simple:
                out.append(simple[c])
            elif 0x30 <= c <= 0x37:
                j = i
                while j < n and j < i + 3 and 0x30 <= data[j] <= 0x37:
                    j += 1
                out.append(int(data[i:j], 8) & 0xFF)
                i = j - 1
            elif c == 0x0D:
                if i + 1 < n and data[i + 1] == 0x0A:
                    i += 1
            elif c != 0x0A:
                out.append(c)
        elif c == 0x28:
            depth += 1
            out.append(c)
        elif c == 0x29:
            if depth == 0:
                return Literal(bytes(out)), i + 1
            depth -= 1
            out.append(c)
        else:
            out.append(c)
        i += 1
    raise ValueError("unterminated string")


def tokens(data):
    """(value, start, end) for each object or operator; operators come as plain bytes."""
    pos, n = 0, len(data)
    while pos < n:
        if data[pos] == 0x28:
            value, end = _literal(data, pos)
            yield value, pos, end
            pos = end
            continue
        m = _TOKEN.match(data, pos)
        if not m:
            raise ValueError("unreadable content at %d" % pos)
        text = m.group()
        end = m.end()
        first = text[:1]
        if first in (b"%",) or first[0] in _WHITE:
            pass
        elif first == b"/":
            yield Name(_unescape_name(text[1:])), pos, end
        elif first == b"<" and text != b"<<":
            hexa = bytes(c for c in text[1:-1] if c not in _WHITE)
            if len(hexa) % 2:
                hexa += b"0"
            yield Literal(bytes.fromhex(hexa.decode("ascii"))), pos, end
        elif _NUMBER.match(text):
            yield float(text), pos, end
        else:
            yield text, pos, end
            if text == b"ID":
                m = _INLINE_END.search(data, end + 1)
                if not m:
                    return
                pos = m.end()
                continue
        pos = end


def _unescape_name(raw):
    return re.sub(rb"#([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), raw).decode("latin-1")


def parse_object(text):
    """A PDF object given as text (as PyMuPDF hands out dictionaries and arrays): dicts, lists,
    numbers, names, strings and (xref, generation) tuples for references."""
    stack = [[]]
    marks = []
    for value, _, _ in tokens(text.encode("latin-1") if isinstance(text, str) else text):
        top = stack[-1]
        if value in (b"[", b"<<"):
            stack.append([])
            marks.append(value)
        elif value in (b"]", b">>"):
            items = stack.pop()
            kind = marks.pop()
            if kind == b"<<":
                items = {items[i]: items[i + 1] for i in range(0, len(items) - 1, 2)}
            stack[-1].append(items)
        elif value == b"R" and len(top) >= 2 and isinstance(top[-1], float) and isinstance(top[-2], float):
            gen, num = top.pop(), top.pop()
            top.append((int(num), int(gen)))
        elif value in (b"true", b"false"):
            top.append(value == b"true")
        elif value == b"null":
            top.append(None)
        else:
            top.append(value)
    return stack[0][0] if stack[0] else None


def _mul(m, n):
    a, b, c, d, e, f = m
    A, B, C, D, E, F = n
    return (a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F)


# --- fonts ------------------------------------------------------------------------------------


class FontWidths:
    """How one font's strings split into codes and how far each code advances (in text space
    units per unit of font size). `known` is False when this cannot be told."""

    def __init__(self, doc, xref):
        self.two_byte = False
        self.known = True
        self.widths = {}
        self.default = 0.0
        self.scale = 0.001
        try:
            self._read(doc, xref)
        except (ValueError, RuntimeError, KeyError, TypeError, IndexError):
            self.known = False

    def _value(self, doc, xref, key):
        kind, text = doc.xref_get_key(xref, key)
        if kind == "null":
            return None
        if kind == "xref":
            return parse_object(doc.xref_object(int(text.split()[0]), compressed=True))
        return parse_object(text)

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
            return parse_object(doc.xref_object(value[0], compressed=True))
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
        codec = "cp1252" if encoding == "WinAnsiEncoding" else "latin-1"
        for code in range(256):
            ch = bytes([code]).decode(codec, "replace")
            self.widths[code] = font.glyph_advance(ord(ch)) * 1000.0
        self.default = 0.0

    def codes(self, data):
        if self.two_byte:
            return [(data[i] << 8) | data[i + 1] for i in range(0, len(data) - 1, 2)]
        return list(data)

    def advance(self, code):
        return self.widths.get(code, self.default) * self.scale


_BASE14 = {
    "Helvetica": "helv", "Helvetica-Bold": "hebo", "Helvetica-Oblique": "heit", "Helvetica-BoldOblique": "hebi",
    "Courier": "cour", "Courier-Bold": "cobo", "Courier-Oblique": "coit", "Courier-BoldOblique": "cobi",
    "Times-Roman": "tiro", "Times-Bold": "tibo", "Times-Italic": "tiit", "Times-BoldItalic": "tibi",
    "Symbol": "symb", "ZapfDingbats": "zadb",
}


def _page_fonts(doc, page_xref):
    holder, key = page_xref, "Resources"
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
    for name, ref in (parse_object(text) or {}).items():
        if isinstance(ref, tuple):
            fonts[name] = FontWidths(doc, ref[0])
    return fonts


# --- the interpreter --------------------------------------------------------------------------


class _State:
    __slots__ = ("ctm", "font", "size", "tc", "tw", "th", "tl", "rise")

    def __init__(self):
        self.ctm = _IDENTITY
        self.font, self.size = None, 0.0
        self.tc = self.tw = self.tl = self.rise = 0.0
        self.th = 1.0

    def copy(self):
        other = _State()
        for key in self.__slots__:
            setattr(other, key, getattr(self, key))
        return other


_BAND = 8.0  # points: the rects a glyph may be in are looked up by the band of its height


def _bands(rects):
    """{band: the rects (as tuples) reaching into it}, for a quick look-up by a point's y."""
    bands = {}
    for r in rects:
        if r.is_empty:
            continue
        for band in range(int(r.y0 // _BAND), int(r.y1 // _BAND) + 1):
            bands.setdefault(band, []).append((r.x0, r.y0, r.x1, r.y1))
    return bands


def _hex(font, codes):
    return "<%s>" % "".join(("%04x" if font.two_byte else "%02x") % c for c in codes)


def remove_glyphs(doc, page, rects, sizes=None, rules=(), taken=None):
    """Rewrites `page`'s content so that no glyph centred in one of `rects` (page coordinates)
    is painted. With `sizes` (the text size of each rect), short rules that lie wholly inside a
    rect, no taller than a fifth and no longer than one of that size, go as well: TeX draws an
    underscore as such a rule. So does every path painted wholly inside one of `rules` (the
    underline of a link that moved). With `taken` (a list), each removed glyph is appended to it
    as (font resource name, code, two-byte, glyph matrix in user space at size 1, centre on the
    page), so it can be set again elsewhere. Returns the number of glyphs removed."""
    rects = [fitz.Rect(r) for r in rects]
    rules = [fitz.Rect(r) + (-0.5, -0.5, 0.5, 0.5) for r in rules]
    if not rects and not rules:
        return 0
    xrefs = page.get_contents()
    if not xrefs:
        return 0
    data = b"\n".join(doc.xref_stream(x) or b"" for x in xrefs)
    fonts = _page_fonts(doc, page.xref)
    to_page = tuple(page.transformation_matrix)
    bands = _bands(rects)

    edits = []  # (start, end, replacement)
    removed = 0
    state, stack = _State(), []
    tm = tlm = _IDENTITY
    operands, first = [], None
    path = []  # the current path's points, in page coordinates

    def point(x, y):
        m = _mul(state.ctm, to_page)
        path.append((x * m[0] + y * m[2] + m[4], x * m[1] + y * m[3] + m[5]))

    def text_rule():
        if not path:
            return False
        xs, ys = [p[0] for p in path], [p[1] for p in path]
        box = fitz.Rect(min(xs), min(ys), max(xs), max(ys))
        if any(r.contains(box) for r in rules):
            return True
        if not sizes:
            return False
        for rect, size in zip(rects, sizes):
            if (rect + (-0.5, -0.5, 0.5, 0.5)).contains(box) and box.height <= 0.2 * size and box.width <= size:
                return True
        return False

    def show(strings_and_numbers, start, end, prefix):
        nonlocal tm, removed
        font = fonts.get(state.font)
        size, th = state.size, state.th
        if font is None or not font.known or size == 0 or th == 0:
            return  # left as it is; the page check then finds whatever it paints
        user = _mul(_mul((size * th, 0, 0, size, 0, state.rise), tm), state.ctm)
        m = _mul(user, to_page)
        out, changed, x = [], False, 0.0
        for item in strings_and_numbers:
            if not isinstance(item, Literal):
                x -= float(item) / 1000.0
                out.append(("n", float(item)))
                continue
            single = not font.two_byte
            for code in font.codes(item):
                w0 = font.advance(code)
                extra = (state.tc + (state.tw if single and code == 32 else 0.0)) / size
                cx = x + w0 / 2.0
                px = cx * m[0] + _CENTRE_RISE * m[2] + m[4]
                py = cx * m[1] + _CENTRE_RISE * m[3] + m[5]
                inside = any(x0 <= px < x1 and y0 <= py < y1 for x0, y0, x1, y1 in bands.get(int(py // _BAND), ()))
                if inside:
                    out.append(("n", -(w0 + extra) * 1000.0))
                    changed = True
                    removed += 1
                    if taken is not None:
                        taken.append((state.font, code, font.two_byte, _mul((1, 0, 0, 1, x, 0), user), (px, py)))
                else:
                    out.append(("g", code))
                x += w0 + extra
        # The text matrix moves by the whole advance, in text space (before the font size).
        tm = _mul((1, 0, 0, 1, x * size * th, 0), tm)
        if changed:
            parts, codes, number = [], [], None
            for kind, value in out + [("end", None)]:
                if kind == "g":
                    if number is not None:
                        parts.append("%.4f" % number)
                        number = None
                    codes.append(value)
                    continue
                if codes:
                    parts.append(_hex(font, codes))
                    codes = []
                if kind == "n":
                    number = value if number is None else number + value
            if number is not None:
                parts.append("%.4f" % number)
            edits.append((start, end, prefix + "[" + " ".join(parts) + "] TJ"))

    for value, start, end in tokens(data):
        if not isinstance(value, bytes) or isinstance(value, Literal):
            if first is None:
                first = start
            operands.append(value)
            continue
        op = value
        if op in (b"[", b"]", b"<<", b">>"):
            if first is None:
                first = start
            operands.append(value)
            continue
        start_all = first if first is not None else start
        args = operands
        operands, first = [], None
        # An operator with operands of the wrong kind is skipped, as readers skip it.
        try:
            if op in (b"m", b"l") and len(args) == 2:
                point(float(args[0]), float(args[1]))
            elif op in (b"c", b"v", b"y") and len(args) >= 4:
                for i in range(0, len(args) - 1, 2):
                    point(float(args[i]), float(args[i + 1]))
            elif op == b"re" and len(args) == 4:
                x, y, w, h = (float(v) for v in args)
                for px, py in ((x, y), (x + w, y), (x, y + h), (x + w, y + h)):
                    point(px, py)
            elif op in _PAINT:
                if text_rule():
                    edits.append((start, end, "n"))
                path = []
            elif op == b"q":
                stack.append(state.copy())
            elif op == b"Q":
                if stack:
                    state = stack.pop()
            elif op == b"cm" and len(args) == 6:
                state.ctm = _mul(tuple(args), state.ctm)
            elif op == b"BT":
                tm = tlm = _IDENTITY
            elif op == b"Tf" and len(args) == 2:
                state.font, state.size = args[0], float(args[1])
            elif op == b"Tc" and args:
                state.tc = float(args[-1])
            elif op == b"Tw" and args:
                state.tw = float(args[-1])
            elif op == b"Tz" and args:
                state.th = float(args[-1]) / 100.0
            elif op == b"TL" and args:
                state.tl = float(args[-1])
            elif op == b"Ts" and args:
                state.rise = float(args[-1])
            elif op in (b"Td", b"TD") and len(args) == 2:
                if op == b"TD":
                    state.tl = -float(args[1])
                tlm = tm = _mul((1, 0, 0, 1, float(args[0]), float(args[1])), tlm)
            elif op == b"Tm" and len(args) == 6:
                tlm = tm = tuple(float(v) for v in args)
            elif op == b"T*":
                tlm = tm = _mul((1, 0, 0, 1, 0, -state.tl), tlm)
            elif op in _SHOW:
                if op == b'"' and len(args) == 3:
                    state.tw, state.tc = float(args[0]), float(args[1])
                if op in (b"'", b'"'):
                    tlm = tm = _mul((1, 0, 0, 1, 0, -state.tl), tlm)
                if op == b"TJ":
                    items = [a for a in args if isinstance(a, (Literal, float))]
                else:
                    items = [a for a in args[-1:] if isinstance(a, Literal)]
                prefix = ""
                if op == b"'":
                    prefix = "T* "
                elif op == b'"':
                    prefix = "%s Tw %s Tc T* " % (_num(args[0]), _num(args[1]))
                show(items, start_all, end, prefix)
        except (TypeError, ValueError, IndexError):
            pass
    if not edits:
        return 0
    out, last = [], 0
    for start, end, text in edits:
        out.append(data[last:start])
        out.append(text.encode("ascii"))
        last = end
    out.append(data[last:])
    new = b"".join(out)
    doc.update_stream(xrefs[0], new)
    if len(xrefs) > 1:
        doc.xref_set_key(page.xref, "Contents", "%d 0 R" % xrefs[0])
    return removed


def _num(value):
    return ("%.6f" % value).rstrip("0").rstrip(".") if isinstance(value, float) else "0"

