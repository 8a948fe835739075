"""Text that paint drawn after it hides (a browser's sticky bar printed over the lines below it).

Such glyphs are no text a reader sees: they make no unit, so they are neither translated nor
taken off the page, and stay under the paint as they were. Neither the box log nor the drawings
know the clip a fill is painted through (WeasyPrint paints every box's background as the whole
page clipped to the box): a fill of the whole page hides nothing, and another hides what its
clip shows of it (velmora_clips). The text trace tells whether a glyph was drawn before the fill.
"""

import functools

import fitz
import numpy

from . import velmora_clips, velmora_code

_OPAQUE = 0.99  # fill opacity, at least, that hides what lies under it
_INK_RISE = 0.3  # of a glyph's size: the middle of its ink above its baseline
_SHOWN_PART = 0.67  # of a line's glyphs: with fewer of them shown, none of them makes a unit
_OVERPRINTED_SHOWN = 0.34  # of a line's glyphs: with fewer of them clear of text drawn over them, it is no text
_LINE_DEPTH = 6.0  # points: a fill this far into a text object's box lies over a line of it
_MIN_COVER = 2.0  # points: a fill narrower or lower than this hides no glyph (a rule, a fraction's bar)
_BASELINE_SHIFT = 0.3  # of a glyph's size: a later glyph this near a glyph's baseline stands on its line
_SAME_SIZE = 0.75  # of the larger size: lines this near in size may be one over the other (a script is 0.7 at most)
_PAGE_PART = 0.95  # of the page's width and height: a fill this large is the page's whole


def covering(page, drawings, blocks=()):
    """[(rect of an opaque fill, boxes of the text drawn after it)] for each fill drawn over
    text drawn before it, told from the page's box log (its drawing order); none on most
    pages. A glyph under such a fill, in none of the later boxes, is hidden."""
    opaque = set()
    page_box = page.rect
    for d in drawings:
        rect = d.get("rect")
        if d.get("fill") is not None and rect is not None and rect.width >= _MIN_COVER and rect.height >= _MIN_COVER \
                and (d.get("fill_opacity") if d.get("fill_opacity") is not None else 1.0) >= _OPAQUE \
                and not _whole_page(rect, page_box):
            opaque.add(_key(rect))
    if not opaque or blocks and not _over_text(opaque, blocks):
        return []
    try:
        log = page.get_bboxlog()
    except (RuntimeError, ValueError):
        return []
    kinds = [kind for kind, _ in log]
    texts = numpy.array([i for i, kind in enumerate(kinds) if kind.endswith("-text")], dtype=int)
    if not len(texts):
        return []
    fills = numpy.array([i for i, kind in enumerate(kinds) if kind == "fill-path" and i > texts[0]], dtype=int)
    if not len(fills):
        return []
    boxes = numpy.array([log[i][1] for i in texts], dtype=float).reshape(-1, 4)
    paint = numpy.array([log[i][1] for i in fills], dtype=float).reshape(-1, 4)
    # Fill by earlier text: the text's box reaches well into the fill's (half its height, or a
    # line's where one text object holds many lines, as Cairo writes a page).
    wide = numpy.minimum(paint[:, None, 2], boxes[None, :, 2]) - numpy.maximum(paint[:, None, 0], boxes[None, :, 0])
    high = numpy.minimum(paint[:, None, 3], boxes[None, :, 3]) - numpy.maximum(paint[:, None, 1], boxes[None, :, 1])
    deep = numpy.minimum(0.5 * (boxes[None, :, 3] - boxes[None, :, 1]), _LINE_DEPTH)
    under = (texts[None, :] < fills[:, None]) & (wide >= _MIN_COVER) & (high >= deep)
    out = []
    for k in numpy.flatnonzero(under.any(axis=1)).tolist():
        box = log[fills[k]][1]
        if _key(box) in opaque:
            out.append((fitz.Rect(box), boxes[texts > fills[k]]))
    return out


def _whole_page(rect, page_box):
    """Whether a fill's path is the whole page: a page's background, or (painted after text) a
    box's background painted as the whole page through the box's clip, as WeasyPrint does; a
    page painted over whole would show nothing of what came before."""
    return rect.width >= _PAGE_PART * page_box.width and rect.height >= _PAGE_PART * page_box.height


def _over_text(opaque, blocks):
    """Whether a fill of `opaque` (keys) holds the middle of a text line: the box log is read
    only then."""
    lines = [l["bbox"] for b in blocks if b.get("type") == 0 for l in b.get("lines", ())]
    if not lines:
        return False
    box = numpy.array(lines, dtype=float).reshape(-1, 4)
    mx, my = (box[:, 0] + box[:, 2]) / 2, (box[:, 1] + box[:, 3]) / 2
    fills = numpy.array(list(opaque), dtype=float).reshape(-1, 4) / 2  # (keys count half points)
    return bool(((fills[:, None, 0] <= mx) & (fills[:, None, 2] >= mx) & (fills[:, None, 1] <= my)
                 & (fills[:, None, 3] >= my)).any())


def _key(rect):
    return tuple(round(v * 2) for v in rect)


def _middle(box, origin_y, size):
    """Where a glyph's ink is, about: half way across its box, a third of its size above its
    baseline (a face's box may reach far below its baseline: its descent)."""
    return (box[0] + box[2]) / 2, origin_y - _INK_RISE * size


def _hidden(chars, covers, size):
    """Masks of the glyphs of `chars` (of one span, of `size`) whose middle lies under a fill
    of `covers`: in no box of the text drawn after the fill (hidden), and in one (unsure: that
    text may be another's)."""
    box = numpy.array([c["bbox"] for c in chars], dtype=float).reshape(-1, 4)
    mx = (box[:, 0] + box[:, 2]) / 2
    my = numpy.array([c["origin"][1] for c in chars], dtype=float) - _INK_RISE * size
    hidden = numpy.zeros(len(chars), dtype=bool)
    unsure = numpy.zeros(len(chars), dtype=bool)
    for r, later in covers:
        inside = (mx >= r.x0) & (mx <= r.x1) & (my >= r.y0) & (my <= r.y1)
        if inside.any():
            shown = ((later[None, :, 0] <= mx[:, None]) & (later[None, :, 2] >= mx[:, None])
                     & (later[None, :, 1] <= my[:, None]) & (later[None, :, 3] >= my[:, None])).any(axis=1)
            hidden |= inside & ~shown
            unsure |= inside & shown
    return hidden, unsure


def _traced(page, drawings, where, spans=None):
    """(the origins, rounded to a tenth of a point, of the glyphs whose middle lies under one
    of the fills at `where`, drawn before it; the drawing order of all the page's glyphs by
    their origins; the page's glyphs as rows of drawing order, left, right, baseline and
    size): from the page's text trace, which tells each glyph's drawing order."""
    keys = {_key(r) for r in where}
    fills = [(d["seqno"], d["rect"]) for d in drawings
             if d.get("seqno") is not None and d.get("rect") is not None and _key(d["rect"]) in keys]
    spans = _trace(page) if spans is None else spans
    known = {(round(ch[2][0], 1), round(ch[2][1], 1)): s.get("seqno", 0) for s in spans for ch in s["chars"]}
    # (what overprints a glyph is a word's letters, not an accent set over it)
    glyphs = numpy.array([(s.get("seqno", 0), ch[3][0], ch[3][2], ch[2][1], float(s.get("size", 10.0)))
                          for s in spans for ch in s["chars"] if chr(ch[0]).isalnum()], dtype=float).reshape(-1, 5)
    if not spans or not fills:
        return set(), known, glyphs
    order = numpy.array([s.get("seqno", 0) for s in spans])
    boxes = numpy.array([s["bbox"] for s in spans], dtype=float).reshape(-1, 4)
    out = set()
    for seqno, r in fills:
        over = (order < seqno) & (boxes[:, 0] < r.x1) & (boxes[:, 2] > r.x0) & (boxes[:, 1] < r.y1) & (boxes[:, 3] > r.y0)
        for k in numpy.flatnonzero(over).tolist():
            size = float(spans[k].get("size", 10.0))
            for ch in spans[k]["chars"]:
                mx, my = _middle(ch[3], ch[2][1], size)
                if r.x0 <= mx <= r.x1 and r.y0 <= my <= r.y1:
                    out.add((round(ch[2][0], 1), round(ch[2][1], 1)))
    return out, known, glyphs


def _trace(page):
    """The spans of the page's text trace that hold glyphs; none where it cannot be read."""
    try:
        return [s for s in page.get_texttrace() if s.get("chars")]
    except (RuntimeError, ValueError):
        return []


def _overprinted(chars, traced):
    """How many inked glyphs of `chars` text drawn after them overprints: a later glyph on about
    their baseline whose advance holds their middle (a browser's "Skip to content" link, printed
    where the page's first line is then drawn over it)."""
    _, known, glyphs = traced
    count = 0
    for c in chars:
        order = known.get((round(c["origin"][0], 1), round(c["origin"][1], 1)))
        if order is None or not c["c"].strip():
            continue
        mx, y = (c["bbox"][0] + c["bbox"][2]) / 2, c["origin"][1]
        later = glyphs[glyphs[:, 0] > order]
        if ((later[:, 1] <= mx) & (later[:, 2] >= mx) & (numpy.abs(later[:, 3] - y) <= _BASELINE_SHIFT * later[:, 4])).any():
            count += 1
    return count


def _meets(box, rects):
    return any(box[0] < r.x1 and box[2] > r.x0 and box[1] < r.y1 and box[3] > r.y0 for r in rects)


def uncovered(page, blocks, drawings, hidden_glyphs=None):
    """The text blocks without the glyphs that later paint hides (copies where any went) and
    without the lines that later text overprints (_not_overprinted); a line or block left
    without glyphs goes. `hidden_glyphs` (a list) receives the middle of each hidden glyph
    (_middle), as the glyph removal takes a glyph's centre."""
    covers = covering(page, drawings, blocks)
    blocks, trace = _not_overprinted(page, blocks, hidden_glyphs)
    if not covers:
        return blocks
    where = [r for r, _ in covers]
    # (a small fill too hides only what its clip shows of it: a band painted through a thin clip)
    covers = [(shown, later) for shown, (_, later) in zip(velmora_clips.cut(page, where), covers)]
    # The text trace's answer, asked for at the first glyph under a fill.
    traced = functools.cache(functools.partial(_traced, page, drawings, where, trace))
    out = []
    for block in blocks:
        if block.get("type") != 0 or not _meets(block["bbox"], where):
            out.append(block)
            continue
        lines, changed = [], False
        for line in block.get("lines", ()):
            if not _meets(line["bbox"], where):
                lines.append(line)
                continue
            spans = []
            for span in line.get("spans", ()):
                if not span.get("chars", ()) or not _meets(span["bbox"], where):
                    spans.append(span)
                    continue
                shown = _span_shown(span, covers, traced, hidden_glyphs)
                changed = changed or shown is not span
                if shown is not None:
                    spans.append(shown)
            if len(spans) == len(line.get("spans", ())) and all(a is b for a, b in zip(spans, line["spans"])):
                lines.append(line)
            elif _inked(spans) - _overprinted([c for s in spans for c in s["chars"]], traced()) \
                    < _SHOWN_PART * _inked(line.get("spans", ())):
                # What shows of a line mostly covered, by paint or by text drawn over it, is no
                # text of its own: it stays as it is, and no code run over it is set again with it.
                if hidden_glyphs is not None:
                    hidden_glyphs += [_middle(c["bbox"], c["origin"][1], float(s.get("size", 10.0)))
                                      for s in spans for c in s["chars"] if c["c"].strip()]
            elif spans:
                lines.append({k: v for k, v in line.items() if k not in ("_baseline", "_size")}
                             | {"spans": spans, "bbox": _box([c for s in spans for c in s["chars"]])})
        if not changed:
            out.append(block)
        elif lines:
            out.append(dict(block, lines=lines, bbox=_box([c for l in lines for s in l["spans"] for c in s["chars"]])))
    return out


def _not_overprinted(page, blocks, hidden_glyphs=None):
    """(`blocks` without the lines that text drawn after them mostly overprints, the text
    trace's spans where it was read): a browser's "Skip to content" link printed where the
    page's first line is then drawn over it is no text a reader can read. Its glyphs stay as
    they are, and no code run over them is set again with them (`hidden_glyphs`)."""
    lines = [l for b in blocks if b.get("type") == 0 for l in b.get("lines", ())]
    rows = {}  # lines by the tenth of the page's height their middle stands in, for the pairs of lines that meet
    for k, l in enumerate(lines):
        rows.setdefault(int((l["bbox"][1] + l["bbox"][3]) / 20), []).append(k)
    met = set()
    for k, l in enumerate(lines):
        row = int((l["bbox"][1] + l["bbox"][3]) / 20)
        for j in rows.get(row - 1, []) + rows.get(row, []) + rows.get(row + 1, []):
            if j != k and _lie_over(l, lines[j]):
                met.add(k)
    if not met:
        return blocks, None
    spans = _trace(page)
    traced = _traced(page, (), (), spans)
    gone = set()
    for k in sorted(met):
        chars = [c for s in lines[k].get("spans", ()) for c in s.get("chars", ())]
        inked = _inked(lines[k].get("spans", ()))
        if inked and inked - _overprinted(chars, traced) < _OVERPRINTED_SHOWN * inked:
            gone.add(id(lines[k]))
            if hidden_glyphs is not None:
                hidden_glyphs += [_middle(c["bbox"], c["origin"][1], float(s.get("size", 10.0)))
                                  for s in lines[k]["spans"] for c in s.get("chars", ()) if c["c"].strip()]
    if not gone:
        return blocks, spans
    out = []
    for block in blocks:
        kept = [l for l in block.get("lines", ()) if id(l) not in gone]
        if block.get("type") != 0 or len(kept) == len(block.get("lines", ())):
            out.append(block)
        elif kept:
            out.append(dict(block, lines=kept, bbox=_box([c for l in kept for s in l["spans"] for c in s["chars"]])))
    return out, spans


def _lie_over(a, b):
    """Whether two lines stand over each other: each over half the other's width, on about one
    baseline, in about one size (not a formula's script beside its line)."""
    wide = min(a["bbox"][2], b["bbox"][2]) - max(a["bbox"][0], b["bbox"][0])
    if wide <= 0.5 * min(a["bbox"][2] - a["bbox"][0], b["bbox"][2] - b["bbox"][0]):
        return False
    (base_a, size_a), (base_b, size_b) = _baseline(a), _baseline(b)
    return min(size_a, size_b) >= _SAME_SIZE * max(size_a, size_b) \
        and abs(base_a - base_b) <= _BASELINE_SHIFT * max(size_a, size_b)


def _baseline(line):
    """(baseline, size) of a line's first glyph."""
    for span in line.get("spans", ()):
        for c in span.get("chars", ()):
            return c["origin"][1], float(span.get("size", 10.0))
    return 0.0, 0.0


def mark_under_code(units, hidden_glyphs):
    """Gives each code run of `units` the middles of the hidden glyphs inside its box (its
    "hidden"): a code box painted over other text, which the glyph removal takes out with the
    run's own glyphs, and which must not be set again with the run."""
    if not hidden_glyphs:
        return
    for obj in velmora_code.held_code_runs(units):
        x0, y0, x1, y1 = obj[:4]
        inside = [[x, y] for x, y in hidden_glyphs if x0 - 0.5 <= x <= x1 + 0.5 and y0 - 0.5 <= y <= y1 + 0.5]
        if inside:
            obj.facts["hidden"] = inside


def _span_shown(span, covers, trace, hidden_glyphs):
    """The span without the glyphs that later paint hides: the span itself where none is, a
    copy where some are, None where none shows. `trace`: the text trace's answer (_traced);
    `hidden_glyphs` as for uncovered."""
    glyphs = span["chars"]
    hidden, unsure = _hidden(glyphs, covers, float(span.get("size", 10.0)))
    # (a box log's text box holds the ink of its glyphs, not their cells: a small glyph's
    # middle may lie outside its own box; the trace tells each glyph's order)
    if (hidden | unsure).any():
        under, known, _ = trace()
        at = [(round(c["origin"][0], 1), round(c["origin"][1], 1)) for c in glyphs]
        # (a space the text extraction puts in a gap is no glyph of the trace's)
        hidden = numpy.array([o in under if o in known else h for o, h in zip(at, hidden.tolist())],
                             dtype=bool) & (hidden | unsure)
    if not hidden.any():
        return span
    if hidden_glyphs is not None:
        size = float(span.get("size", 10.0))
        hidden_glyphs += [_middle(c["bbox"], c["origin"][1], size)
                          for c, gone in zip(glyphs, hidden.tolist()) if gone and c["c"].strip()]
    chars = [c for c, gone in zip(glyphs, hidden.tolist()) if not gone]
    if any(c["c"].strip() for c in chars):
        return dict(span, chars=chars, bbox=_box(chars), origin=chars[0]["origin"])
    return None


def _inked(spans):
    return sum(1 for span in spans for c in span.get("chars", ()) if c["c"].strip())


def _box(chars):
    return (min(c["bbox"][0] for c in chars), min(c["bbox"][1] for c in chars),
            max(c["bbox"][2] for c in chars), max(c["bbox"][3] for c in chars))
