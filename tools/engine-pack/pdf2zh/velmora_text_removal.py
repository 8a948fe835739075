"""Reads a page's own content stream and rewrites it without the glyphs inside given boxes, and
nothing else (but the short rules TeX draws as underscores inside them); velmora_removal_job
makes a page's removal of it, here or by a helper.

The content is read as PDF operators while the graphics and text state are tracked (cm, q/Q,
BT/Tm/Td/TD/T*, Tf, Tc/Tw/Tz/TL/Ts); every glyph a show operator paints gets its position from
the font's widths. A show operator with glyphs whose centre lies in a box is rewritten as a TJ
in which each such glyph becomes the equivalent displacement, so every other glyph keeps its
exact place; every other byte of the stream stays as it was. Text inside form XObjects, in fonts
whose code lengths or widths are unknown, or in vertical writing is left alone: the caller's
check against the page's extracted text then finds it and keeps that unit's source.

Which box a glyph is in is the reader's answer where the caller hands in the page's extracted
characters: the glyph at a character's origin goes with that character, so the removal takes
out exactly what the check afterwards looks for. A small superscript's own estimated centre may
fall in the line above while its extracted box centre is in its own line.
"""

import itertools
import marshal
import math
import typing

import numpy

from . import velmora_content, velmora_math
from .velmora_content import IDENTITY, Literal, Name, multiply

_SHOW = (b"Tj", b"TJ", b"'", b'"')
_PAINT = (b"S", b"s", b"f", b"F", b"f*", b"B", b"B*", b"b", b"b*", b"n")
_CENTRE_RISE = 0.3  # the height, in em above the baseline, taken as a glyph's centre
_ORIGIN_TOLERANCE = 0.5  # points: width tables differ between readers by less than this
_NEAR = 0.1  # points: how far the reader's origins drift from ours along a line (it sums in single precision)
# A glyph's cell, in em of its size: its advance across, from below the descenders to above the
# ascenders, with room for ink that overhangs the advance. A path painted wholly inside a removed
# glyph's cell is that glyph's outline drawn again where most of its unit's glyphs have one.
_CELL = (-0.15, -0.3, 0.15, 1.05)  # (left of the advance, bottom, right of the advance, top)
_INK_HEIGHT = 1.0  # em: no glyph's ink is taller; a box behind a glyph is
_DOUBLED_SHARE = 0.5


# --- the interpreter --------------------------------------------------------------------------


class _State:
    __slots__ = ("ctm", "font", "size", "tc", "tw", "th", "tl", "rise", "clip")

    def __init__(self):
        self.ctm = IDENTITY
        self.clip = None  # the box on the page that paint shows in, None for the whole page
        self.font, self.size = None, 0.0
        self.tc = self.tw = self.tl = self.rise = 0.0
        self.th = 1.0

    def copy(self):
        other = _State()
        for key in self.__slots__:
            setattr(other, key, getattr(self, key))
        return other


_CELL_LIMIT = 1 << 30  # fine cells beyond this (glyphs far off the page) are never looked up in arrays


def _cell_keys(columns, rows):
    """One int64 key for each (column, row) of fine cells, both within +-_CELL_LIMIT."""
    return columns * (1 << 32) + (rows + (1 << 31))


class _Origins:
    """The extracted characters' origins, looked up by glyphs' computed origins."""

    _FINE = 2.0  # cells a point: where a glyph's own character almost always lies alone

    def __init__(self, chars):
        self.chars = chars
        self._by_x = self._sorted_x = None  # the characters by origin x, made at the first coarse look-up
        self.hits = numpy.array([-1 if char[2] is None else char[2] for char in chars], dtype=numpy.int64)
        self.x = numpy.array([char[0] for char in chars], dtype=float)
        self.y = numpy.array([char[1] for char in chars], dtype=float)
        fx, fy = self.x * self._FINE, self.y * self._FINE
        usable = numpy.flatnonzero((numpy.abs(fx) < _CELL_LIMIT) & (numpy.abs(fy) < _CELL_LIMIT))
        keys = _cell_keys(fx[usable].astype(numpy.int64), fy[usable].astype(numpy.int64))
        order = numpy.argsort(keys, kind="stable")
        # The fine cells, sorted, each with its character's index, -1 where characters share it.
        self.keys, first, counts = numpy.unique(keys[order], return_index=True, return_counts=True)
        self.owners = numpy.where(counts > 1, -1, usable[order][first])

    def nearest(self, ox, oy, wanted):
        """For each glyph origin (where `wanted`), the index of the extracted character it
        paints, or -1: a character within _NEAR in its fine cell or the neighbouring one
        nearer the origin, else the nearest within the tolerance by whole points."""
        keys, owners = self.keys, self.owners
        fx, fy = ox * self._FINE, oy * self._FINE
        wanted = wanted & (numpy.abs(fx) < _CELL_LIMIT) & (numpy.abs(fy) < _CELL_LIMIT)
        fx, fy = numpy.where(wanted, fx, 0.0), numpy.where(wanted, fy, 0.0)
        column, row = fx.astype(numpy.int64), fy.astype(numpy.int64)
        found = numpy.full(len(ox), -1, dtype=numpy.int64)
        for columns in (column, numpy.where(fx - column < 0.5, column - 1, column + 1)):
            look = wanted & (found < 0)
            if not look.any() or not len(keys):
                break
            key = _cell_keys(columns, row)
            at = numpy.minimum(numpy.searchsorted(keys, key), len(keys) - 1)
            owner = numpy.where(look & (keys[at] == key), owners[at], -1)
            near = owner >= 0
            safe = numpy.where(near, owner, 0)
            # The reader's origin is this one's, give or take its drift.
            near &= (numpy.abs(self.x[safe] - ox) < _NEAR) & (numpy.abs(self.y[safe] - oy) < _NEAR)
            found = numpy.where(near, owner, found)
        rest = numpy.flatnonzero(wanted & (found < 0))
        if len(rest):
            found[rest] = self.coarse(ox[rest], oy[rest])
        return found

    def coarse(self, xs, ys):
        """For each point, the index of the nearest character within the tolerance, or -1; of
        equally near ones, the last by whole-point cell (column, then row) and then by index."""
        found = numpy.full(len(xs), -1, dtype=numpy.int64)
        if self._by_x is None:
            self._by_x = numpy.argsort(self.x, kind="stable")
            self._sorted_x = self.x[self._by_x]
        reach = _ORIGIN_TOLERANCE * 1.01  # a little wider: the distance test below decides
        starts = numpy.searchsorted(self._sorted_x, xs - reach, "left").tolist()
        ends = numpy.searchsorted(self._sorted_x, xs + reach, "right").tolist()
        for i, (x, y, start, end) in enumerate(zip(xs.tolist(), ys.tolist(), starts, ends)):
            best, nearest = _ORIGIN_TOLERANCE * _ORIGIN_TOLERANCE, None
            for k in self._by_x[start:end].tolist():
                char = self.chars[k]
                d = (char[0] - x) * (char[0] - x) + (char[1] - y) * (char[1] - y)
                key = (round(char[0]), round(char[1]), k)
                if d < best or d == best and (nearest is None or key > nearest[1]):
                    best, nearest = d, (k, key)
            if nearest is not None:
                found[i] = nearest[0]
        return found


class Shown:
    """A show operator that was rewritten: the boxes its removed glyphs were in and the extent of
    every glyph it paints (page coordinates, origins), so a character lost around it can be put
    down to those boxes."""

    __slots__ = ("rects", "x0", "y0", "x1", "y1")

    def __init__(self, rects, xs, ys):
        self.rects = rects
        self.x0, self.y0, self.x1, self.y1 = min(xs), min(ys), max(xs), max(ys)

    def near(self, x, y, pad):
        return self.x0 - pad <= x <= self.x1 + pad and self.y0 - pad <= y <= self.y1 + pad


class Show(typing.NamedTuple):
    """A show operator that paints glyphs, as the stream is read."""

    start: int  # its operands' and operator's bytes in the stream
    end: int
    prefix: str  # what a rewritten ' or " keeps of its own work before the TJ it becomes
    items: list  # its strings (Literal) and displacements (thousandths)
    counts: list  # of each string, its glyphs
    font: object  # velmora_font_widths.FontWidths
    resource: str  # the font's resource name
    user: tuple  # text space at size 1 to user space, at the show's start
    first: int  # its glyphs' span in the remover's glyph lists
    last: int


class Taken(typing.NamedTuple):
    """A removed glyph, handed on to be set again elsewhere."""

    font: str  # the font's resource name
    code: int
    two_byte: bool
    matrix: tuple  # the glyph's matrix in user space at size 1
    centre: tuple  # on the page
    box_centre: tuple  # its extracted character's box centre on its line, or the centre again


class _Glyphs(typing.NamedTuple):
    """The glyphs of a page's shows as arrays, one entry a glyph, in stream order."""

    x: numpy.ndarray  # where it starts along its show (text space, before the font size)
    m: numpy.ndarray  # the shows' matrices from text space at size 1 to the page, a row a show
    of: numpy.ndarray  # its show's index
    ox: numpy.ndarray  # its origin on the page
    oy: numpy.ndarray
    px: numpy.ndarray  # its centre on the page
    py: numpy.ndarray
    char: numpy.ndarray  # the index of the extracted character it paints, or -1


class GlyphRemover:
    """Reads one page's content stream with its graphics and text state and notes the edits that
    take the glyphs (and text rules) inside the boxes out for a RemovalJob (its rects and rules
    as fitz.Rect): `fonts` are the page's (velmora_font_widths.WidthTables.page_fonts),
    `to_page` its transformation matrix."""

    def __init__(self, fonts, to_page, job):
        self.rects, self.sizes, self.rules = job.rects, job.sizes, job.rules
        self.shown, self.taken, self.near = job.shown, job.taken, job.near
        self.fonts = fonts
        self.to_page = to_page
        self.origins = _Origins(job.chars) if job.chars else None
        self.edits = []  # (start, end, replacement), in stream order
        self.removed = 0
        self.state, self.stack = _State(), []
        self.tm = self.tlm = IDENTITY
        self.path = []  # the current path's points, in page coordinates
        # Each painted path: (start, end, its box on the page or None, its operator, whether it
        # is shaped: curved, or with a corner that is none of its box's).
        self.paintings = []
        self.curved = False
        self.clipping = False  # the current path clips what is painted after it
        # Every glyph the shows paint, in stream order: where it starts along its show (text
        # space, before the font size), its advance alone and with the spacing, its code; and
        # the shows, which are decided all at once when the stream has been read (_decide).
        self.glyph_x, self.glyph_w, self.glyph_step, self.glyph_code = [], [], [], []
        self.shows = []

    def parse(self, data):
        """Reads the content stream `data`: where each glyph and each painted path goes. What
        is removed is decided after (decide), from this alone."""
        stream = velmora_content.tokens(data)
        while stream is not None:
            stream = self._read(data, stream)

    def packed(self):
        """What parse() read, in marshal's types, for load()."""
        shows = [(start, end, prefix, [bytes(item) if isinstance(item, Literal) else item for item in items], counts,
                  str(name), user, first, last)
                 for start, end, prefix, items, counts, _, name, user, first, last in self.shows]
        return self.glyph_x, self.glyph_w, self.glyph_step, self.glyph_code, shows, self.paintings

    def load(self, packed):
        """Takes what packed() gave (in marshal's bytes) as read of the same content, where it
        was read with the same fonts; whether it did."""
        xs, ws, steps, codes, shows, paintings = marshal.loads(packed)
        out = []
        for start, end, prefix, items, counts, name, user, first, last in shows:
            font = self.fonts.get(name)
            if font is None or not font.known:
                return False
            out.append(Show(start, end, prefix, [Literal(item) if isinstance(item, bytes) else item for item in items],
                            counts, font, Name(name), user, first, last))
        self.glyph_x, self.glyph_w, self.glyph_step, self.glyph_code = xs, ws, steps, codes
        self.shows, self.paintings = out, paintings
        return True

    def _read(self, data, stream):
        """Reads on from `stream`; a tokens stream to read on from after a TJ read at once,
        None at the end."""
        operands, first = [], None
        for value, start, end in stream:
            if not isinstance(value, bytes) or isinstance(value, Literal):
                if first is None:
                    first = start
                operands.append(value)
                continue
            op = value
            if op in (b"[", b"]", b"<<", b">>"):
                shown = velmora_content.SHOWN_ARRAY.match(data, start) if op == b"[" and first is None else None
                if shown is not None:
                    try:
                        self._show(velmora_content.array_items(shown.group(1)), start, shown.end(), "")
                    except (TypeError, ValueError, IndexError):
                        pass
                    return velmora_content.tokens(data, shown.end())
                if first is None:
                    first = start
                operands.append(value)
                continue
            start_all = first if first is not None else start
            args = operands
            operands, first = [], None
            handler = _HANDLERS.get(op)
            if handler is None:
                continue  # one that changes nothing tracked here
            # An operator with operands of the wrong kind is skipped, as readers skip it.
            try:
                handler(self, op, args, start_all, end)
            except (TypeError, ValueError, IndexError):
                pass
        return None

    def rewritten(self, data):
        """`data` with the edits made."""
        out, last = [], 0
        for start, end, text in self.edits:
            out.append(data[last:start])
            out.append(text.encode("ascii"))
            last = end
        out.append(data[last:])
        return b"".join(out)

    # --- the operators, by group ---

    def show_text(self, op, args, start, end):
        """Tj, TJ, ' and \"."""
        state = self.state
        if op == b'"' and len(args) == 3:
            state.tw, state.tc = float(args[0]), float(args[1])
        if op in (b"'", b'"'):
            self.tlm = self.tm = multiply((1, 0, 0, 1, 0, -state.tl), self.tlm)
        if op == b"TJ":
            items = [a for a in args if isinstance(a, (Literal, float))]
        else:
            items = [a for a in args[-1:] if isinstance(a, Literal)]
        prefix = ""
        if op == b"'":
            prefix = "T* "
        elif op == b'"':
            prefix = "%s Tw %s Tc T* " % (_num(args[0]), _num(args[1]))
        self._show(items, start, end, prefix)

    def position_text(self, op, args, start, end):
        """BT, Td, TD, Tm and T*."""
        if op == b"BT":
            self.tm = self.tlm = IDENTITY
        elif op == b"T*":
            self.tlm = self.tm = multiply((1, 0, 0, 1, 0, -self.state.tl), self.tlm)
        elif op == b"Tm":
            if len(args) == 6:
                self.tlm = self.tm = tuple(float(v) for v in args)
        elif len(args) == 2:
            if op == b"TD":
                self.state.tl = -float(args[1])
            self.tlm = self.tm = multiply((1, 0, 0, 1, float(args[0]), float(args[1])), self.tlm)

    def set_text_state(self, op, args, start, end):
        """Tf, Tc, Tw, Tz, TL and Ts."""
        state = self.state
        if op == b"Tf":
            if len(args) == 2:
                state.font, state.size = args[0], float(args[1])
            return
        if not args:
            return
        value = float(args[-1])
        if op == b"Tc":
            state.tc = value
        elif op == b"Tw":
            state.tw = value
        elif op == b"Tz":
            state.th = value / 100.0
        elif op == b"TL":
            state.tl = value
        else:
            state.rise = value

    def build_path(self, op, args, start, end):
        """m, l, c, v, y and re."""
        if op in (b"m", b"l"):
            if len(args) == 2:
                self._point(float(args[0]), float(args[1]))
        elif op == b"re":
            if len(args) == 4:
                x, y, w, h = (float(v) for v in args)
                for px, py in ((x, y), (x + w, y), (x, y + h), (x + w, y + h)):
                    self._point(px, py)
        elif len(args) >= 4:
            self.curved = True
            for i in range(0, len(args) - 1, 2):
                self._point(float(args[i]), float(args[i + 1]))

    def paint_path(self, op, args, start, end):
        """The painting operators: a text rule inside a box is painted as nothing (decide)."""
        path, clip = self.path, self.state.clip
        box, shaped = None, self.curved
        if path:
            xs, ys = [p[0] for p in path], [p[1] for p in path]
            box = (min(xs), min(ys), max(xs), max(ys))
            corners = {(x, y) for x in box[0::2] for y in box[1::2]}
            shaped = shaped or any(point not in corners for point in path)
            if self.clipping:
                self.state.clip = box if clip is None else _meet(box, clip)
            # (A box filled wide and clipped to its own rect, as some print engines paint one,
            # is the rect it shows in.)
            if clip is not None:
                box = _meet(box, clip)
        self.paintings.append((start, end, box, op, shaped))
        self.path, self.curved, self.clipping = [], False, False

    def clip_path(self, op, args, start, end):
        """W and W*: the path painted next clips what follows."""
        self.clipping = True

    def graphics_state(self, op, args, start, end):
        """q, Q and cm."""
        if op == b"q":
            self.stack.append(self.state.copy())
        elif op == b"Q":
            if self.stack:
                self.state = self.stack.pop()
        elif len(args) == 6:
            self.state.ctm = multiply(tuple(args), self.state.ctm)

    # --- paths ---

    def _point(self, x, y):
        m = multiply(self.state.ctm, self.to_page)
        self.path.append((x * m[0] + y * m[2] + m[4], x * m[1] + y * m[3] + m[5]))

    def _text_rules(self, boxes):
        """Of each painted path's box (x0, y0, x1, y1), whether it is a text rule that goes:
        wholly inside one of the rules, or inside a rect (with half a point to spare) and no
        taller than a fifth of the rect's size and no longer than that size."""
        if not boxes:
            return []
        b = numpy.array(boxes, dtype=float)
        x0, y0, x1, y1 = (b[:, k, None] for k in range(4))

        def holds(rects):  # of each box, of each rect, whether the rect holds the box
            r = numpy.array([tuple(rect) for rect in rects], dtype=float).reshape(-1, 4)
            return (r[:, 0] <= x0) & (x0 <= x1) & (x1 <= r[:, 2]) & (r[:, 1] <= y0) & (y0 <= y1) & (y1 <= r[:, 3])

        goes = holds(self.rules).any(axis=1)
        sized = min(len(self.rects), len(self.sizes or ()))
        if sized:
            sizes = numpy.array(self.sizes[:sized], dtype=float)
            height = numpy.where(y1 > y0, y1 - y0, 0.0)
            width = numpy.where(x1 > x0, x1 - x0, 0.0)
            goes |= (holds([tuple(r + (-0.5, -0.5, 0.5, 0.5)) for r in self.rects[:sized]])
                     & (height <= 0.2 * sizes) & (width <= sizes)).any(axis=1)
        return goes.tolist()

    # --- glyphs ---

    def _show(self, strings_and_numbers, start, end, prefix):
        """Notes where each glyph of a show goes and moves the text matrix past it; which
        glyphs are removed is decided once the whole stream is read."""
        state = self.state
        font = self.fonts.get(state.font)
        size, th = state.size, state.th
        if font is None or not font.known or size == 0 or th == 0:
            return  # left as it is; the page check then finds whatever it paints
        user = multiply(multiply((size * th, 0, 0, size, 0, state.rise), self.tm), state.ctm)
        single = not font.two_byte
        # The extra advance of a glyph in text space: the character spacing, and for a space
        # of a one-byte font the word spacing too.
        extra_plain = (state.tc + 0.0) / size
        extra_space = (state.tc + state.tw) / size if single else extra_plain
        xs, ws, steps, codes_of = self.glyph_x, self.glyph_w, self.glyph_step, self.glyph_code
        first = len(xs)
        x = 0.0
        counts = []  # of each string, its glyphs
        if single:
            table, step_of = font.table(), font.steps(extra_plain, extra_space)
        for item in strings_and_numbers:
            if not isinstance(item, Literal):
                x -= float(item) / 1000.0
                continue
            if single:
                codes = list(item)
                widths = [table[code] for code in codes]
                step = [step_of[code] for code in codes]
            else:
                codes = font.codes(item)
                widths = font.advances(codes)
                step = [w0 + extra_plain for w0 in widths]
            starts = list(itertools.accumulate(step, initial=x))
            x = starts.pop()
            counts.append(len(codes))
            xs += starts
            ws += widths
            steps += step
            codes_of += codes
        # The text matrix moves by the whole advance, in text space (before the font size).
        self.tm = multiply((1, 0, 0, 1, x * size * th, 0), self.tm)
        if len(xs) > first:
            self.shows.append(Show(start, end, prefix, strings_and_numbers, counts, font, state.font, user, first,
                                   len(xs)))

    def decide(self):
        """The edits: the text rules that go, and each show that loses glyphs rewritten."""
        painted = [painting for painting in self.paintings if painting[2] is not None]
        goes = self._text_rules([painting[2] for painting in painted])
        self.edits = [(painting[0], painting[1], "n") for painting, rule in zip(painted, goes) if rule]
        removed = self._decide()
        if removed is not None:
            # Outlines have an area: a line of no width is a rule, no glyph.
            kept = [(start, end, box, shaped) for (start, end, box, op, shaped), rule in zip(painted, goes)
                    if not rule and op != b"n" and box[2] > box[0] and box[3] > box[1]]
            self.edits += [(start, end, "n") for start, end, *_ in self._doubled_outlines(kept, *removed)]
        self.edits.sort()

    def _decide(self):
        """Which glyph of every show goes (those whose character, or else whose centre, is in
        a box), all glyphs at once; each show that loses some is rewritten. Returns, where some
        go, the rect of each glyph (-1: none), its place along its show and its show's matrix to
        the page, for _doubled_outlines."""
        shows = self.shows
        if not shows:
            return None
        counts = numpy.array([show.last - show.first for show in shows])
        to_page = self.to_page
        m = numpy.array([multiply(show.user, to_page) for show in shows], dtype=float)
        of = numpy.repeat(numpy.arange(len(shows)), counts)
        m0, m1, m4, m5 = m[of, 0], m[of, 1], m[of, 4], m[of, 5]
        x = numpy.array(self.glyph_x, dtype=float)
        ox, oy = x * m0 + m4, x * m1 + m5
        cx = x + numpy.array(self.glyph_w, dtype=float) / 2.0
        px = cx * m0 + _CENTRE_RISE * m[of, 2] + m4
        py = cx * m1 + _CENTRE_RISE * m[of, 3] + m5
        count = len(x)
        codes = self.glyph_code
        single = numpy.repeat(numpy.array([not show.font.two_byte for show in shows]), counts)
        space = single & (numpy.array(codes, dtype=numpy.int64) == 32)
        # A space is no extracted character: its own centre decides, as for every glyph
        # without one.
        char = numpy.full(count, -1, dtype=numpy.int64)
        finite = numpy.isfinite(ox) & numpy.isfinite(oy) & numpy.isfinite(px) & numpy.isfinite(py)
        if self.origins is not None:
            char = self.origins.nearest(ox, oy, ~space & finite)
        inside = numpy.full(count, -1, dtype=numpy.int64)
        with_char = char >= 0
        if with_char.any():
            inside[with_char] = self.origins.hits[char[with_char]]
        boxes = [(r.x0, r.y0, r.x1, r.y1, i) for i, r in enumerate(self.rects) if not r.is_empty]
        alone = ~with_char & finite
        if boxes and alone.any():
            b = numpy.array(boxes, dtype=float)
            qx, qy = px[alone, None], py[alone, None]
            hit = (b[:, 0] <= qx) & (qx < b[:, 2]) & (b[:, 1] <= qy) & (qy < b[:, 3])
            first = numpy.argmax(hit, axis=1)
            inside[alone] = numpy.where(hit.any(axis=1), b[first, 4].astype(numpy.int64), -1)
        hits_of = numpy.add.reduceat(inside >= 0, numpy.concatenate(([0], numpy.cumsum(counts)[:-1])))
        if not hits_of.any():
            return None
        removed = (inside.copy(), x, m[of], ~space)
        if self.taken is not None:
            handed = self._handed(_Glyphs(x, m, of, ox, oy, px, py, char))
        inside = inside.tolist()
        ox, oy = ox.tolist(), oy.tolist()
        for show, hits in zip(shows, hits_of.tolist()):
            if hits:
                self._rewrite(show, inside, ox, oy)
                if self.taken is not None:
                    self._hand_on(show, inside, handed)
        return removed

    def _doubled_outlines(self, painted, inside, x, m, inked):
        """Of the painted paths `painted` ((start, end, box, shaped)), those that draw a removed
        glyph a second time: each wholly inside the cell of a glyph that goes, in a rect where at
        least half of the inked glyphs that go hold a shaped one (a drawing's export of its
        labels as text and as outlines of the same glyphs; a box behind a glyph is no outline,
        though a plain bar may be one of a label's letters). Nothing else goes: a path that
        merely lies within a unit stays."""
        if not painted:
            return []
        going = (inside >= 0) & inked
        if not going.any():
            return []
        x0 = x + _CELL[0]
        x1 = x + numpy.array(self.glyph_w, dtype=float) + _CELL[2]
        xs, ys = [], []
        for cx, cy in ((x0, _CELL[1]), (x1, _CELL[1]), (x0, _CELL[3]), (x1, _CELL[3])):
            xs.append(cx * m[:, 0] + cy * m[:, 2] + m[:, 4])
            ys.append(cx * m[:, 1] + cy * m[:, 3] + m[:, 5])
        cells = numpy.stack([numpy.min(xs, axis=0), numpy.min(ys, axis=0), numpy.max(xs, axis=0),
                             numpy.max(ys, axis=0)], axis=1)[going]
        ink = _INK_HEIGHT * numpy.hypot(m[:, 2], m[:, 3])[going]
        rects = inside[going]
        boxes = numpy.array([painting[2] for painting in painted], dtype=float)
        # Only a path no larger than the largest cell can be held by one.
        small = numpy.flatnonzero((boxes[:, 2] - boxes[:, 0] <= (cells[:, 2] - cells[:, 0]).max())
                                  & (boxes[:, 3] - boxes[:, 1] <= (cells[:, 3] - cells[:, 1]).max()))
        if not len(small):
            return []
        painted, boxes = [painted[k] for k in small.tolist()], boxes[small]
        shaped = numpy.array([painting[3] for painting in painted], dtype=bool)
        bx0, by0, bx1, by1 = (boxes[:, k, None] for k in range(4))
        # Of each path, of each going glyph: whether the glyph's cell holds the path.
        held = ((cells[:, 0] <= bx0) & (bx1 <= cells[:, 2]) & (cells[:, 1] <= by0) & (by1 <= cells[:, 3])
                & (by1 - by0 <= ink))
        doubled = held[shaped].any(axis=0)
        out = []
        for rect in numpy.unique(rects[doubled]).tolist():
            own = rects == rect
            if doubled[own].sum() < _DOUBLED_SHARE * own.sum():
                continue
            out += [painted[k] for k in numpy.flatnonzero(held[:, own].any(axis=1)).tolist()]
        return out

    def _handed(self, glyphs):
        """Of every glyph (_Glyphs), as removed glyphs are handed on: the last two entries of its
        glyph matrix (multiply((1, 0, 0, 1, x, 0), user)), its centre, and where its character's
        box stands on its line (a tall delimiter hangs below its origin, though its font's box
        hangs further), else its centre again; as lists."""
        x, m, of, _, oy, px, py, char = glyphs
        user = numpy.array([show.user for show in self.shows], dtype=float)[of]
        ue = x * user[:, 0] + 0 * user[:, 2] + user[:, 4]
        uf = x * user[:, 1] + 0 * user[:, 3] + user[:, 5]
        own = char >= 0
        safe = numpy.where(own, char, 0)
        bx, by = px.copy(), py.copy()
        if own.any():
            chars = self.origins.chars
            centre_x = numpy.array([c[3] for c in chars], dtype=float)
            centre_y = numpy.array([c[4] for c in chars], dtype=float)
            # The glyph's size on the page: its show's line height.
            height = numpy.array([math.hypot(row[2], row[3]) for row in m.tolist()], dtype=float)[of]
            y = velmora_math.line_centres(centre_y[safe], oy, height)
            bx, by = numpy.where(own, centre_x[safe], bx), numpy.where(own, y, by)
        wanted = None
        if self.near is not None:
            wanted = numpy.zeros(len(x), dtype=bool)
            for x0, y0, x1, y1 in self.near:
                for qx, qy in ((px, py), (bx, by)):
                    wanted |= (x0 <= qx) & (qx <= x1) & (y0 <= qy) & (qy <= y1)
            wanted = wanted.tolist()
        return ue.tolist(), uf.tolist(), px.tolist(), py.tolist(), bx.tolist(), by.tolist(), wanted

    def _rewrite(self, show, inside, ox, oy):
        """The edit of one show that loses glyphs: each removed glyph becomes its displacement."""
        start, end, prefix, items, counts, font = show[:6]
        first, last = show.first, show.last
        steps, codes = self.glyph_step, self.glyph_code
        out = []
        g = first
        strings = iter(counts)
        for item in items:
            if not isinstance(item, Literal):
                out.append(("n", float(item)))
                continue
            n = next(strings)
            out += [("g", codes[k]) if inside[k] < 0 else ("n", -steps[k] * 1000.0) for k in range(g, g + n)]
            g += n
        removed = [k for k in range(first, last) if inside[k] >= 0]
        self.removed += len(removed)
        if self.shown is not None:
            self.shown.append(Shown({inside[k] for k in removed}, ox[first:last], oy[first:last]))
        self.edits.append((start, end, prefix + _show_array(font, out) + " TJ"))

    def _hand_on(self, show, inside, handed):
        """Appends each glyph the show loses to `taken` (those `near` asks for)."""
        font, resource, user, first, last = show[5:]
        ue, uf, px, py, bx, by, wanted = handed
        ua, ub, uc, ud, _, _ = user
        moved = (1 * ua + 0 * uc, 1 * ub + 0 * ud, 0 * ua + 1 * uc, 0 * ub + 1 * ud)
        codes, two_byte = self.glyph_code, font.two_byte
        self.taken += [Taken(resource, codes[k], two_byte, moved + (ue[k], uf[k]), (px[k], py[k]), (bx[k], by[k]))
                       for k in range(first, last) if inside[k] >= 0 and (wanted is None or wanted[k])]


def _show_array(font, out):
    """The TJ array of a show's kept glyphs ("g", code) and displacements ("n", thousandths),
    consecutive displacements summed."""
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
    return "[" + " ".join(parts) + "]"


_HANDLERS = dict(
    [(op, GlyphRemover.show_text) for op in _SHOW]
    + [(op, GlyphRemover.position_text) for op in (b"BT", b"Td", b"TD", b"Tm", b"T*")]
    + [(op, GlyphRemover.set_text_state) for op in (b"Tf", b"Tc", b"Tw", b"Tz", b"TL", b"Ts")]
    + [(op, GlyphRemover.build_path) for op in (b"m", b"l", b"c", b"v", b"y", b"re")]
    + [(op, GlyphRemover.paint_path) for op in _PAINT]
    + [(op, GlyphRemover.clip_path) for op in (b"W", b"W*")]
    + [(op, GlyphRemover.graphics_state) for op in (b"q", b"Q", b"cm")]
)


def _hex(font, codes):
    return "<%s>" % "".join(("%04x" if font.two_byte else "%02x") % c for c in codes)


def _meet(a, b):
    """The part of box `a` inside box `b` (empty where they do not meet)."""
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    return (x0, y0, max(x0, min(a[2], b[2])), max(y0, min(a[3], b[3])))


def _num(value):
    return ("%.6f" % value).rstrip("0").rstrip(".") if isinstance(value, float) else "0"

