"""Fills as they show inside their clips.

A print engine may paint a box by filling the whole page inside a clip of the box's own
rectangle (WeasyPrint paints every background so). PyMuPDF gives such a fill the page's rect:
a grey code box or a table cell's shading then reads as paint over the whole page. `clipped`
reads the page's content stream for the rectangles it clips to and cuts each such fill to its
clip; fills drawn in form XObjects are left as PyMuPDF gives them.
"""

import re

import fitz

_LARGE = 0.2  # of the page's area: only a fill this large is looked at (a clipped small one hides little)
_CLIP_OP = re.compile(rb"(?:^|\s)W\*?\s+n(?:\s|$)")
_TOKEN = re.compile(rb"%[^\r\n]*|\((?:\\.|[^\\()])*\)|<<|>>|<[0-9A-Fa-f\s]*>|\[|\]|\{|\}|/[^\s()<>\[\]{}/%]*"
                    rb"|[-+]?(?:\d+\.?\d*|\.\d+)|[^\s()<>\[\]{}/%]+", re.S)
_NUMBER = re.compile(rb"[-+]?(?:\d+\.?\d*|\.\d+)$")
_FILLS = {b"f", b"F", b"f*", b"B", b"B*", b"b", b"b*"}
_PATH_ENDS = _FILLS | {b"n", b"S", b"s"}
_TOLERANCE = 0.5  # points: a fill's rect as PyMuPDF gives it and as read here


def clipped(page, drawings):
    """`drawings` (get_drawings) with the rect of each large fill cut to the clip it was drawn in,
    where the page's own content stream clips it to rectangles; the same list when none is."""
    area = abs(page.rect)
    large = [k for k, d in enumerate(drawings) if d.get("fill") is not None and d.get("rect") is not None
             and abs(d["rect"]) > _LARGE * area]
    if not large:
        return drawings
    try:
        content = page.read_contents()
    except (RuntimeError, ValueError):
        return drawings
    if not _CLIP_OP.search(content):
        return drawings
    found = _clipped_fills(content, page.transformation_matrix)
    if not found:
        return drawings
    out = list(drawings)
    for k, rect in zip(large, _cut([out[k]["rect"] for k in large], found)):
        if rect is not out[k]["rect"]:
            out[k] = dict(out[k], rect=rect)
    return out


def cut(page, rects):
    """`rects` (of fills, in drawing order), each cut to the clip its fill was drawn in where the
    page's own content stream clips it to rectangles."""
    try:
        content = page.read_contents()
    except (RuntimeError, ValueError):
        return list(rects)
    if not _CLIP_OP.search(content):
        return list(rects)
    return _cut(rects, _clipped_fills(content, page.transformation_matrix))


def _cut(rects, found):
    """`rects` with each one that a fill of `found` (_clipped_fills) has, the first not taken
    yet, replaced by the rect that fill shows in."""
    out, used = [], set()
    for rect in rects:
        for j, (whole, clip) in enumerate(found):
            if j not in used and all(abs(a - b) <= _TOLERANCE for a, b in zip(whole, rect)):
                used.add(j)
                rect = clip
                break
        out.append(rect)
    return out


def _clipped_fills(content, to_page):
    """[(fill's rect, the rect it shows in)] in page space of the fills of `content` drawn inside
    a clip that cuts them, in drawing order."""
    ctm = fitz.Matrix(1, 1)
    clip = None  # in page space; None: the page's own
    stack = []
    operands = []
    path = None  # the current path's points' bounds, page space
    pending_clip = False
    out = []
    tokens = _tokens(content)
    for token in tokens:
        if _NUMBER.match(token):
            operands.append(float(token))
            continue
        if token[:1] in b"(/<[]{}%" or token in (b"<<", b">>", b"true", b"false", b"null"):
            operands.append(None)
            continue
        op = token
        if op == b"BI":
            _skip_inline_image(tokens)
        elif op == b"q":
            stack.append((ctm, clip))
        elif op == b"Q":
            if stack:
                ctm, clip = stack.pop()
        elif op == b"cm" and _numbers(operands, 6):
            ctm = fitz.Matrix(*operands[-6:]) * ctm
        elif op == b"re" and _numbers(operands, 4):
            x, y, w, h = operands[-4:]
            path = _grown(path, [fitz.Point(x, y), fitz.Point(x + w, y), fitz.Point(x, y + h),
                                 fitz.Point(x + w, y + h)], ctm * to_page)
        elif op in (b"m", b"l") and _numbers(operands, 2):
            path = _grown(path, [fitz.Point(*operands[-2:])], ctm * to_page)
        elif op in (b"c", b"v", b"y") and _numbers(operands, 4):
            values = operands[-6:] if op == b"c" and _numbers(operands, 6) else operands[-4:]
            path = _grown(path, [fitz.Point(values[i], values[i + 1]) for i in range(0, len(values), 2)],
                          ctm * to_page)
        elif op in (b"W", b"W*"):
            pending_clip = True
        elif op in _PATH_ENDS:
            if path is not None:
                if op in _FILLS and clip is not None:
                    shown = fitz.Rect(path) & clip
                    if shown != fitz.Rect(path):
                        out.append((fitz.Rect(path), shown))
                if pending_clip:
                    clip = fitz.Rect(path) if clip is None else fitz.Rect(path) & clip
            path, pending_clip = None, False
        operands = []
    return out


def _tokens(content):
    return iter(m.group(0) for m in _TOKEN.finditer(content))


def _skip_inline_image(tokens):
    """Skips an inline image's dictionary and data (after BI, up to its EI)."""
    for token in tokens:
        if token == b"EI":
            return


def _numbers(operands, count):
    return len(operands) >= count and all(v is not None for v in operands[-count:])


def _grown(bounds, points, matrix):
    rect = fitz.Rect(bounds) if bounds is not None else None
    for p in points:
        p = p * matrix
        rect = fitz.Rect(p, p) if rect is None else rect | p
    return rect
