"""Text that paint drawn after it hides (a browser's sticky bar printed over the lines below it).

Such glyphs are no text a reader sees: they make no unit, so they are neither translated nor
taken off the page, and stay under the paint as they were.
"""

import fitz

_OPAQUE = 0.99  # fill opacity, at least, that hides what lies under it
_MIN_COVER = 2.0  # points: a fill narrower or lower than this hides no glyph (a rule, a bar of a fraction)


def _covering_fills(page, drawings):
    """(drawing order, rect) of the opaque fills drawn after some text that they overlap, told
    cheaply from the page's box log; none on most pages."""
    try:
        log = page.get_bboxlog()
    except (RuntimeError, ValueError):
        return []
    texts, suspect = [], False
    for kind, box in log:
        if kind.endswith("-text"):
            texts.append(fitz.Rect(box))
        elif texts and kind == "fill-path":
            r = fitz.Rect(box)
            if r.width >= _MIN_COVER and r.height >= _MIN_COVER and any(
                    min(r.x1, t.x1) - max(r.x0, t.x0) >= _MIN_COVER
                    and min(r.y1, t.y1) - max(r.y0, t.y0) >= 0.5 * t.height for t in texts):
                suspect = True
                break
    if not suspect:
        return []
    out = []
    for d in drawings:
        rect, seqno = d.get("rect"), d.get("seqno")
        if seqno is None or rect is None or d.get("fill") is None or "f" not in (d.get("type") or ""):
            continue
        if (d.get("fill_opacity") if d.get("fill_opacity") is not None else 1.0) < _OPAQUE:
            continue
        if rect.width >= _MIN_COVER and rect.height >= _MIN_COVER:
            out.append((seqno, fitz.Rect(rect)))
    return out


def covered_origins(page, drawings):
    """The origins (rounded to a tenth of a point) of the glyphs whose middle lies under an
    opaque fill drawn after them."""
    fills = _covering_fills(page, drawings)
    if not fills:
        return set()
    try:
        spans = page.get_texttrace()
    except (RuntimeError, ValueError):
        return set()
    last = max(seqno for seqno, _ in fills)
    out = set()
    for span in spans:
        seqno = span.get("seqno", last)
        if seqno >= last:
            continue
        over = [r for s, r in fills if s > seqno]
        for ch in span.get("chars", ()):
            x0, y0, x1, y1 = ch[3]
            mx, my = (x0 + x1) / 2, (y0 + y1) / 2
            if any(r.x0 <= mx <= r.x1 and r.y0 <= my <= r.y1 for r in over):
                out.add((round(ch[2][0], 1), round(ch[2][1], 1)))
    return out


def uncovered(page, blocks, drawings):
    """The text blocks without the glyphs that later paint hides (copies where any went); a
    line or block left without glyphs goes."""
    hidden = covered_origins(page, drawings)
    if not hidden:
        return blocks
    out = []
    for block in blocks:
        if block.get("type") != 0:
            out.append(block)
            continue
        lines, changed = [], False
        for line in block.get("lines", ()):
            spans = []
            for span in line.get("spans", ()):
                chars = [c for c in span.get("chars", ()) if _origin(c) not in hidden]
                if len(chars) == len(span.get("chars", ())):
                    spans.append(span)
                    continue
                changed = True
                if any(c["c"].strip() for c in chars):
                    spans.append(dict(span, chars=chars, bbox=_box(chars), origin=chars[0]["origin"]))
            if len(spans) == len(line.get("spans", ())) and all(a is b for a, b in zip(spans, line["spans"])):
                lines.append(line)
            elif spans:
                lines.append({k: v for k, v in line.items() if k not in ("_baseline", "_size")}
                             | {"spans": spans, "bbox": _box([c for s in spans for c in s["chars"]])})
        if not changed:
            out.append(block)
        elif lines:
            out.append(dict(block, lines=lines, bbox=_box([c for l in lines for s in l["spans"] for c in s["chars"]])))
    return out


def _origin(ch):
    return (round(ch["origin"][0], 1), round(ch["origin"][1], 1))


def _box(chars):
    return (min(c["bbox"][0] for c in chars), min(c["bbox"][1] for c in chars),
            max(c["bbox"][2] for c in chars), max(c["bbox"][3] for c in chars))
