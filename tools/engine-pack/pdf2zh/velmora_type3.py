"""Text in Type 3 fonts whose size the page does not say.

dvips sets TeX's bitmap (PK) fonts as Type 3 fonts with a size of a fraction of a point and a
degenerate FontBBox ([0 0 1 -1]): the reader gives their glyphs boxes of no height and a size of
0.12, though the advances are right. Such text is read as it is seen: its size worked out of its
advances (a line of Latin text advances about half an em a letter), its boxes given that size's
height on their baseline.
"""

import statistics

_UNSIZED = 1.0  # points: a span this small with flat glyphs gives no size of its own
_FLAT = 0.5  # points: a glyph box this low is flat
_ADVANCE = 0.46  # ems: the mean advance of a lowercase letter in running text
_WIDE_ADVANCE = 0.6  # ems: the same of capitals, figures and marks
_ASCENT, _DESCENT = 0.75, 0.25  # ems above and below the baseline


def sized(blocks):
    """The text blocks (rawdict) with the size and glyph boxes of unsized spans worked out, in
    place; the same list."""
    for block in blocks:
        lines = block.get("lines") or ()
        unsized = [s for line in lines for s in line.get("spans", ()) if _unsized(s)]
        if not unsized:
            continue
        # One size a block, from all its letters: a word alone says too little.
        size = _size_of([c for s in unsized for c in s["chars"]])
        for span in unsized:
            _resize(span, _size_of(span["chars"]) if size is None else size)
        for line in lines:
            line["bbox"] = _union([s["bbox"] for s in line.get("spans", ())] or [line["bbox"]])
        block["bbox"] = _union([line["bbox"] for line in lines] or [block["bbox"]])
    return blocks


def _unsized(span):
    chars = span.get("chars") or ()
    return float(span.get("size", 10.0)) < _UNSIZED and chars and all(
        c["bbox"][3] - c["bbox"][1] < _FLAT for c in chars)


def _size_of(chars):
    lower = [c["bbox"][2] - c["bbox"][0] for c in chars if c["c"].islower()]
    if len(lower) >= 4:
        return statistics.mean(lower) / _ADVANCE
    other = [c["bbox"][2] - c["bbox"][0] for c in chars if not c["c"].isspace()]
    return statistics.mean(other) / _WIDE_ADVANCE if other else None


def _resize(span, size):
    if not size:
        return
    span["size"] = size
    span["ascender"], span["descender"] = _ASCENT, -_DESCENT
    for c in span["chars"]:
        base = c["origin"][1]
        c["bbox"] = (c["bbox"][0], base - _ASCENT * size, c["bbox"][2], base + _DESCENT * size)
    base = span["origin"][1]
    span["bbox"] = (span["bbox"][0], base - _ASCENT * size, span["bbox"][2], base + _DESCENT * size)


def _union(boxes):
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))
