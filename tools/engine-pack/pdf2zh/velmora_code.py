"""Code inside prose: the runs of a line set in a monospaced face travel as placeholders and are
set again from their own glyphs, so a model never sees, translates or drops them.

A run holds the glyphs in a code face that follow each other on a line, the spaces between its
words, and the characters of a math font that touch it (TeX sets the braces of
"\\begin{table}" in its symbol font between typewriter letters). A character read from a
drawing (a rule drawn as an underscore) has no glyph to set again and ends a run.
"""

import re

from . import velmora_styles


def code_runs(chars, held=(), boxed=()):
    """[(start, end)] index ranges of `chars` ((char, bbox, span)) that are code; `held`: the
    (start, end) ranges of the line's formulas and marks, which a run takes in where they
    touch it; `boxed`: the indexes of glyphs on a grey box of inline code, code in any face."""
    spans = {id(c[2]): c[2] for c in chars if isinstance(c[2], dict)}
    if not boxed and not any(velmora_styles.is_mono(s) for s in spans.values()):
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
        mono = glyph and (_mono_glyph(c) or i in boxed)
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
        own = lambda i: _mono_glyph(chars[i]) or i in in_held or i in boxed
        while first < last and chars[first][0] in _OPENING and not own(first):
            first += 1
        while last > first and chars[last][0] in _CLOSING and not own(last):
            last -= 1
        between = "".join(c[0] for c in chars[out[-1][1]:first]) if out and first >= out[-1][1] else ""
        if out and (first < out[-1][1] or _SEPARATOR.fullmatch(between)):
            # (a list of names, "harvard, apalike, chicago" or "'<' or '>'", is one run: a
            # translation would set its commas, and the words of two letters it never translates,
            # without the spaces around them)
            out[-1] = (out[-1][0], max(out[-1][1], last + 1))
        else:
            out.append((first, last + 1))
    return out


_SEPARATOR = re.compile(r"\s*[,/|]\s*|\s+[A-Za-z]{1,2}\s+")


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
    """[(rect, rgb, box)] of the filled paths of a page's drawings no taller than a few lines; box:
    what a code run keeps of the path (see attach_boxes)."""
    out = []
    for drawing in drawings:
        fill = drawing.get("fill")
        rect = drawing.get("rect")
        if fill is None or rect is None or drawing.get("type") not in ("f", "fs") or not 2.0 < rect.height < 40.0:
            continue
        if len(fill) >= 3 and min(fill[:3]) > _LIGHTEST:
            continue
        stroke = drawing.get("color") if drawing.get("type") == "fs" else None
        box = {"rect": [rect.x0, rect.y0, rect.x1, rect.y1], "fill": [float(v) for v in fill[:3]],
               "stroke": [float(v) for v in stroke[:3]] if stroke and len(stroke) >= 3 else None,
               "width": float(drawing.get("width") or 0.0),
               # A translucent shadow is taken away with its run, not drawn again.
               "shown": float(drawing.get("fill_opacity", 1.0) or 0.0) >= 0.99}
        out.append(((rect.x0, rect.y0, rect.x1, rect.y1), tuple(box["fill"]), box))
    return out


_GREY = 0.06  # channels this close together make a grey
_DARKEST = 0.7  # a grey box of code is lighter than this


def mark_boxed(segments, page_fills):
    """Sets `boxed` on each segment with some, not all, of its glyphs on a grey box drawn
    tightly behind them: inline code as a browser prints it, whatever face it is set in. (A
    table cell's fill holds all of its text; a highlight is not grey.)"""
    boxes = [rect for rect, rgb, box in page_fills
             if box["shown"] and max(rgb) - min(rgb) <= _GREY and min(rgb) >= _DARKEST]
    if not boxes:
        return
    for segment in segments:
        if segment.bbox is None:
            continue
        sx0, sy0, sx1, sy1 = segment.bbox
        near = [b for b in boxes if b[0] < sx1 and sx0 < b[2] and b[1] < sy1 and sy0 < b[3]
                and b[3] - b[1] <= (1 + 2 * _BOX_MARGIN) * max(sy1 - sy0, 1.0)]
        if not near:
            continue
        boxed = set()
        for i, c in enumerate(segment.chars):
            if c[1] is None or c[0].isspace():
                continue
            x, y = (c[1][0] + c[1][2]) / 2, (c[1][1] + c[1][3]) / 2
            if any(b[0] <= x <= b[2] and b[1] <= y <= b[3] for b in near):
                boxed.add(i)
        if boxed and len(boxed) < len(segment.inked):
            segment.boxed = boxed


def attach_boxes(units, page_fills):
    """Gives each code run of `units` the filled boxes drawn tightly behind it (its "boxes", of
    fills; one a name where a list of names is one run), which go with the run where the
    translation sets it."""
    if not page_fills:
        return
    for unit in units:
        for obj in unit.get("objects") or ():
            if obj[6] != "code" or len(obj) < 8:
                continue
            x0, y0, x1, y1 = obj[:4]
            height = max(y1 - y0, 1.0)
            margin, middle = _BOX_MARGIN * height, (y0 + y1) / 2
            # Within the run's glyphs from end to end, a little past them at most, and over their
            # middle, a little taller or shorter than their boxes (a face's boxes may reach past
            # it).
            found = [box for (bx0, by0, bx1, by1), _, box in page_fills
                     if x0 - margin <= bx0 and bx1 <= x1 + margin and bx0 < x1 and x0 < bx1
                     and by0 <= middle <= by1 and 0.6 * height <= by1 - by0 <= height + 2 * margin]
            if found:
                obj[7]["boxes"] = found


def boxes_of(placed):
    """The boxes behind the code runs of placed (unit, ...) entries, which the glyph removal
    takes out with the glyphs (a stroked box with its stroke)."""
    out = []
    for unit, *_ in placed:
        for obj in unit.get("objects") or ():
            for box in obj[7].get("boxes", ()) if len(obj) > 7 else ():
                x0, y0, x1, y1 = box["rect"]
                grow = box["width"] / 2 if box["stroke"] else 0.0
                out.append((x0 - grow, y0 - grow, x1 + grow, y1 + grow))
    return out


def box_ops(obj, x, y, scale, to_pdf):
    """Operators (outside BT) drawing a code run's boxes where the run is set with its left end
    at x on the baseline y, scaled by `scale`; none for a run without any."""
    ax, ay = obj[0], obj[4]
    out = []
    for box in obj[7].get("boxes", ()) if len(obj) > 7 else ():
        if not box["shown"]:
            continue
        bx0, by0, bx1, by1 = box["rect"]
        a = (x + scale * (bx0 - ax), y + scale * (by0 - ay))
        b = (x + scale * (bx1 - ax), y + scale * (by1 - ay))
        (px0, py0), (px1, py1) = [(to_pdf[0] * px + to_pdf[2] * py + to_pdf[4],
                                   to_pdf[1] * px + to_pdf[3] * py + to_pdf[5]) for px, py in (a, b)]
        shape = "%.3f %.3f %.3f %.3f re" % (min(px0, px1), min(py0, py1), abs(px1 - px0), abs(py1 - py0))
        fill = "%.4g %.4g %.4g rg" % tuple(box["fill"])
        if box["stroke"]:
            out.append("q %s %.4g %.4g %.4g RG %.3f w %s B Q" % ((fill,) + tuple(box["stroke"])
                                                                   + (box["width"] * scale, shape)))
        else:
            out.append("q %s %s f Q" % (fill, shape))
    return out


def colour_of(obj):
    """The colour (sRGB as an int) a code run's glyphs are set in, None for other runs."""
    return obj[7].get("color") if len(obj) > 7 else None


def spaced(text, marks, is_object):
    """A translation's laid-out text (held runs as object characters, `is_object` telling them)
    and its marks, with a space between a held run and a Latin letter or digit right beside it:
    a Chinese translation puts the runs back without the spaces around them, and a word the
    model left in English ("for loops") would run into the code ("forloops")."""
    out, out_marks = [], []
    for i, ch in enumerate(text):
        if i and (is_object(ch) and _latin(text[i - 1]) or _latin(ch) and is_object(text[i - 1])):
            out.append(" ")
            out_marks.append(None)
        out.append(ch)
        out_marks.append(marks[i])
    return "".join(out), out_marks


def _latin(ch):
    return ch.isascii() and ch.isalnum()
