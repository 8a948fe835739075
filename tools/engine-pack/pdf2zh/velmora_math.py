"""Mathematics on a page: what of a line is a formula, and how inline formulas travel.

A character is held (never sent to the model) when it is set in a math font, has no Unicode
mapping (U+FFFD) or is a private-use character; upright digits, operators, Greek letters and
sub- and superscripts that stand against held characters are held with them, and so are the
small raised or lowered marks beside a word (footnote marks). A line whose text is all held
(or held but for a function name or an equation number) is a displayed formula: it stays as
it is. Inside prose each run of held characters becomes a placeholder "{vN}" in the unit's
text; the renderer sets the run's own glyphs, in their own fonts and at their own offsets,
where the placeholder lands in the translation.
"""

import re
import typing
import unicodedata

import numpy

from .velmora_content import multiply


class HeldRun(typing.NamedTuple):
    """A run of a unit's source glyphs held out of its text as a placeholder, where it stands
    on the page."""

    x0: float
    y0: float
    x1: float
    y1: float
    baseline: float
    text: str  # its characters as read
    kind: str  # "math" or "code"
    facts: dict | None = None  # of a code run: its style, colour, and the boxes behind it

    def stored(self):
        """As the layout cache keeps it: a run without facts has no place for them."""
        return self if self.facts is not None else self[:7]


class PageObject(typing.NamedTuple):
    """A held run as a page's translations set it: one object character of their texts."""

    unit_id: str
    run: HeldRun


def held_runs_of(stored):
    """The HeldRuns of runs as the layout cache keeps them (HeldRun.stored)."""
    return [HeldRun(*run) for run in stored]


_MATH_FONT = re.compile(
    r"^(?:cmmi|cmbsy|cmsy|cmex|msam|msbm|eufm|eusm|eurm|rsfs|bbm|bbold|dsrom|txmi|txsy|txex|rtxm|rtxsy|rtxex|pxmi|pxsy|pxex|"
    r"ntxmi|ntxsy|ntxex|newtxmi|zxmi|esint|lasy|wasy|stmary|mathdesign|symbol)|math|stix")
# Stand with held characters they touch: digits, operators, brackets, Greek, primes.
_JOINERS = set("0123456789+-\u2212=<>()[]{}|/'*^_!\u2032\u2033\u00b7\u00d7\u00f7\u00b1\u2213\u2264\u2265"
               "\u2260\u2248\u223c\u2243\u2261\u2192\u2190\u2194\u21d2\u21d4\u221e\u2202\u2207\u2211\u220f"
               "\u222b\u221a\u2208\u2209\u2282\u2283\u2286\u2287\u222a\u2229\u2200\u2203\u2026")
_OPERATORS = set("=<>\u00b1\u00d7\u00f7\u2211\u222b\u221a\u221e\u2248\u2260\u2264\u2265\u2202\u2208\u2192\u21d2"
                 "\u2261\u223c\u2243\u2282\u2286")
_TRAILING = ".,;:-\u2010"  # sentence marks a formula's run gives back to the prose
_FUNCTIONS = {"sin", "cos", "tan", "cot", "sec", "csc", "log", "ln", "lg", "exp", "lim", "liminf", "limsup",
              "max", "min", "sup", "inf", "det", "dim", "ker", "arg", "deg", "gcd", "hom", "mod", "sinh", "cosh",
              "tanh", "coth", "arcsin", "arccos", "arctan", "tr", "diag", "sgn", "const", "erf"}
SCRIPT_SIZE = 0.85  # of the line's size: smaller glyphs set off its baseline are scripts
_SCRIPT_SHIFT = 0.05  # of its own size: a superscript's box ends this far above the baseline
_SUBSCRIPT_TOP = 0.55  # of the line's size: a subscript's box starts lower than this above it
_JOIN_GAP = 0.8  # ems: held runs closer than this go on as one formula


_TALL_FONT = 1.6  # ems from ascender to descender: more is a math font's whole extent, not a line's
_TOP, _BOTTOM = 0.9, 0.3  # ems above and below the baseline a glyph of such a font is taken to reach


def cuts_glyphs(span):
    """Whether glyph_box cuts the boxes of the span's glyphs: its font's ascender and descender
    span more than a line (an OpenType math font gives its tallest operator's)."""
    return not float(span.get("ascender", 0.8)) - float(span.get("descender", -0.2)) <= _TALL_FONT


def glyph_box(bbox, span):
    """A glyph's box, in a font whose ascender and descender span more than a line (an OpenType
    math font gives its tallest operator's) cut to the line it stands on."""
    if not cuts_glyphs(span):
        return bbox
    size, base = float(span.get("size", 10.0)), float((span.get("origin") or (0.0, bbox[3]))[1])
    return (bbox[0], max(bbox[1], base - _TOP * size), bbox[2], min(bbox[3], base + _BOTTOM * size))


def line_centre(y, base, size):
    """The height `y` of a glyph's box centre brought onto the line of `base` it stands on, as
    glyph_box cuts the box of a tall font's glyph."""
    return min(max(y, base - _TOP * size), base + _BOTTOM * size)


def line_centres(y, base, size):
    """line_centre over arrays, its min and max as Python's own (the first of equals)."""
    low, high = base - _TOP * size, base + _BOTTOM * size
    y = numpy.where(low > y, low, y)
    return numpy.where(high < y, high, y)


def math_font(name):
    return bool(_MATH_FONT.search(str(name or "").lower().rsplit("+", 1)[-1]))


def _unmapped(ch):
    return ch == "\ufffd" or unicodedata.category(ch) == "Co"


def _greek(ch):
    return "\u0370" <= ch <= "\u03ff" or "\u1d00" <= ch <= "\u1dbf"


def _math_span(span):
    found = span.get("_math")
    if found is None:
        found = span["_math"] = math_font(span.get("font"))
    return found


def _math_char(c):
    return (isinstance(c.span, dict) and _math_span(c.span)) or _unmapped(c.char)


def _script(c, baseline, size):
    """Whether a glyph is a sub- or superscript: smaller than the line, its box wholly above
    the baseline or its top well below the line's."""
    span = c.span
    if not isinstance(span, dict) or float(span.get("size", size)) >= SCRIPT_SIZE * size:
        return False
    return c.box[3] < baseline - _SCRIPT_SHIFT * float(span.get("size", size)) or c.box[1] > baseline - _SUBSCRIPT_TOP * size


def held_runs(chars, baseline, size, spans=None):
    """[(start, end)] index ranges of `chars` (velmora_segments.Glyph) that are held, each one
    formula or mark; boxes of None are spaces put between lines. `spans`: the spans of its
    glyphs (no space is ever held), when the caller has them."""
    if spans is None:
        spans = {id(c.span): c.span for c in chars}.values()
    spans = [s for s in spans if isinstance(s, dict)]
    if max([c.char for c in chars], default="") < "\ue000" and not any(
            _math_span(s) or float(s.get("size", size)) < SCRIPT_SIZE * size for s in spans):
        return []  # (most lines: text faces at the line's size, every glyph mapped)
    inked = [i for i, c in enumerate(chars) if c.box is not None and not c.char.isspace()]
    held = {i for i in inked if _math_char(chars[i]) or _script(chars[i], baseline, size)}
    if not held:
        return []
    position = {i: k for k, i in enumerate(inked)}
    changed = True
    while changed:
        changed = False
        for k, i in enumerate(inked):
            ch = chars[i].char
            if i in held or not (ch in _JOINERS or _greek(ch) or _lone_letter(chars, inked, k, held, size)) \
                    or type(chars[i].box) is not tuple:
                continue  # a character read from a drawing is no glyph to set again
            for n in (k - 1, k + 1):
                if 0 <= n < len(inked) and inked[n] in held and _near(chars, inked[min(k, n)], inked[max(k, n)], size):
                    held.add(i)
                    changed = True
                    break
    runs = []
    for i in sorted(held):
        k = position[i]
        if runs and position[runs[-1][1]] == k - 1 and _near(chars, runs[-1][1], i, size):
            runs[-1][1] = i
        else:
            runs.append([i, i])
    out = []
    for first, last in runs:
        first, last = _trimmed(chars, first, last, inked, position)
        if first is not None:
            out.append((first, last + 1))
    return out


def _lone_letter(chars, inked, k, held, size):
    """Whether inked[k] is a letter standing alone, not in a word: a variable set in the text's
    italic ("A" of "A_ml" where the math italic is the text's)."""
    if not chars[inked[k]].char.isalpha():
        return False
    for n in (k - 1, k + 1):
        if 0 <= n < len(inked) and inked[n] not in held and chars[inked[n]].char.isalpha() \
                and _near(chars, inked[min(k, n)], inked[max(k, n)], 0.15 * size):
            return False
    return True


def _near(chars, a, b, size):
    return chars[b].box[0] - chars[a].box[2] < _JOIN_GAP * size


def _trimmed(chars, first, last, inked, position):
    """The run less the sentence marks and unmatched brackets at its ends that are not set in a
    math font (the comma after "$x$")."""
    def step(i, d):
        return inked[position[i] + d]

    while True:
        if first > last:
            return None, None
        end, start = chars[last], chars[first]
        opened = sum(1 for i in inked[position[first]:position[last] + 1] if chars[i].char in "([{")
        closed = sum(1 for i in inked[position[first]:position[last] + 1] if chars[i].char in ")]}")
        if not _math_char(end) and (end.char in _TRAILING or (end.char in ")]}" and closed > opened)):
            if last == first:
                return None, None
            last = step(last, -1)
        elif not _math_char(start) and (start.char in _TRAILING or (start.char in "([{" and opened > closed)):
            if last == first:
                return None, None
            first = step(first, 1)
        else:
            return first, last


def is_formula(chars, baseline, size, runs=None, inked=None):
    """Whether a line's characters are a displayed formula: held characters and nothing of prose
    but function names; or, with no math font at all, operators between symbols and no word.
    `runs`: held_runs of the line, `inked`: its characters that are neither spaces nor put
    between lines, when the caller has them."""
    if inked is None:
        inked = [c for c in chars if c.box is not None and not c.char.isspace()]
    if not inked:
        return False
    runs = held_runs(chars, baseline, size) if runs is None else runs
    held = sum(1 for a, b in runs for c in chars[a:b] if c.box is not None and not c.char.isspace())
    free = "".join([c.char for c in chars])
    if runs:
        free = "".join(" " if any(a <= i < b for a, b in runs) else ch for i, ch in enumerate(free))
    words = [w for w in re.findall(r"[^\W\d_]{3,}", free) if w.lower() not in _FUNCTIONS]
    if held and not words:
        return True
    if not held:
        if words:
            return False  # (a line of prose: its glyphs need no look)
        text = "".join([c.char for c in inked])
        return any(ch in _OPERATORS for ch in text) and any(ch.isalpha() for ch in text) \
            and not re.search(r"[^\W\d_]{2,}", free.replace("=", " "))
    return held >= 0.6 * len(inked) and len(words) <= 1 and sum(len(w) for w in words) < 8


PLACEHOLDER = "{v%d}"
_PLACEHOLDER_TEXT = re.compile(r"\{v(\d+)\}")
OBJECT_BASE = 0xF0000  # a page's held runs stand in its laid-out text as these characters
_FIRST_OBJECT = chr(OBJECT_BASE)
_SAME_GLYPH = 0.25  # points: a removed glyph's centre this close to a hidden glyph's middle is that glyph
_CENTRE_RISE = 0.3  # of a glyph's size: how far above its origin the glyph removal takes its centre
_NEAR_LINE = 0.7  # of a run's height: how far from its baseline a glyph of the run stands, at most
_LOOKUP_RISE = 1.3  # ems of the unit's size: how far above its baseline a glyph of an inline run stands, at most


def is_object(ch):
    return len(ch) == 1 and ord(ch) >= OBJECT_BASE


def _lookup_box(box):
    """Where the glyphs of a run are looked up: its box, half a point wider on every side."""
    return box[0] - 0.5, box[1] - 0.5, box[2] + 0.5, box[3] + 0.5


class PageObjects:
    """The held runs of a page's translations: each placeholder of a unit's text becomes one
    character standing for its run (never set in a font, never sent anywhere), as wide as the
    run was in its source, at the unit's set size over its source size."""

    def __init__(self):
        self.items = []  # a PageObject of each object character, in their order
        self.widths = {}  # character: width in ems of the unit's source size
        self.glyphs = {}  # character: the source glyphs of its run (see collect)
        self.sizes = {}  # unit id: its source size

    def hold(self, unit, text, marks):
        """`text` and `marks` with `unit`'s placeholders as object characters; None when the
        text names a placeholder the unit has no glyphs for."""
        objects = unit.objects or []
        out, out_marks, pos = [], [], 0
        for found in _PLACEHOLDER_TEXT.finditer(text):
            index = int(found.group(1))
            if index >= len(objects):
                return None
            out.append(text[pos:found.start()])
            out_marks += marks[pos:found.start()]
            ch = chr(OBJECT_BASE + len(self.items))
            self.items.append(PageObject(unit.unit_id, objects[index]))
            out.append(ch)
            out_marks.append(None)
            pos = found.end()
        out.append(text[pos:])
        out_marks += marks[pos:]
        return "".join(out), out_marks

    def item(self, ch):
        """The PageObject of an object character, None for any other character."""
        k = ord(ch) - OBJECT_BASE if len(ch) == 1 else -1
        return self.items[k] if 0 <= k < len(self.items) else None

    def measure(self, sizes):
        """Widths from the source sizes of the units ({unit id: size})."""
        self.sizes = dict(sizes)
        for k, (unit_id, box) in enumerate(self.items):
            self.widths[chr(OBJECT_BASE + k)] = (box.x1 - box.x0) / max(sizes.get(unit_id, 10.0), 1.0)

    def width_of(self, measure):
        """`measure` (a width function at size 1) that also measures object characters."""
        if not self.items:
            return measure
        widths = self.widths

        def width(text):
            if not text or max(text) < _FIRST_OBJECT:
                return measure(text)
            return measure("".join(ch for ch in text if ch not in widths)) + sum(widths[ch] for ch in text if ch in widths)
        return width

    def collect(self, taken, owners):
        """Gives each object the glyphs removed from its run (velmora_text_removal.Taken), each
        glyph to one run only. Returns the unit ids of the objects that found none: those units keep their
        source."""
        self.glyphs = {}
        best = {}  # glyph index: (how far from the run's line, run index)
        # Each glyph's centre and extracted box centre, for the look-up of each run's glyphs.
        centres = numpy.array([g.centre + g.box_centre for g in taken], dtype=numpy.float64).reshape(len(taken), 4)
        for k, (unit_id, box) in enumerate(self.items):
            if unit_id not in owners:
                continue
            x0, y0, x1, y1 = self._lookup(unit_id, box)
            # Inside the run's box, and standing on or near its line: a tall operator's box
            # reaches up to the centres of the glyphs of the line above.
            near = _NEAR_LINE * max(box.y1 - box.y0, 1.0)
            inside = numpy.zeros(len(taken), dtype=bool)
            for x, y in ((centres[:, 0], centres[:, 1]), (centres[:, 2], centres[:, 3])):
                inside |= (x0 <= x) & (x <= x1) & (y0 <= y) & (y <= y1)
            hidden = box.facts.get("hidden") if box.facts is not None else None
            for i in numpy.flatnonzero(inside).tolist():
                g = taken[i]
                if hidden and any(abs(g.centre[0] - x) <= _SAME_GLYPH and abs(g.centre[1] - y) <= _SAME_GLYPH
                                  for x, y in hidden):
                    continue  # text the run's box hid in the source, no glyph of the run
                off = abs(g.centre[1] + _CENTRE_RISE * abs(g.matrix[3]) - box.baseline)
                if off <= near and (i not in best or off < best[i][0]):
                    best[i] = (off, k)
        # Each glyph goes to one run, the one whose line it stands nearest, so it is set once.
        for i in sorted(best):
            self.glyphs.setdefault(chr(OBJECT_BASE + best[i][1]), []).append(taken[i])
        return {unit_id for k, (unit_id, _) in enumerate(self.items)
                if unit_id in owners and chr(OBJECT_BASE + k) not in self.glyphs}

    def boxes(self, owners):
        """The boxes collect looks the glyphs of the runs of `owners`' units up in."""
        return [self._lookup(unit_id, box) for unit_id, box in self.items if unit_id in owners]

    def _lookup(self, unit_id, box):
        """_lookup_box, no higher than _LOOKUP_RISE over the run's baseline: a radical's box reaches up
        over the glyphs of the line above, which are no part of the run."""
        x0, y0, x1, y1 = _lookup_box(box)
        return x0, max(y0, box.baseline - _LOOKUP_RISE * self.sizes.get(unit_id, 10.0)), x1, y1

    def ops(self, ch, x, y, scale, to_page, to_pdf):
        """Content operators (inside BT) setting the run of `ch` with its left end at x on the
        baseline y (page coordinates), scaled by `scale` about its own."""
        _, box = self.items[ord(ch) - OBJECT_BASE]
        ax, ay = box.x0, box.baseline
        move = (scale, 0.0, 0.0, scale, x - scale * ax, y - scale * ay)
        out = []
        for font, code, two_byte, matrix, _, _ in self.glyphs.get(ch, ()):
            m = multiply(multiply(multiply(matrix, to_page), move), to_pdf)
            out.append("/%s 1 Tf %.5f %.5f %.5f %.5f %.3f %.3f Tm <%s> Tj"
                       % ((font,) + tuple(m) + (("%04x" if two_byte else "%02x") % code,)))
        return out
