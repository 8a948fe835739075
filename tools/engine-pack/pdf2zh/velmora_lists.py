"""Marks a page draws before a list item's text (a browser paints its bullets as small filled
shapes, not glyphs): the item is left-aligned at its text however close its middle comes to
the page's."""

_MARK = 0.8  # ems: a bullet is no wider nor taller than this
_BEFORE = 3.0  # ems: at most this far before the item's text


def drawn_marks(units, things):
    """The indexes of the units that a small drawing stands before on their first line.
    `things`: the boxes of what the page draws other than text."""
    found = []
    for i, unit in enumerate(units):
        x0, y0 = unit["bbox"][0], unit["bbox"][1]
        size = float(unit.get("fontSize") or 10.0)
        first = (y0, y0 + 1.4 * size)
        for thing in things:
            if thing.width > _MARK * size or thing.height > _MARK * size or thing.x1 > x0 + 0.5:
                continue
            middle = (thing.y0 + thing.y1) / 2
            if first[0] < middle < first[1] and x0 - thing.x1 <= _BEFORE * size:
                found.append(i)
                break
    return found
