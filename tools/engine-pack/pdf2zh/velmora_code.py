"""Code inside prose: the runs of a line set in a monospaced face travel as placeholders and are
set again from their own glyphs, so a model never sees, translates or drops them.

A run holds the glyphs in a code face that follow each other on a line, the spaces between its
words, and the characters of a math font that touch it (TeX sets the braces of
"\\begin{table}" in its symbol font between typewriter letters). A character read from a
drawing (a rule drawn as an underscore) has no glyph to set again and ends a run.
"""

import re

from . import velmora_styles


def code_runs(chars, held=()):
    """[(start, end)] index ranges of `chars` ((char, bbox, span)) that are code; `held`: the
    (start, end) ranges of the line's formulas and marks, which a run takes in where they
    touch it."""
    spans = {id(c[2]): c[2] for c in chars if isinstance(c[2], dict)}
    if not any(velmora_styles.is_mono(s) for s in spans.values()):
        return []  # (most lines: no glyph in a code face)
    in_held = {}
    for k, (a, b) in enumerate(held):
        for i in range(a, b):
            in_held[i] = k
    groups, current = [], None  # [first, last, has mono glyph, held runs taken in]
    for i, c in enumerate(chars):
        if c[1] is None or c[0].isspace():
            continue  # spaces neither start nor end a run
        glyph = type(c[1]) is tuple
        mono = glyph and _mono_glyph(c)
        if mono or (glyph and i in in_held):
            if current is None:
                current = [i, i, False, set()]
                groups.append(current)
            current[1] = i
            current[2] = current[2] or mono
            if i in in_held:
                current[3].add(in_held[i])
        else:
            current = None
    out = []
    for first, last, mono, taken in groups:
        if not mono:
            continue  # a formula alone stays one
        for k in taken:  # a formula the run touches is all the run's
            first, last = min(first, held[k][0]), max(last, held[k][1] - 1)
        # The rest of a word the run is part of (a path between typewriter quotes), but not
        # the sentence's marks around it.
        while first > 0 and _glued(chars[first - 1]):
            first -= 1
        while last + 1 < len(chars) and _glued(chars[last + 1]):
            last += 1
        own = lambda i: _mono_glyph(chars[i]) or i in in_held
        while first < last and chars[first][0] in _OPENING and not own(first):
            first += 1
        while last > first and chars[last][0] in _CLOSING and not own(last):
            last -= 1
        between = "".join(c[0] for c in chars[out[-1][1]:first]) if out and first >= out[-1][1] else ""
        if out and (first < out[-1][1] or _SEPARATOR.fullmatch(between)):
            # (a list of names, "harvard, apalike, chicago", is one run: a translation would set
            # its commas without the spaces after them)
            out[-1] = (out[-1][0], max(out[-1][1], last + 1))
        else:
            out.append((first, last + 1))
    return out


_SEPARATOR = re.compile(r"\s*[,/|]\s*")


_OPENING = "([{\u201c\u2018\"'"
_CLOSING = ".,;:!?)]}\u201d\u2019\"'"


def _glued(c):
    return c[1] is not None and type(c[1]) is tuple and not c[0].isspace()


def _mono_glyph(c):
    return isinstance(c[2], dict) and velmora_styles.is_mono(c[2])


# A box behind inline code (a browser's grey background) holds one line of it, a little
# taller and wider than its glyphs.
_BOX_MARGIN = 0.8  # of the run's height, at most, around its glyphs on each side
_LIGHTEST = 0.985  # a fill this near white on every channel is the page's own, not a box


def run_style(chars):
    """What a code run is set again with besides its glyphs: the colour of its first glyph."""
    inked = next((c for c in chars if c[1] is not None and not c[0].isspace() and isinstance(c[2], dict)), None)
    return {"color": int(inked[2].get("color", 0) or 0)} if inked is not None else {}


def fills(drawings):
    """[(rect, rgb)] of the filled paths of a page's drawings no taller than a few lines."""
    out = []
    for drawing in drawings:
        fill = drawing.get("fill")
        rect = drawing.get("rect")
        if fill is None or rect is None or drawing.get("type") not in ("f", "fs") or not 2.0 < rect.height < 40.0:
            continue
        if len(fill) >= 3 and min(fill[:3]) > _LIGHTEST:
            continue
        out.append(((rect.x0, rect.y0, rect.x1, rect.y1), tuple(float(v) for v in fill[:3])))
    return out


def attach_boxes(units, page_fills):
    """Gives each code run of `units` the filled box drawn tightly behind it (its "box" and
    "fill"), which goes with the run where the translation sets it."""
    if not page_fills:
        return
    for unit in units:
        for obj in unit.get("objects") or ():
            if obj[6] != "code" or len(obj) < 8:
                continue
            x0, y0, x1, y1 = obj[:4]
            margin = _BOX_MARGIN * max(y1 - y0, 1.0)
            for (bx0, by0, bx1, by1), rgb in page_fills:
                if bx0 - 0.5 <= x0 and x1 <= bx1 + 0.5 and by0 - 0.5 <= y0 and y1 <= by1 + 0.5 \
                        and x0 - bx0 <= margin and bx1 - x1 <= margin and y0 - by0 <= margin and by1 - y1 <= margin:
                    obj[7]["box"], obj[7]["fill"] = [bx0, by0, bx1, by1], list(rgb)
                    break


def boxes_of(placed):
    """The boxes behind the code runs of placed (unit, ...) entries, which the glyph removal
    takes out with the glyphs."""
    return [tuple(obj[7]["box"]) for unit, *_ in placed for obj in unit.get("objects") or ()
            if len(obj) > 7 and "box" in obj[7]]


def box_ops(obj, x, y, scale, to_pdf):
    """Operators (outside BT) filling a code run's box where the run is set with its left end at
    x on the baseline y, scaled by `scale`; none for a run without one."""
    extra = obj[7] if len(obj) > 7 else {}
    if "box" not in extra:
        return []
    ax, ay = obj[0], obj[4]
    bx0, by0, bx1, by1 = extra["box"]
    a = (x + scale * (bx0 - ax), y + scale * (by0 - ay))
    b = (x + scale * (bx1 - ax), y + scale * (by1 - ay))
    (px0, py0), (px1, py1) = [(to_pdf[0] * px + to_pdf[2] * py + to_pdf[4], to_pdf[1] * px + to_pdf[3] * py + to_pdf[5])
                              for px, py in (a, b)]
    return ["%.4g %.4g %.4g rg %.3f %.3f %.3f %.3f re f" % (tuple(extra["fill"]) + (min(px0, px1), min(py0, py1),
                                                                                 abs(px1 - px0), abs(py1 - py0)))]


def colour_of(obj):
    """The colour (sRGB as an int) a code run's glyphs are set in, None for other runs."""
    return obj[7].get("color") if len(obj) > 7 else None
