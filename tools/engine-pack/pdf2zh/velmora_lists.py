"""List items and their marks.

Marks a page draws before a list item's text (a browser paints its bullets as small filled
shapes, not glyphs): the item is left-aligned at its text however close its middle comes to
the page's. Numbers and bullets a page sets apart from their items (a browser's list numbers
are text of their own, in a column before the items): each line that such a mark stands
before opens an item of its own.
"""

import dataclasses
import re

# An item's number or bullet: "1.", "(a)", "iv)", a bullet glyph or a dash.
_ITEM_MARK = re.compile(r"\(?(?:\d{1,3}|[A-Za-z]|[ivxlcIVXLC]{1,6})[.)]|[\u2022\u25e6\u25aa\u25ab\u2023\u2043"
                        r"\u2219\u00b7\u25cf\u25cb\u25a0\u25a1\u2013*+\-]")
_MARK_GAP = 3.0  # ems, at most, from a mark's right end to its item's text
_BASELINE = 0.25  # ems: a mark on its item's baseline, within this
_MARK = 0.8  # ems: a bullet is no wider nor taller than this
_BEFORE = 3.0  # ems: at most this far before the item's text


def drawn_marks(units, things):
    """The indexes of the units that a small drawing stands before on their first line.
    `things`: the boxes of what the page draws other than text."""
    found = []
    for i, unit in enumerate(units):
        x0, y0 = unit.bbox[0], unit.bbox[1]
        size = float(unit.font_size or 10.0)
        first = (y0, y0 + 1.4 * size)
        for thing in things:
            if thing.width > _MARK * size or thing.height > _MARK * size or thing.x1 > x0 + 0.5:
                continue
            middle = (thing.y0 + thing.y1) / 2
            if first[0] < middle < first[1] and x0 - thing.x1 <= _BEFORE * size:
                found.append(i)
                break
    return found


def items_apart(paragraphs):
    """The page's paragraphs (velmora_paragraphs.Paragraph), each one whose later lines a mark
    set apart stands before (a number, a bullet, alone in its segment) parted there: every item
    is a unit of its own, however short its lines."""
    marks = [p.segments[0] for p in paragraphs if len(p.segments) == 1 and p.segments[0].kind in (None, "number")
             and _ITEM_MARK.fullmatch(p.segments[0].text)]
    if not marks:
        return paragraphs
    out = []
    for paragraph in paragraphs:
        segments = paragraph.segments
        cuts = [k for k in range(1, len(segments)) if _marked(segments[k], marks)]
        if not cuts or not paragraph.horizontal:
            out.append(paragraph)
            continue
        for a, b in zip([0] + cuts, cuts + [len(segments)]):
            out.append(dataclasses.replace(paragraph, segments=segments[a:b], open=paragraph.open and b == len(segments)))
    return out


def _marked(segment, marks):
    """Whether one of `marks` stands just before `segment` on its baseline."""
    if segment.bbox is None or segment.kind is not None:
        return False
    size = segment.size
    for mark in marks:
        if abs(mark.baseline - segment.baseline) <= _BASELINE * size and mark.bbox[2] <= segment.bbox[0] + 0.5 \
                and segment.bbox[0] - mark.bbox[2] <= _MARK_GAP * size:
            return True
    return False
