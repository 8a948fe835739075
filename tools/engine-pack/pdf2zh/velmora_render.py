"""One translated page: the source page with its translated units' text replaced.

For each page, from a fresh single-page copy of the source (with its form widgets and its links
to other pages carried over, velmora_forms):
1. each translation is laid out in its unit's box (velmora_layout) with the carried fonts'
   own widths (velmora_fonts): widened to the right up to the next thing on its lines (a TOC
   title over the first dots of its leader), then lengthened into the free room below it, and
   only then shrunk, not below 0.6 of its source size; units of one source size come out at
   one size; a translation that does not fit even so keeps its source text;
2. the glyphs of the units being replaced are taken out of the page's content stream
   (velmora_text_removal), and the page's extracted text is compared with the source's: every
   character outside those units must still be there (same character, font, size and place)
   and none may be left inside them. A unit whose removal does not come out clean keeps its
   source and counts as a fallback, and the others are removed again without it until the
   page comes out clean; a character lost outside every unit is put down to the units whose
   glyphs shared its show operators (only when it cannot be, the page keeps all its source);
   a unit whose held run (velmora_math) got none of the removed glyphs keeps its source too;
3. the translations are written in one content stream with subset-embedded fonts, each held
   run (a formula, a mark, a name: velmora_math) as the glyphs the removal took out of its
   source, moved and scaled with the text around it; a link whose text moved is moved with it,
   in its source colour, with its underline.
"""

import bisect
import functools
import os
import re
import statistics
import threading

import fitz
import numpy

from . import (velmora_code, velmora_fonts, velmora_forms, velmora_layout, velmora_lists, velmora_math,
               velmora_styles, velmora_text_removal)

_POSITION_TOLERANCE = 0.5  # points: width tables differ between readers by less than this
_HEADING_RATIO = 1.15
_CLASS_FLOOR = 0.8  # one tight unit does not pull a page's paragraphs of its size below this
_CLASS_SPREAD = 1.08  # sizes of one class differ by less than this ratio (the eye sees 10%)
_MARGIN = 0.12  # of the page's height: running headers and footers stand inside it
_COLUMN_LINES = 3  # lines on each side of the middle, at least, that make a page of two columns


def _span_color(color):
    color = int(color or 0)
    return [((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0]


def _fresh_page(src, page_number):
    """A one-page copy of page `page_number` of the open source `src`."""
    doc = fitz.open()
    doc.insert_pdf(src, from_page=page_number - 1, to_page=page_number - 1)
    velmora_forms.carry_links(src, src[page_number - 1], doc, doc[0])
    velmora_forms.carry_widgets(src, src[page_number - 1], doc, doc[0])
    return doc, doc[0]


_SCRATCH_CONTENTS = "_velmora_scratch_contents"  # the source's streams that hold a copy's contents
_scratch_lock = threading.Lock()  # one copy's contents in them at a time, whatever thread renders


def reading_page(src, page_number):
    """The source page, where what MuPDF reads of a copy (its drawings, its text once its
    contents are put in) can be read of it: a page without annotations, fields or rotation,
    whose contents are a stream or an array of them. MuPDF has the source's fonts loaded
    already, and loads them again into every copy. None for other pages."""
    page = src[page_number - 1]
    if page.first_annot is not None or page.first_widget is not None or page.rotation \
            or src.xref_get_key(page.xref, "Contents")[0] not in ("xref", "array"):
        return None
    return page


def _copy_lines(doc, page, reading=None):
    """_lines(page, bare=True) of the copy `page`, read of its source page `reading`
    (reading_page) with the copy's contents put in for the time (in streams of the source
    kept for that)."""
    kind, _ = doc.xref_get_key(page.xref, "Contents")
    if reading is None or kind not in ("xref", "array"):
        return _lines(page, bare=True)
    src = reading.parent
    xrefs = page.get_contents()
    with _scratch_lock:
        scratch = src.__dict__.setdefault(_SCRATCH_CONTENTS, [])
        while len(scratch) < len(xrefs):
            scratch.append(src.get_new_xref())
            src.update_object(scratch[-1], "<<>>")
        for own, held in zip(xrefs, scratch):
            src.update_stream(held, doc.xref_stream(own) or b"", compress=False)
        refs = ["%d 0 R" % held for held in scratch[:len(xrefs)]]
        _, contents = src.xref_get_key(reading.xref, "Contents")
        src.xref_set_key(reading.xref, "Contents", refs[0] if kind == "xref" else "[%s]" % " ".join(refs))
        try:
            return _lines(reading, bare=True)
        finally:
            src.xref_set_key(reading.xref, "Contents", contents)


class _Line:
    __slots__ = ("rect", "baseline", "size", "chars", "mono_sizes", "colours")

    def __init__(self, rect, baseline, size, chars, mono_sizes, colours=None):
        self.rect, self.baseline, self.size, self.chars = rect, baseline, size, chars
        self.mono_sizes = mono_sizes  # of each char, its size where its face is monospaced, else None
        self.colours = colours  # of each char, its span's colour (sRGB as an int)


_TEXT_FLAGS = fitz.TEXT_PRESERVE_LIGATURES | fitz.TEXT_PRESERVE_WHITESPACE | fitz.TEXT_MEDIABOX_CLIP  # no images


def _lines(page, bare=False, blocks=None):
    """The page's text lines; each char as (c, origin x, origin y, centre x, centre y, font, size).
    `bare`: only their boxes and chars, all the check reads of a page after the removal.
    `blocks`: the page's text blocks (rawdict) where they were read already."""
    out = []
    for block in page.get_text("rawdict", flags=_TEXT_FLAGS)["blocks"] if blocks is None else blocks:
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
                sizes += [exact] * len(own)
                mono_sizes += [exact if velmora_styles.is_mono(span) else None] * len(own)
                colours += [span["color"]] * len(own)
            if chars:
                # Both sides of the check read lines by the same boxes.
                boxes = [velmora_math.glyph_box(tuple(span["bbox"]), span) for span in line["spans"]]
                rect = (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes),
                        max(b[3] for b in boxes))
                if bare:
                    out.append(_Line(rect, None, None, chars, None))
                    continue
                out.append(_Line(fitz.Rect(rect), line["spans"][0]["origin"][1], _median(sizes), chars,
                                 mono_sizes, colours))
    return out


def packed_lines(blocks, page=None):
    """_lines of a page from its text blocks (or of `page` itself), in marshal's types
    (unpacked_lines reads them)."""
    return [(tuple(line.rect), line.baseline, line.size, line.chars, line.mono_sizes, line.colours)
            for line in _lines(page, blocks=blocks)]


def unpacked_lines(packed):
    return [_Line(fitz.Rect(rect), baseline, size, chars, mono_sizes, colours)
            for rect, baseline, size, chars, mono_sizes, colours in packed]


def _median(values):
    """statistics.median of `values`, at once where they are all one (most lines' sizes)."""
    if values.count(values[0]) == len(values):
        return values[0]  # (for an even count too: the mean of two equal values is the value)
    return statistics.median(values)


def _mark_margins(units, height):
    """Sets "_margin" on the running headers and footers: units inside the page's top or bottom
    margin band with no other unit between them and the page's edge (the first entries of a
    column that starts high on the page are no header)."""
    boxes = [u["bbox"] for u in units]
    for unit in units:
        x0, y0, x1, y1 = unit["bbox"]
        top, bottom = y1 < _MARGIN * height, y0 > (1 - _MARGIN) * height
        if top:
            top = not any(b[3] <= y0 + 0.5 and b[0] < x1 and x0 < b[2] for b in boxes if b is not unit["bbox"])
        if bottom:
            bottom = not any(b[1] >= y1 - 0.5 and b[0] < x1 and x0 < b[2] for b in boxes if b is not unit["bbox"])
        unit["_margin"] = top or bottom


def _assign(lines, rects):
    """[(char, index of the first rect its centre is in, or None)] for each char of `lines`."""
    boxes = [(i, r.x0, r.y0, r.x1, r.y1) for i, r in enumerate(rects) if not r.is_empty]
    out = []
    for line in lines:
        lx0, ly0, lx1, ly1 = line.rect
        near = [b for b in boxes if b[1] < lx1 and lx0 < b[3] and b[2] < ly1 and ly0 < b[4]]
        if not near:
            out += [(ch, None) for ch in line.chars]
        elif len(near) == 1:  # most lines: one rect near them
            i, x0, y0, x1, y1 = near[0]
            out += [(ch, i if x0 <= ch[3] < x1 and y0 <= ch[4] < y1 else None) for ch in line.chars]
        else:
            out += [(ch, next((i for i, x0, y0, x1, y1 in near if x0 <= ch[3] < x1 and y0 <= ch[4] < y1), None))
                    for ch in line.chars]
    return out


def _split(lines, rects, assigned=None):
    """(chars outside every rect, {rect index: chars inside it}); `assigned`: _assign's answer
    for them, when the caller has it."""
    outside, inside = [], {}
    for ch, hit in assigned if assigned is not None else _assign(lines, rects):
        if hit is None:
            outside.append(ch)
        else:
            inside.setdefault(hit, []).append(ch)
    return outside, inside


def _check(before, after, rects, keep_rects, shown=(), split=None):
    """Indexes of the rects whose removal did not come out clean, or None when all did.

    A character left inside a rect marks it, and so does one of a unit that stays (inside
    `keep_rects`) that the rect took; a character lost outside every rect marks the rects whose
    glyphs were taken out of the show operators painting around it (`shown`, from the removal),
    else the rects on its line, or all of them when no rect is on that line. `split`:
    _split(before, rects), when the caller has it."""
    kept, taken = split if split is not None else _split(before, rects)
    rest, left = _split(after, rects)
    bad = set(left) | _taking(taken, rects, keep_rects)
    positions = {}
    for c, x, y, _, _, font, size in rest:
        positions.setdefault((c, font, size, round(y)), []).append(x)
    for xs in positions.values():
        xs.sort()
    for c, x, y, cx, cy, font, size in kept:
        xs = positions.get((c, font, size, round(y)), [])
        i = bisect.bisect_left(xs, x - _POSITION_TOLERANCE)
        if i < len(xs) and xs[i] <= x + _POSITION_TOLERANCE:
            del xs[i]
            continue
        culprits = {i for s in shown if s.near(x, y, size) for i in s.rects}
        culprits = culprits or {i for i, r in enumerate(rects) if r.y0 - 1 <= cy <= r.y1 + 1}
        bad |= culprits or set(range(len(rects)))
    return bad or None


def _taking(taken, rects, keep_rects):
    """The indexes of the rects that take a character of a unit that stays (inside
    `keep_rects`); `taken`: the characters inside each rect, by its index. Known before any
    glyph is removed."""
    bad = set()
    keeps = [(k.x0, k.y0, k.x1, k.y1) for k in keep_rects if not k.is_empty]
    for i, chars in taken.items():
        r = rects[i]
        near = [k for k in keeps if k[0] < r.x1 and r.x0 < k[2] and k[1] < r.y1 and r.y0 < k[3]]
        if any(x0 <= ch[3] < x1 and y0 <= ch[4] < y1 for x0, y0, x1, y1 in near for ch in chars):
            bad.add(i)
    return bad


def _unit_metrics(unit, lines):
    """Source size, line pitch, first baseline and first-line indent of a unit, from the lines
    inside its box."""
    x0, y0, x1, y1 = unit["bbox"]
    x0, y0, x1, y1 = x0 - 0.5, y0 - 0.5, x1 + 0.5, y1 + 0.5
    own = [l for l in lines if x0 <= (l.rect.x0 + l.rect.x1) / 2 < x1 and y0 <= (l.rect.y0 + l.rect.y1) / 2 < y1]
    if not own:
        # A unit cut out of a longer line (a cell a reader joined to the next one): that line's.
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        own = [l for l in lines if l.rect.x0 <= cx <= l.rect.x1 and l.rect.y0 <= cy <= l.rect.y1]
    if not own:
        return float(unit.get("fontSize") or 10.0), None, None, 0.0
    weights = []
    for l in own:
        weights += [l.size] * len(l.chars)
    size = _median(weights)
    baselines = []
    for b in sorted(l.baseline for l in own):
        if not baselines or b - baselines[-1] > 0.3 * size:
            baselines.append(b)
    pitch = statistics.median([b - a for a, b in zip(baselines, baselines[1:])]) if len(baselines) > 1 else None
    if pitch is not None and not size <= pitch <= 2.5 * size:
        pitch = None
    return size, pitch, baselines[0], _indent(own, baselines, size)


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


def _code_scales(units, lines, metrics):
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
                          if size and any(r.contains((ch[3], ch[4])) for r in regions)]
        if sizes:
            scale = statistics.median(sizes) / metrics[unit["unitId"]][0]
            if scale < 1.0 - _SAME_SIZE:
                out[unit["unitId"]] = scale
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
    boxes = numpy.array([u["bbox"] for u in units], dtype=float).reshape(-1, 4)
    for j, leader in enumerate(units):
        text = leader["sourceText"]
        if leader["requiresTranslation"] or sum(ch in _LEADER_DOTS for ch in text) < 4:
            continue
        if any(ch.isalpha() and not ch.lower() in "ivxlcdm" for ch in text):
            continue
        lx0, ly0, lx1, ly1 = leader["bbox"]
        bx0, by0, bx1, by1 = lx0 - 0.5, ly0 - 0.5, lx1 + 0.5, ly1 + 0.5
        number = [ch[1] for l in lines if l.rect.x0 < bx1 and bx0 < l.rect.x1 and l.rect.y0 < by1 and by0 < l.rect.y1
                  for ch in l.chars if bx0 <= ch[3] < bx1 and by0 <= ch[4] < by1 and ch[0] not in _LEADER_DOTS]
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
    obstacles = [fitz.Rect(u["bbox"]) for u in units]
    limits = []
    for i, unit in enumerate(units):
        box = fitz.Rect(unit["bbox"])
        gap = 0.25 * float(unit.get("fontSize") or 10.0)
        limit = min(max(margin, box.x1), width - 1.0)
        if gutter is not None and box.x1 <= gutter + 0.5:
            limit = min(limit, gutter)  # a unit of the left column keeps to it
        leader, number = leaders.get(i, (None, None))
        if leader is not None:
            limit = min(limit, number - 2 * gap)
        for j, other in enumerate(obstacles + things):
            if j in (i, leader) or not (other.y0 < box.y1 - 0.5 and other.y1 > box.y0 + 0.5):
                continue
            if leader is not None and j >= len(obstacles) and units[leader]["bbox"][0] - 1 <= other.x0 \
                    and other.x1 <= units[leader]["bbox"][2] + 1:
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


def _left_limits(page, units, lines, metrics, limits):
    """{index: how far left its text may go} for the one-line running headers and footers set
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
        x0, y0, x1, y1 = unit["bbox"]
        if not unit.get("_margin") or metrics[unit["unitId"]][1] is not None or x1 < right_margin - 1.0 \
                or x0 < width / 2:
            continue
        gap = 0.25 * float(unit.get("fontSize") or 10.0)
        limit, before = left_margin, None
        for j, other in enumerate(units):
            ox0, oy0, ox1, oy1 = other["bbox"]
            if j != i and ox1 <= x0 + 0.5 and min(y1, oy1) - max(y0, oy0) > 0 and ox1 + gap > limit:
                limit, before = ox1 + gap, j
        if before is not None:
            middle = (units[before]["bbox"][2] + x0) / 2
            limit = max(limit, middle + gap / 2)
            limits[before] = max(units[before]["bbox"][2], min(limits[before], middle - gap / 2))
        out[i] = min(limit, x0)
    return out


def _bottom_limits(page, units, lines, limits, things):
    """How far down each unit's text may go: to the nearest thing below it between its left
    edge and its right limit (text, drawings, images, and other units with the room on their
    right, which they may take), the bottom of a frame or fill around it, or the page's lowest
    text. `things`: _things(page)."""
    height = page.mediabox.height
    bottom = min(max([l.rect.y1 for l in lines] + [0.0]), height - 1.0)
    boxes = [(u["bbox"][0], u["bbox"][1], max(u["bbox"][2], limit), u["bbox"][3]) for u, limit in zip(units, limits)]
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
        gap = 0.4 * float(unit.get("fontSize") or 10.0)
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


def _leader_cuts(units, placed, leaders, fonts):
    """(index in `placed` of a title, index of its leader, the part of the leader its text now
    covers) for each placed title set over the first dots of its leader: those dots go."""
    index = {u["unitId"]: i for i, u in enumerate(units)}
    cuts = []
    for k, (unit, text, placement) in enumerate(placed):
        leader = leaders.get(index[unit["unitId"]])
        if leader is None:
            continue
        j = leader[0]
        lx0, ly0, lx1, ly1 = units[j]["bbox"]
        end = max(x + fonts.set_width(unit, text, placement, i) for i, (x, _) in enumerate(placement.origins))
        gap = 0.3 * placement.size
        if end + gap > lx0:
            cuts.append((k, j, fitz.Rect(lx0 - 0.5, ly0, min(end + gap, leader[1] - 0.5), ly1)))
    return cuts


def _centred(unit, units, page_width):
    """Whether a one-line unit stands centred on the page (a title, a centred caption): alone in
    its row, since a list item beside its bullet may fill the column to the same middle, and not
    starting at the left edge of a paragraph of the page, as a one-line paragraph of the column
    does whose end happens to fall near the same middle."""
    x0, y0, x1, y1 = unit["bbox"]
    if not (x1 - x0 < 0.8 * page_width and abs((x0 + x1) / 2 - page_width / 2) < 0.02 * page_width
            and x0 > 0.15 * page_width):
        return False
    for other in units:
        ox0, oy0, ox1, oy1 = other["bbox"]
        if other is unit:
            continue
        if min(y1, oy1) - max(y0, oy0) > 0.5 * min(y1 - y0, oy1 - oy0):
            return False
        if abs(ox0 - x0) < 1.0 and oy1 - oy0 > 1.8 * (y1 - y0) and ox1 > x1:
            return False
    return True


def _layout(fonts, units, candidates, lines, limits, page_width, bottoms=None, metrics=None, lefts=None, marked=()):
    """Placements by unit id: body text first, then headings, which keep above the body size;
    units of one source size come out at one size (_one_size). `metrics`: _unit_metrics by unit
    id, when the caller has them. `marked`: the indexes of list items after a drawn bullet
    (velmora_lists), never centred."""
    metrics = metrics or {u["unitId"]: _unit_metrics(u, lines) for u in units}
    ascent, descent = fonts.line_box("".join(text for _, text in candidates))
    weights = []
    for unit, _ in candidates:
        weights += [metrics[unit["unitId"]][0]] * max(1, len(unit["sourceText"]))
    body = _median(weights) if weights else 10.0
    index = {u["unitId"]: i for i, u in enumerate(units)}
    placed = {}
    body_sizes = []

    def box_of(unit):
        size, pitch, baseline, indent = metrics[unit["unitId"]]
        i = index[unit["unitId"]]
        if unit.get("notch"):
            indent = unit["notch"][0] - unit["bbox"][0]  # the first line starts after the bullet
        return velmora_layout.Box(unit["bbox"], limits[i], size, pitch, baseline,
                                  centred=(pitch is None or unit.get("centredLines", False))
                                  and i not in marked and _centred(unit, units, page_width),
                                  bottom_limit=bottoms[i] if bottoms else None, indent=indent,
                                  left_limit=(lefts or {}).get(i))

    def place(unit, text, floor=None):
        return velmora_layout.fit(box_of(unit), text, fonts.widths_for(unit), ascent, descent, floor)

    def place_at(unit, text, size):
        return velmora_layout.place_at(box_of(unit), text, fonts.widths_for(unit), ascent, descent, size)

    headings = []
    for unit, text in candidates:
        if metrics[unit["unitId"]][0] > _HEADING_RATIO * body:
            headings.append((unit, text))
            continue
        placement = place(unit, text)
        if placement is not None:
            placed[unit["unitId"]] = placement
    body_units = [(u, t) for u, t in candidates if u["unitId"] in placed]
    _one_size(body_units, placed, metrics, place_at)
    body_sizes = [placed[u["unitId"]].size for u, _ in body_units]
    body_set = statistics.median(body_sizes) if body_sizes else body
    for unit, text in headings:
        placement = place(unit, text, floor=body_set * _HEADING_RATIO) or place(unit, text)
        if placement is not None:
            placed[unit["unitId"]] = placement
    _one_size([(u, t) for u, t in headings if u["unitId"] in placed], placed, metrics, place_at)
    return placed


def _one_size(members, placed, metrics, place_at):
    """Sets the units of one source size (running headers and footers apart) at one size, give
    or take _CLASS_SPREAD: none larger than that much above the smallest scale any of them
    needed, unless that is below _CLASS_FLOOR; a unit that needed less keeps its own."""
    classes = {}
    for unit, text in members:
        if not unit.get("_margin"):
            classes.setdefault(round(metrics[unit["unitId"]][0], 1), []).append((unit, text))
    for size, group in classes.items():
        if len(group) < 2:
            continue
        scales = [placed[u["unitId"]].size / metrics[u["unitId"]][0] for u, _ in group]
        usable = [s for s in scales if s >= _CLASS_FLOOR]
        if not usable:
            continue
        scale = min(usable) * _CLASS_SPREAD
        for (unit, text), own in zip(group, scales):
            if own > scale + 1e-6:
                placement = place_at(unit, text, scale * metrics[unit["unitId"]][0])
                if placement is not None:
                    placed[unit["unitId"]] = placement


def _page_text(doc, page, fonts, placed, chars, moves):
    """(the fonts, embedded into `doc`, and the operators) of one stream holding every placed
    translation, in the colours of the links `moves` moved; the fonts' line metrics are those of
    `chars`, which the layout went by. A formula's operators are a function giving them, called
    when _put_text puts the text on the page."""
    inline = getattr(fonts, "inline", {})
    objects = getattr(fonts, "objects", None) or velmora_math.PageObjects()
    marks_of = lambda u, t: inline.get(u["unitId"]) or [None] * len(t)
    page_fonts = fonts.embed(doc, *_embedded(fonts, placed, chars))
    link_colours = {}  # unit id: {line index: [(first char, end char, rgb)]}
    for move in moves:
        for line, start, end in move.spans:
            link_colours.setdefault(move.unit_id, {}).setdefault(line, []).append((start, end, move.rgb))
    to_pdf = ~page.transformation_matrix
    to_page_m, to_pdf_m = tuple(page.transformation_matrix), tuple(to_pdf)
    ops = ["Q", "q", "BT"]
    under = []  # what is drawn under the text: the boxes behind code runs
    cjk = velmora_fonts.RESOURCE_NAMES[velmora_fonts.CJK]
    for unit, text, placement in placed:
        r, g, b = _span_color(unit.get("color"))
        ops.append("%.4g %.4g %.4g rg" % (r, g, b))
        # CJK has no bold face: bold ideographs get an outline of their own colour.
        ops.append("%.4g %.4g %.4g RG %.3f w" % (r, g, b, velmora_fonts.CJK_BOLD_STROKE * placement.size))
        mode = 0
        line_marks = velmora_styles.line_marks(placement.lines, text, marks_of(unit, text))
        for i, (line, (x, y), marks) in enumerate(zip(placement.lines, placement.origins, line_marks)):
            p = fitz.Point(x, y) * to_pdf
            ops.append("1 0 0 1 %.3f %.3f Tm" % (p.x, p.y))
            moved = False
            # Each character's colour (a link's own colour, else the unit's) beside its style mark.
            colours = []
            for piece, colour in velmora_forms.coloured(line, link_colours.get(unit["unitId"], {}).get(i), (r, g, b)):
                colours += [colour or (colours[-1] if colours else (r, g, b))] * len(piece)
            current = (r, g, b)
            for piece, (mark, colour) in velmora_styles.runs(line, list(zip(marks, colours))):
                if colour != current:
                    ops.append("%.4g %.4g %.4g rg" % colour)
                    current = colour
                style = velmora_styles.style_of(unit.get("style"), mark)
                face = velmora_fonts.latin_face(style)
                size = fonts.size_of(unit, mark, placement.size)
                for part in _object_parts(piece):
                    if velmora_math.is_object(part):
                        # A formula or mark of the source: its own glyphs, moved and scaled.
                        if mode:
                            ops.append("0 Tr")
                            mode = 0
                        scale = placement.size / objects.sizes.get(unit["unitId"], size)
                        held = objects.items[ord(part) - velmora_math.OBJECT_BASE][1]
                        under += velmora_code.box_ops(held, x, y, scale, to_pdf_m)
                        own = velmora_code.colour_of(held)
                        if own is not None:
                            ops.append("%.4g %.4g %.4g rg" % tuple(_span_color(own)))
                        # (its glyphs are known once the removal is done, which may come after)
                        ops.append(functools.partial(objects.ops, part, x, y, scale, to_page_m, to_pdf_m))
                        if own is not None:
                            ops.append("%.4g %.4g %.4g rg" % current)
                        x += objects.widths[part] * placement.size
                        moved = True
                        continue
                    if moved:
                        p = fitz.Point(x, y) * to_pdf
                        ops.append("1 0 0 1 %.3f %.3f Tm" % (p.x, p.y))
                        moved = False
                    for name, codes in page_fonts.runs(part, face):
                        wanted = 2 if style.get("bold") and name == cjk else 0
                        ops.append("%s/%s %.3f Tf <%s> Tj" % ("%d Tr " % wanted if wanted != mode else "", name,
                                                              size, codes))
                        mode = wanted
                    x += fonts.fonts.width(part, face) * size
            if current != (r, g, b):
                ops.append("%.4g %.4g %.4g rg" % (r, g, b))
        if mode:
            ops.append("0 Tr")
    ops += ["ET", "Q"]
    ops[2:2] = under
    return page_fonts, ops


def _text_meanwhile(made, *args):
    """_page_text(*args) into `made`, while a helper takes a round's glyphs out. Where it fails,
    the text is made again after the rounds (and fails there)."""
    try:
        made.append(_page_text(*args))
    except Exception:
        pass


def _put_text(doc, page, text):
    """The text _page_text made, after the page's own content."""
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


def _embedded(fonts, placed, chars):
    """(characters, (text, Latin face) runs) the fonts embedded for `placed` are made for."""
    inline = getattr(fonts, "inline", {})
    in_fonts = lambda text: _OBJECT_CHARS.sub("", text)
    styled = [(velmora_styles.style_of(u.get("style"), mark), in_fonts(piece)) for u, t, _ in placed
              for piece, mark in velmora_styles.runs(t, inline.get(u["unitId"]) or [None] * len(t))]
    return in_fonts(chars), [(piece, velmora_fonts.latin_face(style)) for style, piece in styled if piece]


def _object_parts(piece):
    """`piece` as runs of text set in fonts and single object characters (velmora_math)."""
    return [m.group() for m in re.finditer("[\U000f0000-\U0010ffff]|[^\U000f0000-\U0010ffff]+", piece)]


def _stream(doc, data):
    xref = doc.get_new_xref()
    doc.update_object(xref, "<<>>")
    doc.update_stream(xref, data)
    return xref


_SHOW_OPERATOR = re.compile(rb"(?:^|[\s)>\]])(?:Tj|TJ|'|\")(?=[\s(<\[/]|$)")


def _shows_text(src, page_number):
    """Whether the page's own content shows any text (not only form objects that do)."""
    return bool(_SHOW_OPERATOR.search(src[page_number - 1].read_contents()))


def render_page(run, page_number, translations, output_dir, placeholder):
    units = [u for u in run.units if u["pageNumber"] == page_number]
    result = {
        "pageNumber": page_number,
        "status": "no_text" if not units else "translated",
        "sourceUnitCount": len(units),
        "translatedUnitCount": 0,
        "sourceChars": sum(u["sourceChars"] for u in units),
        "translatedChars": 0,
        "fallbackUnitCount": 0,
        "emptyTranslationCount": 0,
        "placeholderMismatchCount": 0,
    }
    if _left_as_it_is(run, page_number, units, result):
        return result
    inline = {}
    objects = velmora_math.PageObjects()
    fonts = velmora_styles.PageStyles(velmora_fonts.shared(), inline, objects)
    candidates = _candidates(units, translations, placeholder, fonts, objects, inline, result)
    doc, page = _fresh_page(run.source_doc(), page_number)
    reading = reading_page(run.source_doc(), page_number)
    placed = []
    blocks = run.take_text_blocks(page_number)
    held_lines, content, held_room = run.take_read_ahead(page_number)
    if candidates:
        # Of the source page where there is one (as for the drawings, and the check): MuPDF 1.21
        # writes past a copy's small xref table when the source looks up a shading after the
        # copy's content has run (a heap overrun, then a crash), and the copy is the source page
        # as it is until the removal.
        lines = held_lines if held_lines is not None else _lines(reading or page, blocks=blocks)
        # What a helper worked out of the source page is the copy's where the copy draws as it
        # does (reading), for the units it was worked out for.
        if held_room is None or reading is None or held_room[0] != _unit_keys(units):
            held_room = page_room(page, units, lines, reading)
        _, margins, leaders, metrics, room = held_room
        for unit, margin in zip(units, margins):
            unit["_margin"] = margin
        chars = "".join(text for _, text in candidates)  # the characters the fonts' line metrics are of
        # The font subsets and the glyph removal are begun by helpers as they go where every
        # candidate fits, while the layout here finds out whether they do.
        fonts.prefetch(*_embedded(fonts, [(u, t, None) for u, t in candidates], chars))
        hand = run.removal_helper(page_number)
        early = _early_removal(doc, page, units, candidates, lines, leaders, metrics, fonts, objects, content, hand)
        placed = _placed(fonts, objects, inline, units, candidates, lines, metrics, room, page.mediabox.width)
        result["fallbackUnitCount"] += len(candidates) - len(placed)  # too long even at the floor
        ascent, descent = fonts.line_box(chars)
        moves = velmora_forms.link_moves(page, placed, lines, fonts.set_width, ascent, descent, objects, reading)
        # Each round that is not clean drops the units it found at fault, so the rounds end.
        while placed:
            made = []  # the round's text, where it was made while a helper took the glyphs out
            bad, removed, moves = _removal_round(
                doc, page, units, placed, moves, lines, leaders, metrics, fonts, objects, reading, content, hand,
                functools.partial(_text_meanwhile, made, doc, page, fonts, placed, chars, moves), early)
            early = None
            if bad is None:
                break
            result["fallbackUnitCount"] += len(bad)
            placed = [p for i, p in enumerate(placed) if i not in bad]
            if removed:
                doc.close()
                doc, page = _fresh_page(run.source_doc(), page_number)
    if placed:
        _put_text(doc, page, made[0] if made else _page_text(doc, page, fonts, placed, chars, moves))
        velmora_forms.apply_link_moves(doc, page, moves)
    for unit, _, _ in placed:
        result["translatedUnitCount"] += 1
        result["translatedChars"] += len(translations[unit["unitId"]])
    _save(run, doc, page_number, output_dir, result)
    return result


def _left_as_it_is(run, page_number, units, result):
    """Whether the page has nothing to replace (said in `result`)."""
    if not units:
        result["noTextReason"] = "no-text"  # images only, or a blank page
        return True
    if not any(u["requiresTranslation"] for u in units):
        # Code, numbers and addresses only: the page stays as it is, and says so.
        result.update(status="no_text", noTextReason="nothing-to-translate", translatedUnitCount=len(units))
        return True
    if not _shows_text(run.source_doc(), page_number):
        # Its text is painted from form objects, which are not taken apart: nothing can be replaced.
        requiring = sum(1 for u in units if u["requiresTranslation"])
        result.update(status="no_text", noTextReason="unreachable-text", translatedUnitCount=len(units) - requiring,
                      fallbackUnitCount=requiring)
        return True
    return False


def _candidates(units, translations, placeholder, fonts, objects, inline, result):
    """(unit, text to set) of each unit whose translation can be set; the others counted in
    `result`. The inline marks of each go to `inline`."""
    candidates = []
    for unit in units:
        text = translations.get(unit["unitId"])
        text = text if isinstance(text, str) else None
        if not unit["requiresTranslation"] and not text:
            result["translatedUnitCount"] += 1  # kept as it stands by design
            continue
        if not text or not text.strip():
            result["fallbackUnitCount"] += 1
            if text is not None:
                result["emptyTranslationCount"] += 1
            continue
        if sorted(placeholder.findall(text)) != sorted(placeholder.findall(unit["sourceText"])):
            result["fallbackUnitCount"] += 1
            result["placeholderMismatchCount"] += 1
            continue
        marked = velmora_styles.parse(text) if unit.get("inlineMarks") else (text, [None] * len(text))
        styled = velmora_styles.settable(fonts, *marked)
        if styled is None or not styled[0].strip():
            result["fallbackUnitCount"] += 1  # a character neither font has
            continue
        held = objects.hold(unit, *styled)
        if held is None:
            result["fallbackUnitCount"] += 1
            result["placeholderMismatchCount"] += 1
            continue
        settable, marks = velmora_code.spaced(*held, velmora_math.is_object)
        if any(marks):
            inline[unit["unitId"]] = marks
        candidates.append((unit, settable))
    return candidates


def _placed(fonts, objects, inline, units, candidates, lines, metrics, room, page_width):
    """(unit, text, placement) of the candidates that fit, in their order. `room`: the units'
    right, left and bottom limits and the items after a drawn bullet (page_room)."""
    limits, lefts, bottoms, marked = room
    objects.measure({unit_id: m[0] for unit_id, m in metrics.items()})
    coded = [u for u, _ in candidates if "code" in inline.get(u["unitId"], ())]
    fonts.code_scales.update(_code_scales(coded, lines, metrics))
    layout = _layout(fonts, units, candidates, lines, limits, page_width, bottoms, metrics, lefts, marked)
    return [(u, t, layout[u["unitId"]]) for u, t in candidates if u["unitId"] in layout]


def page_room(page, units, lines, reading=None):
    """What the layout goes by that the page holds before a word is set, in marshal's types:
    (the units' ids and boxes it is of, whether each is a running header or footer, the dot
    leaders, the units' metrics, and their right, left and bottom limits with the items after a
    drawn bullet). Sets "_margin" on the units. `reading`: the source page the copy `page` draws
    as (reading_page)."""
    _mark_margins(units, page.mediabox.height)
    leaders = _leaders(units, lines)
    metrics = {u["unitId"]: _unit_metrics(u, lines) for u in units}
    things = _things(page, reading)
    limits = _right_limits(page, units, lines, things, leaders)
    lefts = _left_limits(page, units, lines, metrics, limits)
    bottoms = _bottom_limits(page, units, lines, limits, things)
    marked = velmora_lists.drawn_marks(units, things)
    return _unit_keys(units), [u["_margin"] for u in units], leaders, metrics, (limits, lefts, bottoms, marked)


def _unit_keys(units):
    return [(u["unitId"], tuple(u["bbox"])) for u in units]


class _Removal:
    """What a removal round takes out of the page for `placed` (unit, text, placement), with
    the underlines of the links that move (`underlines`), and the removal once begun."""

    def __init__(self, units, placed, underlines, leaders, fonts):
        # A unit may stand in more than one rect (a list item wrapped under its bullet).
        self.placed, self.underlines = placed, underlines
        # (the boxes behind code runs go with the glyphs, and are drawn again where they are set)
        self.rules = list(underlines) + velmora_code.boxes_of(placed)
        self.owners = [k for k, (u, _, _) in enumerate(placed) for _ in velmora_layout.regions(u)]
        self.rects = [fitz.Rect(r) for u, _, _ in placed for r in velmora_layout.regions(u)]
        self.replaced = {u["unitId"] for u, _, _ in placed}
        self.cuts = _leader_cuts(units, placed, leaders, fonts)
        trimmed = {units[j]["unitId"] for _, j, _ in self.cuts}
        self.owners += [owner for owner, _, _ in self.cuts]
        self.rects += [rect for _, _, rect in self.cuts]
        self.keep_rects = [fitz.Rect(r) for u in units if u["unitId"] not in self.replaced | trimmed
                           for r in velmora_layout.regions(u)]
        self.finish = None

    def measure(self, units, lines, metrics):
        """The sizes of the rects and which characters each takes; the indexes of the rects that
        would take a character of a unit that stays (the removal is not begun then)."""
        self.sizes = [metrics[u["unitId"]][0] for u, _, _ in self.placed for _ in velmora_layout.regions(u)]
        self.sizes += [float(units[j].get("fontSize") or 10.0) for _, j, _ in self.cuts]
        self.assigned = _assign(lines, self.rects)
        # The units that would take the text of one that stays go first, without a
        # removal to undo: dropping one may make another take its text in turn.
        self.split = _split(lines, self.rects, self.assigned)
        return _taking(self.split[1], self.rects, self.keep_rects)

    def start(self, doc, page, objects, content, hand):
        """Begins the removal (velmora_text_removal.start_removal); whether a helper took it."""
        # The removed glyphs are only handed on where a placed unit holds a run to set them in.
        self.shown = []
        self.taken = [] if any(unit_id in self.replaced for unit_id, _ in objects.items) else None
        self.finish = velmora_text_removal.start_removal(
            doc, page, self.rects, self.sizes, self.rules,
            [(ch[1], ch[2], hit, ch[3], ch[4]) for ch, hit in self.assigned], self.shown, self.taken,
            objects.boxes(self.replaced), content, hand)
        return self.finish.handed

    def serves(self, placed, underlines):
        """Whether this removal is the one a round for `placed` and `underlines` makes."""
        return not self.cuts and underlines == self.underlines and \
            [u["unitId"] for u, _, _ in placed] == [u["unitId"] for u, _, _ in self.placed]


def _early_removal(doc, page, units, candidates, lines, leaders, metrics, fonts, objects, content, hand):
    """The first round's removal begun by a helper before the layout, as it goes where every
    candidate fits and no link that moves has an underline; None where no helper took it, or a
    candidate is a title over a leader (whose cut the layout decides)."""
    if hand is None:
        return None
    index = {u["unitId"]: i for i, u in enumerate(units)}
    if any(index[u["unitId"]] in leaders for u, _ in candidates):
        return None
    try:
        early = _Removal(units, [(u, t, None) for u, t in candidates], [], leaders, fonts)
        if early.measure(units, lines, metrics) or not early.start(doc, page, objects, content, hand):
            return None
    except (ValueError, TypeError, IndexError, KeyError, ZeroDivisionError):
        return None  # the round meets it again, and says so
    return early


def _removal_round(doc, page, units, placed, moves, lines, leaders, metrics, fonts, objects, reading=None,
                   content=None, hand=None, meanwhile=None, early=None):
    """One try at taking the source glyphs of the placed units out of the page: (the indexes
    into `placed` at fault, or None when the page came out clean; whether the page was changed;
    the link moves of the placed units). `content`: the source page's content as the removal
    reads it, where a helper read it already (every round's copy has the same). `hand`: hands
    the removal to a helper (velmora_text_removal.start_removal), which then runs meanwhile()
    while it waits; `early`: the _early_removal, taken where it is this round's."""
    replaced = {u["unitId"] for u, _, _ in placed}
    moves = [m for m in moves if m.unit_id in replaced]
    underlines = [m.underline[0] for m in moves if m.underline is not None]
    removal = early if early is not None and early.serves(placed, underlines) else \
        _Removal(units, placed, underlines, leaders, fonts)
    try:
        bad = removal.measure(units, lines, metrics) if removal is not early else None
        removed = not bad
        if removed:
            handed = removal.finish.handed if removal is early else removal.start(doc, page, objects, content, hand)
            if handed and meanwhile is not None:
                meanwhile()
            removal.finish()
            bad = _check(lines, _copy_lines(doc, page, reading), removal.rects, removal.keep_rects, removal.shown,
                         removal.split)
        bad = {removal.owners[i] for i in bad or ()}
        if removed:
            # A formula whose glyphs could not be taken up keeps its unit's source.
            lost = objects.collect(removal.taken or [], replaced)
            bad |= {k for k, (u, _, _) in enumerate(placed) if u["unitId"] in lost}
        bad = bad or None
    except (ValueError, TypeError, IndexError, KeyError, ZeroDivisionError):
        bad, removed = set(range(len(placed))), True  # content we cannot read: leave the page as it is
    return bad, removed, moves


def _save(run, doc, page_number, output_dir, result):
    """Writes the page file (through a temporary beside it) and closes `doc`."""
    os.makedirs(output_dir, exist_ok=True)
    path = os.path.join(output_dir, "page-%04d.pdf" % page_number)
    tmp = path + ".tmp-%d" % os.getpid()
    deflate = bool(run.options.get("singlePageDeflate", False))
    doc.save(
        tmp,
        garbage=3,
        deflate=deflate,
        deflate_images=bool(run.options.get("singlePageDeflateImages", True)),
        deflate_fonts=deflate,
    )
    doc.close()
    os.replace(tmp, path)
    result["artifactPath"] = path
    result["artifactBytes"] = os.path.getsize(path)
