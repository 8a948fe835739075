"""The order a page's blocks are read in, and the blocks a reader parted out of one row.

`reading_order` takes full-width blocks in turn and narrow blocks standing side by side as
columns, the left one before the right one; `rows_joined` gives a block back the rest of its
line that a reader made a block of its own (after a formula's tall glyphs, a logo's letters).
"""

from . import velmora_segments


def reading_order(blocks, width):
    """Blocks (velmora_paragraphs.Block) top to bottom; where narrow blocks stand side by side, the left column first.

    A narrow block counts as part of a column only when some block on the other half of the
    page overlaps it vertically; otherwise (a page number, a lone caption) it is read in turn.
    """
    middle = width / 2.0
    tolerance = width * 0.02

    def side(block):
        x0, _, x1, _ = block.bbox
        if x1 <= middle + tolerance:
            return "left"
        if x0 >= middle - tolerance:
            return "right"
        return None

    def has_partner(block, own):
        _, y0, _, y1 = block.bbox
        return any(
            side(other) not in (None, own) and other.bbox[1] < y1 and other.bbox[3] > y0 for other in blocks
        )

    ordered, band = [], []

    def flush():
        by_position = lambda b: (b.bbox[1], b.bbox[0])
        ordered.extend(sorted((b for b in band if side(b) == "left"), key=by_position))
        ordered.extend(sorted((b for b in band if side(b) == "right"), key=by_position))
        band.clear()

    for block in sorted(blocks, key=lambda b: (b.bbox[1], b.bbox[0])):
        own = side(block)
        if own is not None and has_partner(block, own):
            band.append(block)
        else:
            flush()
            ordered.append(block)
    flush()
    return ordered


def rows_joined(blocks):
    """The page's blocks, a block that goes on a line of another one (the rest of a line after a
    formula whose tall glyph boxes made a reader start new blocks) joined to it."""
    text = [b for b in blocks if b.get("type") == 0 and b.get("lines")]
    out = [b for b in blocks if not (b.get("type") == 0 and b.get("lines"))]
    joined = [dict(b, lines=list(b["lines"])) for b in text]
    if not any(len(b["lines"]) == 1 for b in joined):
        return out + joined
    merged = True
    while merged:
        merged = False
        for host in joined:
            block = next((b for b in joined if b is not host and _goes_on_row(host, b)), None)
            if block is not None:
                host["lines"].extend(block["lines"])
                host["bbox"] = tuple(f(a, b) for f, a, b in zip((min, min, max, max), host["bbox"], block["bbox"]))
                joined.remove(block)
                merged = True
                break
    return out + joined


def _goes_on_row(host, block):
    """Whether a block of one line stands on a line of `host`, right after or inside it: also
    a few letters a logo sets on that line apart (the mirrored E of XeTeX, a reader's lines of
    their own)."""
    hb, bb = host["bbox"], block["bbox"]
    if bb[1] >= hb[3] or bb[3] <= hb[1] or bb[0] > hb[2] + 50 or bb[2] < hb[0]:
        return False  # (nowhere near: the common case, told cheaply)
    line = block["lines"][0]
    base, size = velmora_segments.line_baseline(line), velmora_segments.line_size(line)
    x0, x1, reach = line["bbox"][0], line["bbox"][2], size
    if len(block["lines"]) != 1:
        if _logo_letters(block):
            x0, x1 = bb[0], bb[2]
        elif bb[0] < x0 - 2 * size:
            # The rest of a paragraph's line after a logo, its later lines wrapping back under
            # the line: close after it, not a column beside it.
            reach = 0.5 * size
        else:
            return False
    return any(abs(velmora_segments.line_baseline(l) - base) <= 0.3 * size
               and l["bbox"][0] - size < x0 < l["bbox"][2] + reach and x1 > l["bbox"][2] - 0.5 for l in host["lines"])


def _logo_letters(block):
    """Whether a block is a few lines of a letter or two each on one row, no wider than a few
    letters."""
    lines = block["lines"]
    if len(lines) > 4 or block["bbox"][2] - block["bbox"][0] > 3 * velmora_segments.line_size(lines[0]):
        return False
    size = velmora_segments.line_size(lines[0])
    return all(len("".join(c["c"] for s in l.get("spans", []) for c in s.get("chars", [])).strip()) <= 2
               and abs(l["bbox"][3] - lines[0]["bbox"][3]) <= 0.3 * size for l in lines)
