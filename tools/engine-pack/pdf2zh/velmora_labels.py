"""Labels set beside the text they name: a stack of short lines flush right against the left
edge of a text column ("corollary (env.)" in a class's guide, an option in a list).

A reader takes them into the paragraph beside them; each is a unit of its own, and the text
beside it goes on as it would without them.
"""

import re

_ALIGN = 0.6  # points: the right ends of one stack of labels
_GAP = 0.3  # ems: at least this much room between a label and the text beside it
_SHORT = 0.35  # of the block's width: a label is no longer than this
_LETTERS = re.compile(r"[^\W\d_]{3}")


def _horizontal(line):
    return abs(line.get("dir", (1, 0))[1]) <= 1e-3


def _size(line):
    sizes = [float(s.get("size", 10.0)) for s in line.get("spans", ()) if s.get("chars")]
    return max(sizes) if sizes else 10.0


def apart(blocks):
    """The blocks, the labels of each (see the module) taken out as blocks of one line, each
    with a "_cell" of its own so that nothing joins it."""
    out = []
    for block in blocks:
        labels = _labels(block) if block.get("type") == 0 and len(block.get("lines", ())) >= 3 else None
        if not labels:
            out.append(block)
            continue
        rest = [l for l in block["lines"] if id(l) not in labels]
        if rest:
            out.append(dict(block, lines=rest, bbox=_box(rest)))
        for line in block["lines"]:
            if id(line) in labels:
                out.append(dict(block, lines=[line], bbox=tuple(line["bbox"]),
                                _cell=("label", round(line["bbox"][0], 1), round(line["bbox"][1], 1))))
    return out


def is_label(cell):
    """Whether a block's "_cell" is a label's."""
    return bool(cell) and cell[0] == "label"


def _labels(block):
    """The ids of a block's label lines, or None: two lines or more ending together, short, with
    text starting right of them that stands beside one of them."""
    lines = [l for l in block["lines"] if _horizontal(l)]
    width = block["bbox"][2] - block["bbox"][0]
    ends = sorted(lines, key=lambda l: l["bbox"][2])
    found = set()
    k = 0
    while k < len(ends):
        stack = [ends[k]]
        while k + 1 < len(ends) and ends[k + 1]["bbox"][2] - stack[0]["bbox"][2] <= _ALIGN:
            k += 1
            stack.append(ends[k])
        k += 1
        if len(stack) < 2:
            continue
        right = max(l["bbox"][2] for l in stack)
        # (words: a column of section or item numbers before their titles is none)
        stack = [l for l in stack if l["bbox"][2] - l["bbox"][0] <= _SHORT * width and _LETTERS.search(_text(l))]
        beside = [l for l in lines if l["bbox"][0] >= right + _GAP * _size(l)]
        if len(stack) < 2 or not beside:
            continue
        # Set flush right in a margin of their own: ragged on the left, and no other line of
        # the block starting left of their right ends (a column of commands of one length is
        # none, nor code words ending lines of a paragraph).
        if max(l["bbox"][0] for l in stack) - min(l["bbox"][0] for l in stack) <= _ALIGN:
            continue
        own = {id(l) for l in stack}
        if any(l["bbox"][0] < right and id(l) not in own for l in lines):
            continue
        rows = [l for l in stack if any(b["bbox"][1] < l["bbox"][3] and b["bbox"][3] > l["bbox"][1] for b in beside)]
        if rows:
            found.update(id(l) for l in stack)
    return found or None


def _box(lines):
    return (min(l["bbox"][0] for l in lines), min(l["bbox"][1] for l in lines),
            max(l["bbox"][2] for l in lines), max(l["bbox"][3] for l in lines))


def _text(line):
    return "".join([ch["c"] for span in line.get("spans", ()) for ch in span.get("chars", ())])
