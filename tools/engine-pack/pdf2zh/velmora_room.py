"""The room a page's units have before a word of their translations is set: whether each is a
running header or footer, the dot leaders after TOC titles, each unit's size, line pitch, first
baseline and indent, and how far right, left and down its text may go."""

import statistics
import typing

import fitz
import numpy

from . import velmora_forms, velmora_layout, velmora_lists
from .velmora_layout import UnitMetrics
from .velmora_page_lines import median

_MARGIN = 0.12  # of the page's height: running headers and footers stand inside it
_COLUMN_LINES = 3  # lines on each side of the middle, at least, that make a page of two columns


class Limits(typing.NamedTuple):
    """How far each unit's text may go, by its index among the page's units."""

    right: list
    left: dict  # of the one-line running headers and footers set flush right
    bottom: list
    marked: list  # the list items after a drawn bullet (velmora_lists)


class PageRoom(typing.NamedTuple):
    """What the layout goes by that the page holds, for the units it is of."""

    keys: list  # (unit id, box) of each unit it is of
    margins: list  # of each unit, whether it is a running header or footer
    leaders: dict  # {index of a title: (index of its dot leader, where the leader's number starts)}
    metrics: dict  # {unit id: UnitMetrics}
    limits: Limits

    def packed(self):
        """In marshal's types, as a helper hands it on (unpacked reads it)."""
        metrics = {unit_id: tuple(m) for unit_id, m in self.metrics.items()}
        return self.keys, self.margins, self.leaders, metrics, tuple(self.limits)

    @classmethod
    def unpacked(cls, packed):
        keys, margins, leaders, metrics, limits = packed
        return cls(keys, margins, leaders, {unit_id: UnitMetrics(*m) for unit_id, m in metrics.items()},
                   Limits(*limits))


def page_room(page, units, lines, reading=None):
    """The PageRoom of `units` on `page`. `reading`: the source page the copy `page` draws as
    (velmora_render.reading_page)."""
    margins = _margins(units, page.mediabox.height)
    leaders = _leaders(units, lines)
    metrics = {u.unit_id: _unit_metrics(u, lines) for u in units}
    things = _things(page, reading)
    limits = _right_limits(page, units, lines, things, leaders)
    lefts = _left_limits(page, units, lines, metrics, limits, margins)
    bottoms = _bottom_limits(page, units, lines, limits, things)
    marked = velmora_lists.drawn_marks(units, things)
    return PageRoom(unit_keys(units), margins, leaders, metrics, Limits(limits, lefts, bottoms, marked))


def unit_keys(units):
    return [(u.unit_id, tuple(u.bbox)) for u in units]


def _margins(units, height):
    """Of each unit, whether it is a running header or footer: inside the page's top or bottom
    margin band with no other unit between it and the page's edge (the first entries of a
    column that starts high on the page are no header)."""
    boxes = [u.bbox for u in units]
    out = []
    for unit in units:
        x0, y0, x1, y1 = unit.bbox
        top, bottom = y1 < _MARGIN * height, y0 > (1 - _MARGIN) * height
        if top:
            top = not any(b[3] <= y0 + 0.5 and b[0] < x1 and x0 < b[2] for b in boxes if b is not unit.bbox)
        if bottom:
            bottom = not any(b[1] >= y1 - 0.5 and b[0] < x1 and x0 < b[2] for b in boxes if b is not unit.bbox)
        out.append(top or bottom)
    return out


def _unit_metrics(unit, lines):
    """The UnitMetrics of a unit, from the lines inside its box."""
    x0, y0, x1, y1 = unit.bbox
    x0, y0, x1, y1 = x0 - 0.5, y0 - 0.5, x1 + 0.5, y1 + 0.5
    own = [l for l in lines if x0 <= (l.rect.x0 + l.rect.x1) / 2 < x1 and y0 <= (l.rect.y0 + l.rect.y1) / 2 < y1]
    if not own:
        # A unit cut out of a longer line (a cell a reader joined to the next one): the baseline
        # of its own characters on that line.
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        mine = [ch.origin_y for l in lines if l.rect.x0 <= cx <= l.rect.x1 and l.rect.y0 <= cy <= l.rect.y1
                for ch in l.chars if x0 <= ch.centre_x < x1]
        return UnitMetrics(float(unit.font_size or 10.0), None, statistics.median(mine) if mine else None, 0.0)
    if not own:
        return UnitMetrics(float(unit.font_size or 10.0), None, None, 0.0)
    size = median([(l.size, len(l.chars)) for l in own])
    baselines = []
    for b in sorted(l.baseline for l in own):
        if not baselines or b - baselines[-1] > 0.3 * size:
            baselines.append(b)
    pitch = statistics.median([b - a for a, b in zip(baselines, baselines[1:])]) if len(baselines) > 1 else None
    if pitch is not None and not size <= pitch <= 2.5 * size:
        pitch = None
    return UnitMetrics(size, pitch, baselines[0], _indent(own, baselines, size))


def _indent(own, baselines, size):
    """How far the first line of a paragraph starts right of the lines below it, less than 0
    where the lines below hang under it (an entry of a list of references); 0 when it is
    flush with them, or when the paragraph has a single line."""
    if len(baselines) < 2:
        return 0.0
    first = min(l.rect.x0 for l in own if abs(l.baseline - baselines[0]) <= 0.3 * size)
    rest = min(l.rect.x0 for l in own if l.baseline - baselines[0] > 0.3 * size)
    indent = first - rest
    return indent if 0.5 * size <= abs(indent) <= 8 * size else 0.0


_SAME_SIZE = 0.02  # of a unit's size: a code run this close to it is set at it


def code_scales(units, lines, metrics):
    """{unit id: the size of its code glyphs over its own} for the units whose monospaced glyphs
    the source sets smaller than the rest (inline code in a browser's page, 9.75 pt in 12)."""
    out = {}
    # PyMuPDF's own test (in single precision) is only asked of the lines that come within a
    # point of a region: it costs as much as the rest of this, a line and a region at a time.
    boxes = numpy.array([tuple(l.rect) for l in lines], dtype=float).reshape(-1, 4)
    for unit in units:
        regions = [fitz.Rect(r) + (-0.5, -0.5, 0.5, 0.5) for r in velmora_layout.regions(unit)]
        near = numpy.zeros(len(lines), dtype=bool)
        for r in regions:
            near |= (boxes[:, 0] < r.x1 + 1.0) & (r.x0 - 1.0 < boxes[:, 2]) & (boxes[:, 1] < r.y1 + 1.0) \
                & (r.y0 - 1.0 < boxes[:, 3])
        sizes = []
        for l in (lines[k] for k in numpy.flatnonzero(near).tolist()):
            if any(r.intersects(l.rect) for r in regions):
                sizes += [size for ch, size in zip(l.chars, l.mono_sizes)
                          if size and any(r.contains((ch.centre_x, ch.centre_y)) for r in regions)]
        if sizes:
            scale = statistics.median(sizes) / metrics[unit.unit_id].size
            if scale < 1.0 - _SAME_SIZE:
                out[unit.unit_id] = scale
    return out


def _things(page, reading=None):
    """The boxes of what the page draws other than text (paths, images, shadings) and of its
    form widgets; the drawings read of `reading` (reading_page) where there is one. A stroked
    line's box comes padded by a few points on every side: a thin one counts as its middle
    line."""
    things = []
    for kind, r in (reading or page).get_bboxlog():
        if kind.endswith("-text"):
            continue
        r = fitz.Rect(r)
        if kind == "stroke-path" and r.height <= 12:
            middle = (r.y0 + r.y1) / 2
            pad = min(r.height / 2, r.width / 2, 6.0)
            r = fitz.Rect(r.x0 + pad, middle - 0.5, r.x1 - pad, middle + 0.5)
        things.append(r)
    return things + velmora_forms.widget_rects(page)


_LEADER_DOTS = set(".\u00b7\u2024\u2026\u22ef")


def _leaders(units, lines):
    """{index of a unit: (index of the dot leader after it on its row, where the leader's page
    number starts)}: a TOC or index title may be set over the leader's first dots."""
    out = {}
    boxes = numpy.array([u.bbox for u in units], dtype=float).reshape(-1, 4)
    for j, leader in enumerate(units):
        text = leader.source_text
        if leader.requires_translation or sum(ch in _LEADER_DOTS for ch in text) < 4:
            continue
        if any(ch.isalpha() and not ch.lower() in "ivxlcdm" for ch in text):
            continue
        lx0, ly0, lx1, ly1 = leader.bbox
        bx0, by0, bx1, by1 = lx0 - 0.5, ly0 - 0.5, lx1 + 0.5, ly1 + 0.5
        number = [ch.origin_x for l in lines
                  if l.rect.x0 < bx1 and bx0 < l.rect.x1 and l.rect.y0 < by1 and by0 < l.rect.y1 for ch in l.chars
                  if bx0 <= ch.centre_x < bx1 and by0 <= ch.centre_y < by1 and ch.char not in _LEADER_DOTS]
        y0s, x1s, y1s = boxes[:, 1], boxes[:, 2], boxes[:, 3]
        beside = (x1s <= lx0 + 1.0) & (numpy.minimum(y1s, ly1) - numpy.maximum(y0s, ly0)
                                        > 0.5 * numpy.minimum(y1s - y0s, ly1 - ly0))
        beside[j] = False
        if beside.any():
            title = int(numpy.flatnonzero(beside)[numpy.argmax(x1s[beside])])  # the nearest on its left
            out[title] = (j, min(number) if number else lx1)
    return out


def _right_limits(page, units, lines, things, leaders=None):
    """How far right each unit's text may go: to the nearest thing beside it on its lines (other
    units, drawings, images), the edge of a frame or fill around it, or the page's text margin;
    a title followed by a dot leader, to the leader's page number. `things`: _things(page)."""
    leaders = leaders or {}
    margin = max([l.rect.x1 for l in lines] + [0.0])
    width = page.mediabox.width
    gutter = _left_column_edge(lines, width)
    obstacles = [fitz.Rect(u.bbox) for u in units]
    limits = []
    for i, unit in enumerate(units):
        box = fitz.Rect(unit.bbox)
        gap = 0.25 * float(unit.font_size or 10.0)
        limit = min(max(margin, box.x1), width - 1.0)
        if gutter is not None and box.x1 <= gutter + 0.5:
            limit = min(limit, gutter)  # a unit of the left column keeps to it
        leader, number = leaders.get(i, (None, None))
        if leader is not None:
            limit = min(limit, number - 2 * gap)
        for j, other in enumerate(obstacles + things):
            if j in (i, leader) or not (other.y0 < box.y1 - 0.5 and other.y1 > box.y0 + 0.5):
                continue
            if leader is not None and j >= len(obstacles) and units[leader].bbox[0] - 1 <= other.x0 \
                    and other.x1 <= units[leader].bbox[2] + 1:
                continue  # dots drawn as paths
            if other.x0 >= box.x1 - 0.5:
                # A term before its description keeps part of the room between them: its
                # translation stays apart from the text it names.
                apart = min(4 * gap, 0.5 * (other.x0 - box.x1)) if j < len(obstacles) else 0.0
                limit = min(limit, other.x0 - max(gap, apart))
            elif j >= len(obstacles) and other.x0 <= box.x0 + 0.5 and other.x1 >= box.x1 - 0.5 \
                    and other.y0 <= box.y0 + 1 and other.y1 >= box.y1 - 1 and other.width < width * 0.98:
                limit = min(limit, other.x1 - gap)  # a frame or shading around the unit
        limits.append(max(limit, box.x1))
    return limits


def _left_column_edge(lines, width):
    """The right edge of the left column of a page set in two columns (the rightmost end of its
    lines), or None. Columns are told by lines of a third of the page's width or more standing
    wholly in either half, a few on each side; a number or a short item right of the middle
    makes no column."""
    middle, tolerance, wide = width / 2.0, 0.02 * width, 0.3 * width
    left = [l.rect.x1 for l in lines if l.rect.x1 <= middle + tolerance and l.rect.width >= wide]
    right = [l for l in lines if l.rect.x0 >= middle - tolerance and l.rect.width >= wide]
    if len(left) < _COLUMN_LINES or len(right) < _COLUMN_LINES:
        return None
    return max(left)


def _left_limits(page, units, lines, metrics, limits, margins):
    """{index: how far left its text may go} for the one-line running headers and footers (of
    `margins`: _margins) set
    flush with the page's right text margin: to the nearest thing before it on its row, or the
    page's left text margin. A unit before it shares the room between them with it: its own
    right limit (in `limits`) is cut to its half."""
    if not lines:
        return {}
    left_margin = min(l.rect.x0 for l in lines)
    right_margin = max(l.rect.x1 for l in lines)
    width = page.mediabox.width
    out = {}
    for i, unit in enumerate(units):
        x0, y0, x1, y1 = unit.bbox
        if not margins[i] or metrics[unit.unit_id].pitch is not None or x1 < right_margin - 1.0 \
                or x0 < width / 2:
            continue
        gap = 0.25 * float(unit.font_size or 10.0)
        limit, before = left_margin, None
        for j, other in enumerate(units):
            ox0, oy0, ox1, oy1 = other.bbox
            if j != i and ox1 <= x0 + 0.5 and min(y1, oy1) - max(y0, oy0) > 0 and ox1 + gap > limit:
                limit, before = ox1 + gap, j
        if before is not None:
            middle = (units[before].bbox[2] + x0) / 2
            limit = max(limit, middle + gap / 2)
            limits[before] = max(units[before].bbox[2], min(limits[before], middle - gap / 2))
        out[i] = min(limit, x0)
    return out


def _bottom_limits(page, units, lines, limits, things):
    """How far down each unit's text may go: to the nearest thing below it between its left
    edge and its right limit (text, drawings, images, and other units with the room on their
    right, which they may take), the bottom of a frame or fill around it, or the page's lowest
    text. `things`: _things(page)."""
    height = page.mediabox.height
    bottom = min(max([l.rect.y1 for l in lines] + [0.0]), height - 1.0)
    boxes = [(u.bbox[0], u.bbox[1], max(u.bbox[2], limit), u.bbox[3]) for u, limit in zip(units, limits)]
    things = [(r.x0, r.y0, r.x1, r.y1) for r in things]
    others = numpy.array(boxes + [(l.rect.x0, l.rect.y0, l.rect.x1, l.rect.y1) for l in lines] + things,
                         dtype=float).reshape(-1, 4)
    x0s, y0s, x1s, y1s = others.T
    # Only a drawing or an image may be a frame around a unit.
    frames = numpy.arange(len(others)) >= len(boxes) + len(lines)
    frames &= (y1s - y0s) < height * 0.98
    out = []
    for i, unit in enumerate(units):
        bx0, by0, bx1, by1 = boxes[i]
        gap = 0.4 * float(unit.font_size or 10.0)
        limit = max(bottom, by1)
        across = (x0s < bx1 - 0.5) & (x1s > bx0 + 0.5)
        across[i] = False
        # Below: what starts under the unit's bottom, or starts under its top and reaches down
        # past its bottom (the next paragraph, whose tall glyph boxes overlap this one's).
        below = across & ((y0s >= by1 - 0.5) | ((y0s > by0 + 0.5) & ((y0s + y1s) / 2 > by1)))
        if below.any():
            limit = min(limit, float(y0s[below].min()) - gap)
        around = across & frames & (x0s <= bx0 + 0.5) & (x1s >= bx1 - 0.5) & (y0s <= by0 + 1) & (y1s >= by1 - 1)
        if around.any():
            limit = min(limit, float(y1s[around].min()) - gap)
        out.append(max(limit, by1))
    return out
