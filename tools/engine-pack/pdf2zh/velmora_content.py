"""PDF content streams and object texts as values: the tokenizer the glyph removal reads a
page's operators with, and the parser of the dictionaries and arrays PyMuPDF hands out as
text (the fonts' width tables)."""

import re

_WHITE = b"\x00\t\n\x0c\r "
_INLINE_END = re.compile(rb"[\x00\t\n\x0c\r ]EI(?=[\x00\t\n\x0c\r ]|\Z)")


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


_REGULAR = rb"[^\x00\t\n\x0c\r ()<>\[\]{}/%]"
# One match a token, the white space and comments before it included (taken whole: a comment's
# end is never read as a token).
_NEXT = re.compile(
    rb"(?:[\x00\t\n\x0c\r ]++|%[^\r\n]*+)*+"
    rb"(?:(\((?:[^()\\]|\\.)*\))"  # 1: a string without parentheses inside
    rb"|(/" + _REGULAR + rb"*)"  # 2: a name
    rb"|([+-]?(?:\d+\.?\d*|\.\d+))(?!" + _REGULAR + rb")"  # 3: a number
    rb"|(<<|>>|[\[\]{}])"  # 4
    rb"|<([0-9A-Fa-f\x00\t\n\x0c\r ]*)>"  # 5: a hex string
    rb"|(" + _REGULAR + rb"+)"  # 6: an operator or keyword
    rb"|(\())",  # 7: a string with parentheses inside
    re.S,
)
_SKIP = re.compile(rb"(?:[\x00\t\n\x0c\r ]+|%[^\r\n]*)*")
_ARRAY_ITEM = rb"(\((?:[^()\\]|\\.)*\))|(<[0-9A-Fa-f\x00\t\n\x0c\r ]*>)|([+-]?(?:\d+\.?\d*|\.\d+)(?!" + _REGULAR + rb"))"
# A TJ whose array holds only strings without parentheses inside and numbers, apart by white
# space alone (most shows), and its items: read at once.
# (No group inside a possessive repeat: CPython 3.11's re raises SystemError on such a pattern
# where the repeat gives back a turn, as after "(a) 1" before "]".)
_BARE_ITEM = rb"\((?:[^()\\]|\\.)*\)|<[0-9A-Fa-f\x00\t\n\x0c\r ]*>|[+-]?(?:\d+\.?\d*|\.\d+)(?!" + _REGULAR + rb")"
SHOWN_ARRAY = re.compile(rb"\[((?:[\x00\t\n\x0c\r ]*+(?:" + _BARE_ITEM + rb"))*+)[\x00\t\n\x0c\r ]*+\]"
                         rb"[\x00\t\n\x0c\r ]*+TJ(?!" + _REGULAR + rb")", re.S)
_ITEMS = re.compile(_ARRAY_ITEM, re.S)


def tokens(data, pos=0):
    """(value, start, end) for each object or operator from `pos` on; operators come as plain
    bytes."""
    n = len(data)
    match = _NEXT.match
    while pos < n:
        m = match(data, pos)
        if m is None:
            if _SKIP.match(data, pos).end() == n:
                return
            raise ValueError("unreadable content at %d" % pos)
        kind = m.lastindex
        start, end = m.start(kind), m.end(kind)
        if kind == 1:
            text = m.group(1)
            if b"\\" in text:
                value, end = _literal(data, start)
                yield value, start, end
            else:
                yield Literal(text[1:-1]), start, end
        elif kind == 2:
            yield Name(_unescape_name(m.group(2)[1:])), start, end
        elif kind == 3:
            yield float(m.group(3)), start, end
        elif kind == 5:
            start, end = start - 1, end + 1
            yield _hex_string(m.group(5)), start, end
        elif kind == 7:
            value, end = _literal(data, start)
            yield value, start, end
        else:
            text = m.group(kind)
            yield text, start, end
            if text == b"ID":
                m = _INLINE_END.search(data, end + 1)
                if not m:
                    return
                pos = m.end()
                continue
        pos = end


def _hex_string(digits):
    """The string of a hex string's digits (white space among them)."""
    hexa = bytes(c for c in digits if c not in _WHITE)
    if len(hexa) % 2:
        hexa += b"0"
    return Literal(bytes.fromhex(hexa.decode("ascii")))


def array_items(body):
    """The strings and numbers of a TJ array SHOWN_ARRAY read, as tokens gives them."""
    # (A string, a hex string or a number each: a group that took part is never empty.)
    return [((_literal(string, 0)[0] if b"\\" in string else Literal(string[1:-1])) if string
             else _hex_string(hexa[1:-1]) if hexa else float(number)) for string, hexa, number in _ITEMS.findall(body)]


def _unescape_name(raw):
    return re.sub(rb"#([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), raw).decode("latin-1")



class ObjectTexts:
    """Parses PDF objects given as text (as PyMuPDF hands out dictionaries and arrays): dicts,
    lists, numbers, names, strings and (xref, generation) tuples for references. The values
    are held by their text and must not be changed: every page of a document reads the same
    fonts' width tables again, and its owner keeps them for the pages it reads."""

    HELD = 4096  # texts whose values are held

    def __init__(self):
        self._values = {}

    def parse(self, text):
        found = self._values.get(text)
        if found is None:
            if len(self._values) >= self.HELD:
                self._values.clear()
            found = self._values[text] = parse_object(text)
        return found


def parse_object(text):
    """The PDF object of `text` (ObjectTexts.parse, not held)."""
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


IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


def multiply(m, n):
    """The product of two PDF matrices (a, b, c, d, e, f): `m` applied first."""
    a, b, c, d, e, f = m
    A, B, C, D, E, F = n
    return (a * A + b * C, a * B + b * D, c * A + d * C, c * B + d * D, e * A + f * C + E, e * B + f * D + F)
