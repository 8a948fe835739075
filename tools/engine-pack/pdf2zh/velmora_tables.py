"""The cells of ruled tables, from what a page draws around its text.

Browsers, office programs and groff's tbl draw a table's grid as strokes, thin filled
rectangles, frames or cell backgrounds side by side. A text line that crosses a column rule is
parted there, and the lines of a block are grouped by the cell they stand in, so that each cell
makes units of its own and no paragraph goes on from one cell into the next.
"""

import collections
import re

import fitz

from . import velmora_clips

_THIN = 2.5  # points: a filled rectangle this narrow (or this low) is a rule
_MIN_RULE = 4.0  # points: a shorter stroke is no rule (an underscore, a mark)
_TOUCH = 1.5  # points: fills this close side by side share an edge
_OVERLAP = 0.5  # of the shorter rule: vertical rules of one grid stand side by side this much
_WIDE_CELL = 30.0  # ems: a cell this wide holds text set as on a page, not wrapped at its rules
_SIZE_APART = 0.15  # of the larger size: lines of a cell further apart in size are no one paragraph
_GRID_RULES = 3  # vertical rules side by side, at least, that make columns (a lone frame does not)
_LETTERING_ITEMS = 16  # strokes and curves, at least, of a path that outlines letters
_LETTERING_HEIGHT = 20.0  # points: the most a stroked line of letters stands


def page_drawings(page):
    """The page's drawings (PyMuPDF's get_drawings, each fill cut to the clip it shows in:
    velmora_clips), or none where the page cannot give them."""
    try:
        return velmora_clips.clipped(page, page.get_drawings())
    except (RuntimeError, ValueError):
        return []


class Grid:
    """The column rules (x, y0, y1) and row rules (y, x0, x1) of a page's tables."""

    def __init__(self, vertical, horizontal):
        self.vertical = sorted(vertical)
        self.horizontal = sorted(horizontal)

    def __bool__(self):
        return bool(self.vertical)

    def crossing(self, x0, x1, y):
        """The x of the column rules standing inside (x0, x1) at the height y, in order."""
        return [x for x, r0, r1 in self.vertical if x0 < x < x1 and r0 - 0.5 <= y <= r1 + 0.5]

    def cell(self, x, y):
        """(left rule, right rule, rule above, rule below) around a point; the row rules only
        where both column rules are found, and only those that span the whole cell."""
        left = right = None
        for rx, r0, r1 in self.vertical:
            if r0 - 0.5 <= y <= r1 + 0.5:
                if rx <= x:
                    left = rx
                elif right is None:
                    right = rx
        if left is None or right is None:
            return (left, right, None, None)
        above = below = None
        for ry, r0, r1 in self.horizontal:
            if r0 <= left + 1.0 and r1 >= right - 1.0:
                if ry <= y:
                    above = ry
                elif below is None:
                    below = ry
        return (left, right, above, below)


def grid(drawings):
    """The Grid of a page's drawings: strokes and thin fills standing three or more side by
    side, the edges of frames among them, and the shared edges of fills set side by side (cell
    backgrounds)."""
    vertical, horizontal, fills = [], [], []
    for d in drawings:
        kind = d.get("type") or ""
        stroked, filled = "s" in kind, "f" in kind and d.get("fill") is not None
        rect = d.get("rect")
        if filled and rect is not None and len(d.get("items", ())) > 1 and min(rect.width, rect.height) <= _THIN:
            # A border drawn as a thin filled shape (a browser's bevelled cell border).
            if rect.height >= _MIN_RULE and rect.width <= _THIN:
                vertical.append(((rect.x0 + rect.x1) / 2, rect.y0, rect.y1))
            elif rect.width >= _MIN_RULE:
                horizontal.append(((rect.y0 + rect.y1) / 2, rect.x0, rect.x1))
            continue
        if stroked and rect is not None and _lettering(d):
            continue
        for item in d.get("items", ()):
            if item[0] == "l" and stroked:
                p, q = item[1], item[2]
                if abs(p.x - q.x) < 0.5 and abs(p.y - q.y) >= _MIN_RULE:
                    vertical.append(((p.x + q.x) / 2, min(p.y, q.y), max(p.y, q.y)))
                elif abs(p.y - q.y) < 0.5 and abs(p.x - q.x) >= _MIN_RULE:
                    horizontal.append(((p.y + q.y) / 2, min(p.x, q.x), max(p.x, q.x)))
            elif item[0] == "re":
                r = fitz.Rect(item[1])
                if r.width <= _THIN and r.height >= _MIN_RULE:
                    vertical.append(((r.x0 + r.x1) / 2, r.y0, r.y1))
                elif r.height <= _THIN and r.width >= _MIN_RULE:
                    horizontal.append(((r.y0 + r.y1) / 2, r.x0, r.x1))
                elif stroked:
                    vertical += [(r.x0, r.y0, r.y1), (r.x1, r.y0, r.y1)]
                    horizontal += [(r.y0, r.x0, r.x1), (r.y1, r.x0, r.x1)]
        if filled and rect is not None and rect.width > _THIN and rect.height > _THIN:
            fills.append(fitz.Rect(rect))
    vertical = [v for v in vertical if _in_grid(v, vertical, horizontal)] if len(vertical) < 2000 else []
    shared = _shared_edges(fills)
    if shared:
        vertical += [(r.x0, r.y0, r.y1) for r in shared] + [(r.x1, r.y0, r.y1) for r in shared]
        horizontal += [(r.y0, r.x0, r.x1) for r in shared] + [(r.y1, r.x0, r.x1) for r in shared]
    if not vertical:
        return Grid((), ())
    return Grid(_merged(vertical), _merged(horizontal))


def _lettering(drawing):
    """Whether a stroked path is the outline of a run of letters (a figure's text stroked over
    its glyphs): many strokes and curves in a box no taller than a line of text, with upright
    strokes (stems) inside the box, not only at its sides (a key's rounded frame). Its stems
    are no column rules."""
    items, rect = drawing.get("items", ()), drawing["rect"]
    if len(items) < _LETTERING_ITEMS or rect.height > _LETTERING_HEIGHT or not any(i[0] == "c" for i in items):
        return False
    return any(i[0] == "l" and abs(i[1].x - i[2].x) < 0.5 and rect.x0 + _THIN < i[1].x < rect.x1 - _THIN
               for i in items)


def _in_grid(rule, rules, row_rules=()):
    """Whether a vertical rule parts columns: three rules or more stand side by side, or a row
    rule crosses it, running on past it on both sides (tbl's rules through a header's rule; a
    frame's edges only meet at its corners)."""
    x, y0, y1 = rule
    length = y1 - y0
    beside = {round(o[0]) for o in rules
              if abs(o[0] - x) > _THIN and min(y1, o[2]) - max(y0, o[1]) >= _OVERLAP * min(length, o[2] - o[1])}
    if len(beside) + 1 >= _GRID_RULES:
        return True
    return any(r0 < x - _MIN_RULE and r1 > x + _MIN_RULE and y0 + 1.0 < y < y1 - 1.0 for y, r0, r1 in row_rules)


def _shared_edges(fills):
    """The fills that have another fill of the same height touching them on a side."""
    if len(fills) < 2 or len(fills) > 2000:
        return []
    by_top = collections.defaultdict(list)
    for r in fills:
        by_top[round(r.y0)].append(r)
    out = []
    for rects in by_top.values():
        for r in rects:
            if any(o is not r and abs(o.y1 - r.y1) < _TOUCH and (abs(o.x0 - r.x1) < _TOUCH or abs(o.x1 - r.x0) < _TOUCH)
                   and o.width < 0.9 * (o.x1 - o.x0 + r.width) for o in rects):
                out.append(r)
    return out


def _merged(rules):
    """Rules on one line (within half a point) that touch or overlap, as one."""
    out = []
    for at, a, b in sorted(rules, key=lambda r: (round(r[0] * 2), r[1])):
        if out and abs(out[-1][0] - at) <= 0.5 and a <= out[-1][2] + _TOUCH:
            out[-1] = (out[-1][0], out[-1][1], max(out[-1][2], b))
        else:
            out.append((at, a, b))
    return out


def by_cell(blocks, grid_):
    """The text blocks parted by the cells of `grid_`: a line crossing a column rule is cut
    there, and a block's lines go into one block per cell, each with its cell as "_cell"
    (None outside tables). Blocks off the grid come back as they are."""
    if not grid_:
        return blocks
    out = []
    for block in blocks:
        if block.get("type") != 0 or not block.get("lines"):
            out.append(block)
            continue
        groups = collections.OrderedDict()
        for line in block["lines"]:
            for piece in _cut(line, grid_):
                groups.setdefault(_key(piece, grid_), []).append(piece)
        if len(groups) == 1:
            key, lines = next(iter(groups.items()))
            out.append(dict(block, lines=lines, _cell=key))
            continue
        for key, lines in groups.items():
            box = [min(l["bbox"][0] for l in lines), min(l["bbox"][1] for l in lines),
                   max(l["bbox"][2] for l in lines), max(l["bbox"][3] for l in lines)]
            out.append(dict(block, lines=lines, bbox=tuple(box), _cell=key))
    return out


def _key(line, grid_):
    x0, y0, x1, y1 = line["bbox"]
    left, right, above, below = grid_.cell((x0 + x1) / 2, (y0 + y1) / 2)
    if left is None and right is None:
        return None
    return (round(left, 1) if left is not None else None, round(right, 1) if right is not None else None,
            round(above, 1) if above is not None else None, round(below, 1) if below is not None else None)


def _cut(line, grid_):
    """A line as pieces that cross no column rule."""
    x0, y0, x1, y1 = line["bbox"]
    rules = grid_.crossing(x0 + 0.5, x1 - 0.5, (y0 + y1) / 2)
    if not rules or abs(line.get("dir", (1, 0))[1]) > 1e-3:
        return [line]
    pieces = [[] for _ in range(len(rules) + 1)]
    for span in line.get("spans", ()):
        parts = [[] for _ in pieces]
        for ch in span.get("chars", ()):
            middle = (ch["bbox"][0] + ch["bbox"][2]) / 2
            parts[sum(1 for x in rules if x < middle)].append(ch)
        for k, chars in enumerate(parts):
            if chars:
                pieces[k].append(_span_of(span, chars))
    out = []
    for spans in pieces:
        inked = [s for s in spans if any(c["c"].strip() for c in s["chars"])]
        if inked:
            box = (min(s["bbox"][0] for s in spans), min(s["bbox"][1] for s in spans),
                   max(s["bbox"][2] for s in spans), max(s["bbox"][3] for s in spans))
            piece = dict(line, spans=spans, bbox=box)
            piece.pop("_baseline", None)
            piece.pop("_size", None)
            out.append(piece)
    return out


def _span_of(span, chars):
    if len(chars) == len(span.get("chars", ())):
        return span
    box = (min(c["bbox"][0] for c in chars), min(c["bbox"][1] for c in chars),
           max(c["bbox"][2] for c in chars), max(c["bbox"][3] for c in chars))
    return dict(span, chars=chars, bbox=box, origin=chars[0].get("origin", span.get("origin")))


def cells_joined(paragraphs):
    """The paragraphs of a page, those of one cell ruled on all four sides joined into one (in
    the order of their lines): a cell's text wraps at its rules, however narrow it is, and a
    line that holds only a broken word's last mark ("-" of "-rw-r-----") goes on with it."""
    first, out = {}, []
    nested = _nested_tables(paragraphs)
    for paragraph in paragraphs:
        cell = paragraph.cell
        segments = paragraph.segments
        lone_mark = len(segments) == 1 and segments[0].kind == "number" and len(segments[0].text) == 1
        if cell is None or None in cell or cell in nested or not paragraph.horizontal \
                or not (lone_mark or all(s.kind is None for s in segments)) \
                or _wide(cell, segments[0].size):
            # (a frame as wide as a page's text, such as a border drawn round the page, holds
            # text set as on a page: its paragraphs are as the lines told them)
            out.append(paragraph)
            continue
        host = first.get(cell)
        if host is not None and _sizes_apart(host.segments[-1], segments[0]):
            # (a panel's heading over its text is no line of the text wrapped: the text that
            # follows is joined to the first paragraph of its own size)
            first[cell] = host = None
        if host is None or _beside(host.segments, segments):
            # (fields set side by side in one frame, as a printout's page header sets its date,
            # file name and page number, are no text wrapped in the cell)
            if host is None:
                first[cell] = paragraph
            out.append(paragraph)
            continue
        if lone_mark:
            segments[0].kind = None
        host.segments = _broken_at_marks(sorted(host.segments + segments,
                                                   key=lambda s: (round(s.baseline, 1), s.bbox[0])))
    return out


def _wide(cell, size):
    """Whether a ruled cell (left, right, top, bottom) is as wide as a page's text."""
    return not isinstance(cell[0], str) and cell[1] - cell[0] >= _WIDE_CELL * size


def _sizes_apart(above, below):
    """Whether two lines of a cell are set in sizes no wrapped text of one paragraph mixes."""
    return abs(above.size - below.size) > _SIZE_APART * max(above.size, below.size)


def _beside(host, segments):
    """Whether a segment of `segments` stands on the row of one of `host`, beside it."""
    for segment in segments:
        for other in host:
            size = max(segment.size, other.size)
            if abs(segment.baseline - other.baseline) <= 0.3 * size \
                    and (segment.bbox[0] >= other.bbox[2] or other.bbox[0] >= segment.bbox[2]):
                return True
    return False


def _nested_tables(paragraphs):
    """The cells that hold a table of their own without rules (groff's hdtbl nests one): rows
    of two segments or more side by side, on two rows at least."""
    rows = collections.defaultdict(collections.Counter)
    for paragraph in paragraphs:
        if paragraph.cell is not None:
            rows[paragraph.cell].update(round(s.baseline, 1) for s in paragraph.segments)
    return {cell for cell, counts in rows.items() if sum(1 for n in counts.values() if n > 1) >= 2}


def _broken_at_marks(segments):
    """A cell's lines, a line broken after a slash or a hyphen joined to the next as one: a
    browser or an office program breaks a path or a word there without a space, and never
    hyphenates ("/etc/" "shadow", "-rw-r----" "-")."""
    out = [segments[0]]
    for segment in segments[1:]:
        last = out[-1]
        if last.text.endswith(("/", "-")) and segment.kind is None and last.kind is None:
            out[-1] = type(last)(last.chars + segment.chars, last.baseline)
        else:
            out.append(segment)
    return out


_ALIGNED_ROWS = 3  # rows, at least, that start a line at one place: a column of cells
_ALIGN = 1.0  # points: starts of one column
_APART = 0.25  # ems: the least room between two cells a spreadsheet sets side by side
# What opens or closes an entry of a table of contents, set apart from its title: no cell.
_NUMBER_OR_LEADER = re.compile(r"(?:\d+|[A-Z])(?:\.\d+)*\.?|[\s.\u00b7\u2024\u2026\u22ef]+\d*")


def aligned_starts(blocks, baseline_of, size_of):
    """Where the cells of a table without rules start on a page: places where three rows or
    more start a line of their own a little apart from the line before it on the row (a
    spreadsheet writes each cell as a line of its own, however close they stand, and a reader
    may give each row a block of its own)."""
    rows = collections.defaultdict(list)
    for block in blocks:
        if block.get("type") != 0:
            continue
        for line in block.get("lines", ()):
            if abs(line.get("dir", (1, 0))[1]) <= 1e-3:
                rows[round(baseline_of(line))].append(line)
    starts = []
    for row_lines in rows.values():
        ordered = sorted(row_lines, key=lambda l: l["bbox"][0])
        pairs = [(a, b) for a, b in zip(ordered, ordered[1:]) if b["bbox"][0] - a["bbox"][2] >= _APART * size_of(b)]
        if _spaced_words(pairs, size_of):
            continue
        starts += [float(b["bbox"][0]) for a, b in pairs
                   if not _NUMBER_OR_LEADER.fullmatch(_text(a).strip())
                   and not _NUMBER_OR_LEADER.fullmatch(_text(b).strip())]
    if len(starts) < _ALIGNED_ROWS:
        return []
    starts.sort()
    out, k = [], 0
    while k < len(starts):
        j = k
        while j + 1 < len(starts) and starts[j + 1] - starts[k] <= _ALIGN:
            j += 1
        if j - k + 1 >= _ALIGNED_ROWS:
            out.extend(starts[k:j + 1])
        k = j + 1
    return out


def _spaced_words(pairs, size_of):
    """Whether the gaps of a row are the word spaces of a line of prose that the reader gave a
    line a word (a TeX line set word by word): four or more, nearly all before a word, most of
    them as narrow as word spaces, none wider than a sentence's stretched space."""
    if len(pairs) < _SPACED_WORDS:
        return False
    gaps = sorted(b["bbox"][0] - a["bbox"][2] for a, b in pairs)
    size = max(size_of(b) for _, b in pairs)
    words = sum(1 for _, b in pairs if _WORD.match(_text(b).lstrip()))
    return gaps[len(gaps) // 2] < _WORD_SPACE * size and gaps[-1] < _SENTENCE_SPACE * size \
        and words >= 0.75 * len(pairs)


_SPACED_WORDS = 4  # gaps in a row, at least, to tell word spaces by
_WORD_SPACE = 0.6  # ems: the usual gap of a row of words wider than this is no word space
_SENTENCE_SPACE = 1.2  # ems: a wider gap is no space between two words, however stretched
_WORD = re.compile(r"[^\W\d_]{2}|[^\W\d_]\b")


def _text(line):
    return "".join([ch["c"] for span in line.get("spans", ()) for ch in span.get("chars", ())])
