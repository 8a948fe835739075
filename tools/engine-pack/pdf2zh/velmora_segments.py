"""A block's lines as the eye reads them: rows of lines, parted into segments.

The lines of one baseline (and the scripts set as lines of their own beside them) make a row;
`row_segments` reads a row's glyphs as the eye reads them (rules drawn as underscores, kerning
gaps without spaces, ligatures as letters) and parts it where a wide gap or the start of a table
cell sets its pieces apart. A list bullet, an option ahead of its description and a TOC leader
with its page number become segments of their own.
"""

import bisect
import collections
import re
import typing
import unicodedata

from . import velmora_code, velmora_math, velmora_page_lines, velmora_styles

_LIGATURE = re.compile("[\ufb00-\ufb06]")


class Glyph(typing.NamedTuple):
    """A character of a row as read: its box on the page (None for the space put between two
    lines of the row, a DrawnBox for a rule read as an underscore) and the span it is set in."""

    char: str
    box: tuple | None
    span: dict


class Rule(typing.NamedTuple):
    """A short horizontal stroke on the page, from x0 to x1 at height y."""

    x0: float
    x1: float
    y: float


class Row(typing.NamedTuple):
    """The lines of a block that stand on one baseline, with the scripts set beside them."""

    baseline: float
    lines: list


def short_rules(drawings):
    """Short horizontal strokes (page coordinates), as TeX draws an underscore in a text font."""
    rules = []
    for drawing in drawings:
        for item in drawing.get("items", []):
            if item[0] == "l" and abs(item[1].y - item[2].y) < 0.2 and abs(item[2].x - item[1].x) < 12:
                rules.append(Rule(min(item[1].x, item[2].x), max(item[1].x, item[2].x), item[1].y))
    return rules


# Symbols that open a list item; they stay in place as units of their own, apart from the item's
# text (the chunker would drop a "- " pair, and a model may drop or change the others).
_BULLET = re.compile(r"[\u2022\u25e6\u25aa\u25ab\u2023\u2043\u2219\u00b7\u25cf\u25cb\u25a0\u25a1\u2013*+\-](?=\s+\S)")
_ITEM_NUMBER = re.compile(r"(?:\(?\d{1,3}|\(?[A-Za-z]|\(?[ivxlcIVXLC]{1,6})[.)](?=\s+\S)")
_LEADER = re.compile(r"(?:\s*[.\u00b7\u2024\u2026\u22ef]){4,}\s*(?:\d{1,5}|[ivxlcdmIVXLCDM]{1,7})?\s*$")
_LEADER_DOTS = ".\u00b7\u2024\u2026\u22ef"  # (those of _LEADER)
_LABEL_CHARS = 20  # characters, at most, of a run-in label ("See also:")
_LABEL_WORDS = 3  # words, at most, of a run-in label
_LABEL_GAP = 0.8  # ems between a run-in label and its text, at least
_NOTE = re.compile(r"\(\w+\)\s+[A-Z]")  # "(default) For ...": a note opening a description
_SEGMENT_GAP = 1.6  # ems of empty room between two glyphs of a line that part its cells
_TAG = re.compile(r"[A-Za-z][A-Za-z0-9()/+\-]{1,9}")  # a tag set on its description's line
_TAG_GAP = 1.0  # ems between such a tag and its description, at least (wider than a stretched space)
_TAG_COLUMN_LINES = 2  # other lines, at least, starting where such a description starts
_CELL_GAP = 0.8  # ems between two text lines the page set apart on one row: two cells
_CELL_ALIGN = 1.5  # points: cells of one column start this close
_COLUMN_SPACE = 0.5  # ems: a gap this wide before a page's column of cells may part a cell there
_COLUMN_SPACES = 1.5  # ... where it is this many times the row's usual word space
_CELL_SPACES = 2.5  # a cell's gap is wider than this many of its row's word spaces
_JUSTIFIED_GAP = 1.5  # ems: a wider gap on a line of prose reaching both edges parts cells
_SECTION_NUMBER = re.compile(r"(?:\d+|[A-Z])(?:\.\d+)*\.?")
_STRETCHED_GAP = 4.0  # ems: wider than justification stretches the space between two words


class Segment:
    """A run of glyphs of one line, standing apart from the rest of its row."""

    __slots__ = ("chars", "baseline", "inked", "raw", "text", "bbox", "counts", "spans", "size", "top_size",
                 "kind", "bullet", "bullet_end", "list_item", "after_term", "title_line", "inline",
                 "open_parens", "boxed", "_math_runs")

    def __init__(self, chars, baseline):
        self.chars = chars  # Glyphs
        self.baseline = baseline  # the row's
        self.inked = inked = [c for c in chars if c.box is not None and not c.char.isspace()]
        self.raw = "".join([c.char for c in chars])  # as read, white space at its ends too
        self.text = self.raw.strip()
        self.bbox = None
        if inked:
            x0s, y0s, x1s, y1s = zip(*[c.box for c in inked])
            # An enclosing or combining mark's glyph (TeX's copyright circle) reaches far below
            # the line, over the next one: the line's height comes from its other glyphs. (No
            # such mark comes before U+0300.)
            if max(self.raw) >= "\u0300":  # (a space is no mark: the raw text tells as well)
                tall = [c for c in inked if unicodedata.category(c.char) not in ("Mn", "Me")]
                if tall and len(tall) < len(inked):
                    y0s, y1s = [c.box[1] for c in tall], [c.box[3] for c in tall]
            self.bbox = [min(x0s), min(y0s), max(x1s), max(y1s)]
        # The spans of the inked glyphs in order, each with its count of them.
        faces = [c.span for c in inked]
        ids = list(map(id, faces))
        self.counts = counts = collections.Counter(ids)
        by_id = dict(zip(ids, faces))
        self.spans = list(by_id.values())
        main = by_id[max(counts.items(), key=lambda v: v[1])[0]] if counts else {}
        self.size = float(main.get("size", 10.0)) if main else 10.0
        # Scripts are told by a size below the line's largest.
        self.top_size = max([float(s.get("size", 10.0)) for s in self.spans] or [self.size])
        self.kind = None  # "number", "code" or "formula" where it is one
        self.bullet = False  # the bullet of a list item
        self.bullet_end = None  # where the bullet ahead of this list item ends
        self.list_item = False
        self.after_term = None  # where the term ahead of this description starts
        self.title_line = False  # goes on a centred title over the line above
        self.inline = False  # a line of code a paragraph may wrap onto
        self.open_parens = 0  # of a declaration whose parameter list goes on in the next row
        self.boxed = ()  # indexes of its glyphs on a grey box of inline code (velmora_code)
        self._math_runs = None

    def math_runs(self):
        """velmora_math.held_runs of the segment, worked out once."""
        if self._math_runs is None:
            self._math_runs = velmora_math.held_runs(self.chars, self.baseline, self.top_size, self.spans)
        return list(self._math_runs)

    def split(self, index):
        """Two segments at a character index of `text` (counted in the stripped text)."""
        offset = len(self.raw) - len(self.raw.lstrip())
        cut = offset + index
        return Segment(self.chars[:cut], self.baseline), Segment(self.chars[cut:], self.baseline)

    def first_word_width(self):
        inked = [c for c in self.chars if c.box is not None]
        start = next((i for i, c in enumerate(inked) if not c.char.isspace()), None)
        if start is None:
            return 0.0
        end = start
        if not is_cjk(inked[start].char):
            while end + 1 < len(inked) and not inked[end + 1].char.isspace():
                end += 1
        return inked[end].box[2] - inked[start].box[0]


class BlockFrame(typing.NamedTuple):
    """What every row of a block is read against: the block's box; the page's short `rules`
    (short_rules); where a line starts a table cell (`cells`, see cell_starts) or a word set
    well apart starts a column of the page's (`columns`, velmora_tables.aligned_starts);
    `alone`: the block has one row; `starts` (LineStarts): where the page's lines start, for
    a short tag set on its description's first line (_tag_end)."""

    box: tuple
    rules: tuple | list = ()
    cells: tuple | list = ()
    columns: tuple | list = ()
    alone: bool = False
    starts: object = None


def row_segments(row, frame, opening=False):
    """The segments of one Row of a block (its BlockFrame): its lines left to right, parted
    where the gap is wide, where a line starts a table cell, or a word set well apart starts
    a column of the page's. `opening`: the row opens its block, where a run-in label may
    stand (_label_end)."""
    lines, baseline = row.lines, row.baseline
    chars = _as_read(_row_glyphs(lines), baseline, frame.rules)
    inked = [i for i, c in enumerate(chars) if c.box is not None and not c.char.isspace()]
    gaps, joins = _gaps(chars, inked, frame.cells, frame.columns)
    cuts = _cuts(chars, inked, gaps, None if frame.alone else frame.box) | joins
    term = _term_end(chars, inked, gaps)
    if term is None and opening:
        term = _label_end(chars, inked, gaps)
    if term is None and frame.starts is not None:
        term = _tag_end(lines, chars, inked, frame.starts)
    if term is not None:
        cuts.add(term)
    bounds = sorted(cuts)
    out = []
    for a, b in zip([0] + bounds, bounds + [len(chars)]):
        segment = Segment(chars[a:b], baseline)
        if segment.text and segment.bbox is not None:
            out.extend(_split_marks(segment))
    if term is not None and len(out) > 1:
        out[1].after_term = chars[inked[0]].box[0]  # a description, whose lines may go on under its term
    return out


def _row_glyphs(lines):
    """The glyphs of a row's lines left to right, with a space between two lines. A line that
    starts inside the row read so far (a formula's sub- and superscripts, which a reader gives
    lines of their own) goes in where its glyphs stand."""
    chars = []
    for line in sorted(lines, key=lambda l: l["bbox"][0]):
        own = _line_glyphs(line)
        end = max((c.box[2] for c in chars if c.box is not None and not c.char.isspace()), default=None)
        if end is not None and own and end > line["bbox"][0] + 0.5 and not _over_row(chars, own):
            chars = _merged(chars, own)
            continue
        if chars and not chars[-1].char.isspace():
            chars.append(Glyph(" ", None, chars[-1].span))
        chars.extend(own)
    return chars


def _line_glyphs(line):
    """A line's glyphs, a math font's boxes cut to their glyphs, ligatures as their letters."""
    own = []
    # (tuple.__new__ makes the Glyphs without the Python call of their class: a page reads
    # thousands of glyphs)
    for span in line.get("spans", []):
        glyphs = span.get("chars", [])
        if velmora_math.cuts_glyphs(span):
            own += [tuple.__new__(Glyph, (ch["c"], velmora_math.glyph_box(tuple(ch["bbox"]), span), span))
                    for ch in glyphs]
        else:
            own += [tuple.__new__(Glyph, (ch["c"], tuple(ch["bbox"]), span)) for ch in glyphs]
    if not _LIGATURE.search("".join([c.char for c in own])):
        return own
    return [letter for c in own for letter in (_unligated(c) if "\ufb00" <= c.char <= "\ufb06" else (c,))]


def _gaps(chars, inked, cells, columns=()):
    """The gaps between the glyphs of a row that do not touch, in ems (by the index of the glyph
    after each), and those of them where the next line of the row starts a table cell, or a
    word set well apart starts one of the page's `columns`."""
    gaps, joins = {}, set()
    spaced = []  # gaps before a column of the page's cells inside a line
    apart = [(a, b, gap) for a, b in zip(inked, inked[1:]) if (gap := chars[b].box[0] - chars[a].box[2]) > 0.1]
    for a, b, gap in apart:
        gap /= max(float(chars[a].span.get("size", 10.0)), float(chars[b].span.get("size", 10.0)), 1.0)
        if gap > 0.1:
            gaps[b] = gap
            if cells and any(c.box is None for c in chars[a + 1:b]) and _cell_start(chars[b].box[0], cells):
                joins.add(b)
            elif gap >= _COLUMN_SPACE and columns and _cell_start(chars[b].box[0], columns):
                spaced.append(b)
    # A reader joins two cells into one line where the first one's letters are wide enough to
    # bring them within a space or two ("AM Armenia"): a gap before a column of the page,
    # wider than the row's other word spaces (a justified line stretches all of them alike).
    for b in spaced:
        rest = sorted(gap for i, gap in gaps.items() if i != b and i not in joins and gap <= _SEGMENT_GAP)
        if not rest or gaps[b] >= _COLUMN_SPACES * rest[len(rest) // 2]:
            joins.add(b)
    return gaps, joins


def _cuts(chars, inked, gaps, block_box):
    """The glyphs of a row after a gap wide enough to part cells. A justified line stretches all
    its word gaps alike: only a gap far wider than the line's usual one parts cells there. A line
    of a few long words that fills the block's width with nothing but gaps a justification could
    stretch to is such a line too; but the width of a block of one row (`block_box` None) tells
    nothing: a row of header cells spaced alike fills it as well."""
    cuts = {i for i, gap in gaps.items() if gap > _SEGMENT_GAP}
    if len(gaps) >= 4:
        usual = sorted(gaps.values())[len(gaps) // 4]
        return {i for i in cuts if gaps[i] > 2.5 * usual}
    if cuts and len(cuts) == len(gaps) and max(gaps.values()) < _STRETCHED_GAP and block_box is not None:
        first, last = chars[inked[0]], chars[inked[-1]]
        size = float(first.span.get("size", 10.0))
        if first.box[0] <= block_box[0] + size and last.box[2] >= block_box[2] - 0.5 * size:
            return set()
    return cuts


def _term_end(chars, inked, gaps):
    """The index of the first glyph of a description after a term set in a code face at the
    start of a row (an option's name in a list of options: "centertags (default) For an
    equation..."): one word of code, then, apart from it by a wide gap or a space, text in a
    text face opening with a capital, a bracket or a quote; or None."""
    for k, i in enumerate(inked):
        c = chars[i]
        if not velmora_styles.is_mono(c.span):
            if k < 2 or not c.char.isalpha() and c.char not in "(\u2018\u201c":
                return None
            if c.char == "(" and not _NOTE.match("".join([g.char for g in chars[i:i + 16]])):
                return None
            if c.char.isalpha() and not (c.char.isupper() and i + 1 < len(chars) and chars[i + 1].char.islower()):
                return None
            between = chars[inked[k - 1] + 1:i]
            if gaps.get(i, 0.0) >= _CELL_GAP or any(g.char.isspace() for g in between):
                return i
            return None
        if k > 0 and inked[k - 1] + 1 != i:
            return None  # two words of code: a line of code or a command
    return None


class LineStarts:
    """Where the text lines of a page start, to tell a column that lines keep to."""

    def __init__(self, blocks):
        self.xs = sorted(float(l["bbox"][0]) for b in blocks if b.get("type") == 0 for l in b.get("lines", ())
                         if abs(l.get("dir", (1, 0))[1]) <= 1e-3)

    def count(self, x):
        """How many lines start within _CELL_ALIGN of `x`."""
        return bisect.bisect_right(self.xs, x + _CELL_ALIGN) - bisect.bisect_left(self.xs, x - _CELL_ALIGN)


def _tag_end(lines, chars, inked, starts):
    """The index of the first glyph of a description set on the line of its tag, as a manual
    page sets a tag too short to stand over its description ("TFTP   curl can do..."): a row
    of two lines, a lone word of letters, then, an em or more apart, a line starting where
    other lines of the page start (the column the descriptions keep to), opening with a word of
    a few; or None."""
    if len(lines) != 2 or not inked:
        return None
    ordered = sorted(lines, key=lambda l: l["bbox"][0])
    tag, text = ordered[0], ordered[1]
    word, words = ("".join(c["c"] for s in l.get("spans", ()) for c in s.get("chars", ())).strip() for l in (tag, text))
    size = line_size(text)
    if not _TAG.fullmatch(word) or not words[:1].isalpha() or " " not in words \
            or text["bbox"][0] - tag["bbox"][2] < _TAG_GAP * size or starts.count(text["bbox"][0]) < 1 + _TAG_COLUMN_LINES:
        return None  # (a title and its page number in a table of contents are no tag and text)
    for i in inked:
        if chars[i].box[0] >= text["bbox"][0] - 0.5:
            return i if i != inked[0] else None
    return None


def _label_end(chars, inked, gaps):
    """The index of the first glyph of a paragraph's text after a run-in label opening it: a
    word or two set bold, ending in a colon, then text in a regular face set an em or so apart
    ("Note:  When no prefix character is given..."; a word space after a bold name and a colon
    opens a definition, as a TeX manual sets its options); or None."""
    for k, i in enumerate(inked):
        bold, _, mono, _ = velmora_styles.span_style(chars[i].span)
        if mono or k > _LABEL_CHARS:
            return None
        if bold:
            continue
        if k == 0 or chars[inked[k - 1]].char != ":" or gaps.get(i, 0.0) < _LABEL_GAP:
            return None
        words = sum(1 for c in chars[inked[0]:inked[k - 1]] if c.char.isspace())
        return i if words < _LABEL_WORDS else None
    return None


def _over_row(chars, own):
    """Whether the letters of a line `own` stand on letters of the row read so far (`chars`),
    most of its own or of the row's along it: another text printed over the row, whose letters
    go in after the row's, not between them as a script's or an accent's do."""
    letters = [c for c in own if c.box is not None and c.char.isalnum()]
    if len(letters) < 3:
        return False
    x0, x1 = letters[0].box[0], letters[-1].box[2]
    boxes = [c.box for c in chars if c.box is not None and c.char.isalnum() and x0 <= (c.box[0] + c.box[2]) / 2 <= x1]
    over = 0
    for c in letters:
        mx, my = (c.box[0] + c.box[2]) / 2, (c.box[1] + c.box[3]) / 2
        over += any(b[0] < mx < b[2] and b[1] < my < b[3] for b in boxes)
    return over >= 3 and over > 0.5 * min(len(letters), len(boxes))


def _merged(chars, own):
    """`own` put into `chars` by position, the spaces put between two lines (box None) kept
    before the glyph they stood before."""
    groups, pending = [], []
    for c in chars:
        pending.append(c)
        if c.box is not None:
            groups.append(pending)
            pending = []
    groups += [[c] for c in own]
    groups.sort(key=lambda group: group[-1].box[0] if group[-1].box is not None else -1.0)
    return [c for group in groups for c in group] + pending


def scripts_of(small, lines):
    """Whether the lines `small` are scripts of `lines` (a raised or lowered mark set as a line of
    its own): smaller type, reaching into their height, beside or inside their width."""
    size = max(line_size(l) for l in lines)
    if max(line_size(l) for l in small) >= velmora_math.SCRIPT_SIZE * size:
        return False
    y0, y1 = min(l["bbox"][1] for l in lines), max(l["bbox"][3] for l in lines)
    x0, x1 = min(l["bbox"][0] for l in lines), max(l["bbox"][2] for l in lines)
    return all(l["bbox"][3] > y0 + 0.2 * size and l["bbox"][1] < y1 - 0.2 * size
               and x0 - 0.5 * size < l["bbox"][0] < x1 + 0.5 * size for l in small)


def cell_starts(rows, block_box):
    """Where the cells of a table start in a block: the left edges of text lines set well apart
    from the line before them on their row, where two rows or more of the block start a line at
    one place, or where a row holds four such lines or more (a header of centred cells). A
    section number before its title is no cell, nor the wide word space of a justified line of
    prose that a reader took for the end of a line."""
    starts = []
    edges = collections.Counter(round(min(l["bbox"][0] for l in row.lines)) for row in rows if row.lines)
    for row in rows:
        ordered = sorted(row.lines, key=lambda l: l["bbox"][0])
        # (most rows are one line, or lines close together: no cell, whatever the prose test says)
        if not any(b["bbox"][0] - a["bbox"][2] > _CELL_GAP * line_size(b) for a, b in zip(ordered, ordered[1:])):
            continue
        if _justified_prose(row.lines, block_box, edges):
            continue
        own = []
        spaces = sorted(_word_gaps(ordered))
        usual = spaces[len(spaces) // 2] if spaces else 0.0
        for before, line in zip(ordered, ordered[1:]):
            size = line_size(line)
            gap = line["bbox"][0] - before["bbox"][2]
            # (far wider than the row's word spaces, and not inside a block of code, whose
            # columns of figures are aligned by spaces)
            if gap > max(_CELL_GAP * size, _CELL_SPACES * usual) and not (_mono_line(before) and _mono_line(line)):
                own.append(float(line["bbox"][0]))
        numbered = len(ordered) == 2 and _SECTION_NUMBER.fullmatch(_line_text(ordered[0]).strip())
        if own and not numbered:
            starts.append(own)
    out = []
    for k, own in enumerate(starts):
        if len(own) >= 3:
            out.extend(own)
            continue
        for x in own:
            if sum(1 for j, other in enumerate(starts) if j != k and any(abs(x - o) <= _CELL_ALIGN for o in other)):
                out.append(x)
    return sorted(out)


def _word_gaps(lines):
    """The gaps between the words inside each of the lines."""
    out = []
    for line in lines:
        chars = [c for span in line.get("spans", []) for c in span.get("chars", [])]
        for a, b in zip(chars, chars[1:]):
            if b["c"].isspace() or a["c"].isspace():
                continue
            gap = b["bbox"][0] - a["bbox"][2]
            if gap > 0.15 * line_size(line):
                out.append(gap)
        for k, c in enumerate(chars[1:-1], 1):
            if c["c"].isspace():
                out.append(chars[k + 1]["bbox"][0] - chars[k - 1]["bbox"][2])
    return out


def _mono_line(line):
    return all(velmora_styles.is_mono(span) for span in line.get("spans", [])
               if any(c["c"].strip() for c in span.get("chars", [])))


def _justified_prose(row_lines, block_box, edges=None):
    ordered = sorted(row_lines, key=lambda l: l["bbox"][0])
    size = max(line_size(l) for l in ordered)
    # (from the block's left edge, the indent of a hanging line or the left edge of the block's
    # other rows (a description under its term), to its right edge)
    start = ordered[0]["bbox"][0]
    indented = start > block_box[0] + 3 * size and not (edges and edges[round(start)] >= 2)
    if indented or ordered[-1]["bbox"][2] < block_box[2] - size:
        return False
    gaps = [b["bbox"][0] - a["bbox"][2] for a, b in zip(ordered, ordered[1:])]
    words = re.findall(r"[^\W\d_]{3,}", " ".join(_line_text(l) for l in ordered))
    return all(g < _JUSTIFIED_GAP * size for g in gaps) and len(words) >= 3


def _cell_start(x, cells):
    return any(abs(x - c) <= _CELL_ALIGN for c in cells)


def _line_text(line):
    return "".join([ch["c"] for span in line.get("spans", []) for ch in span.get("chars", [])])


def _unligated(glyph):
    """A ligature glyph as its letters, each taking its share of the glyph's width."""
    letters = unicodedata.normalize("NFKC", glyph.char)
    x0, y0, x1, y1 = glyph.box
    step = (x1 - x0) / len(letters)
    return [Glyph(c, (x0 + i * step, y0, x0 + (i + 1) * step, y1), glyph.span) for i, c in enumerate(letters)]


_KERNING_GAP = 0.35  # of the font's space: a narrower gap between two glyphs is no word space
_DEFAULT_SPACE = 0.25  # ems, where the page gives no space glyph to measure


def _as_read(chars, baseline, rules):
    """A row's characters with the gaps the eye reads: a short rule lying in the gap between two
    glyphs (TeX's underscore) is "_", and a space glyph in a gap narrower than a word space
    (Ghostscript keeps the space of "PA TTERN" where kerning closed the gap) is dropped."""
    near = [r for r in rules if abs(r.y - baseline) <= 8.0]
    inked = [i for i, c in enumerate(chars) if c.box is not None and not c.char.isspace()]
    # (Without a rule near, only a gap with something between its glyphs can change.)
    pairs = [(a, b) for a, b in zip(inked, inked[1:]) if near or b > a + 1]
    out, at = [], 0
    for a, b in pairs:
        out += chars[at:a + 1]
        out += _gap(chars[a], chars[b], chars[a + 1:b], near, max(float(chars[b].span.get("size", 10.0)), 1.0),
                    baseline)
        at = b
    out += chars[at:]
    return out


class DrawnBox(tuple):
    """The box of a character read from a drawing (an underscore TeX draws as a rule): no glyph
    of the page's text, so it cannot be set again as one."""


def _gap(a, b, between, rules, size, baseline):
    """What stands between the glyphs `a` and `b` of a row as the eye reads it: the characters
    `between` them, none, or a rule lying there as "_"."""
    start, end = a.box[2], b.box[0]
    if any(c.box is None for c in between):
        # The join of two lines of the row: no space where the second goes on at once.
        return [] if end - start < _KERNING_GAP * _DEFAULT_SPACE * size else between
    for x0, x1, y in rules:
        if (start - 0.5 <= x0 and x1 <= end + 0.5 and x1 - x0 > 0.2 * size
                and -0.4 * size <= y - baseline <= 0.4 * size and x1 - x0 >= 0.5 * (end - start)):
            return [Glyph("_", DrawnBox((x0, a.box[1], x1, a.box[3])), a.span)]
    spaces = [c for c in between if c.char.isspace()]
    if spaces:
        width = spaces[0].box[2] - spaces[0].box[0]
        space = width if width > 0.05 * size else _DEFAULT_SPACE * size
        if end - start < _KERNING_GAP * space:
            return []
    return between


def _bold_head(segment, end):
    """Whether the first `end` characters of the segment's text are bold, the letters after
    them are not, and these stand apart from them (_set_apart)."""
    offset = len(segment.raw) - len(segment.raw.lstrip())
    head = [c for c in segment.chars[offset:offset + end] if c.char.isalnum()]
    rest = [c for c in segment.chars[offset + end:] if c.char.isalpha()]
    bold = lambda c: velmora_styles.span_style(c.span)[0]
    return bool(head) and bool(rest) and all(map(bold, head)) and not any(map(bold, rest)) \
        and _set_apart(segment, end)


def _set_apart(segment, end):
    """Whether the text after the first `end` characters stands apart from them by more than a
    word space: a description set at its indent, not a sentence that opens with an option."""
    offset = len(segment.raw) - len(segment.raw.lstrip())
    inked = lambda chars: [c for c in chars if c.box is not None and not c.char.isspace()]
    head, rest = inked(segment.chars[offset:offset + end]), inked(segment.chars[offset + end:])
    return bool(head) and bool(rest) and \
        rest[0].box[0] - head[-1].box[2] > _INDENT_GAP * float(rest[0].span.get("size", 10.0))


_INDENT_GAP = 0.6  # ems: wider than a word space, however justified


def _tabbed_number(segment):
    """The match of an item's number ("1.", "(a)", "iv)") opening the segment, where the item's
    text starts further from it than a word space (at a tab stop, as groff and office programs
    set a numbered item); or None."""
    number = _ITEM_NUMBER.match(segment.text)
    if number is None:
        return None
    offset = len(segment.raw) - len(segment.raw.lstrip())
    mark = [c for c in segment.chars[offset:offset + number.end()] if c.box is not None and not c.char.isspace()]
    after = next((c for c in segment.chars[offset + number.end():] if c.box is not None and not c.char.isspace()), None)
    if not mark or after is None:
        return None
    size = max(float(mark[-1].span.get("size", 10.0)), 1.0)
    return number if after.box[0] - mark[-1].box[2] >= _INDENT_GAP * size else None


def _split_marks(segment):
    """A list bullet ahead of the item, an option ahead of its description and a TOC leader with
    its page number after the title become segments of their own, left as they are."""
    out = []
    if len(segment.text) == 1 and _BULLET.match(segment.text + " x"):
        segment.kind = "number"
        return [segment]
    bullet = _BULLET.match(segment.text) or _tabbed_number(segment)
    if bullet and len(segment.text) > 2:
        mark, segment = segment.split(bullet.end())
        mark.kind = "number"
        mark.bullet = True
        if mark.bbox is not None:
            out.append(mark)
            segment.bullet_end = mark.bbox[2]
        segment.list_item = True
    option = velmora_code.OPTION.match(segment.text)
    if option:
        option = velmora_code.OptionHead(segment, option.end())
    if option and option.end() < len(segment.text) and segment.text[option.end()].isspace():
        # An option with its description on the same line ("--help  Show this help."); a
        # capitalised word after the option, or a bold option before words that are not (as
        # manual pages set them), tells it from a line that merely starts with a dash.
        described = segment.text[option.end():].split()
        if len(described) >= 2 and (described[0][:1].isupper() and described[0][1:2].islower()
                                    or _bold_head(segment, option.end())):
            flag, segment = segment.split(option.end())
            flag.kind = "code"
            out.append(flag)
    letter = None if option else velmora_code.letter_option(segment)
    if letter is not None and letter < len(segment.text) and segment.text[letter:].lstrip()[:1].isupper() \
            and _set_apart(segment, letter):
        flag, segment = segment.split(letter)  # ("t ttylist  Select by tty.")
        flag.kind = "code"
        out.append(flag)
    # (a leader is four dots or more: a line with fewer has none to look for)
    leader = _LEADER.search(segment.text) if sum(map(segment.text.count, _LEADER_DOTS)) >= 4 else None
    if leader and leader.start() > 0 and any(ch.isalpha() for ch in segment.text[: leader.start()]):
        title, rest = segment.split(leader.start())
        rest.kind = "number"
        out.extend(s for s in (title, rest) if s.bbox is not None)
    elif segment.bbox is not None:
        out.append(segment)
    return out


def line_baseline(line):
    found = line.get("_baseline")
    if found is None:  # (asked again and again of a block's lines)
        found = line["_baseline"] = _own_baseline(line)
    return found


def _own_baseline(line):
    spans = [s for s in line.get("spans", []) if s.get("chars")]
    # The line's full-size text stands on it: a formula's scripts, more glyphs though they may
    # be, stand off it.
    main = max(spans, key=lambda s: (round(float(s.get("size", 0.0)), 1), len(s["chars"]))) if spans else None
    if not main:
        return float(line["bbox"][3])
    # A span may open with a space left at the baseline of a raised mark before it.
    inked = next((c for c in main["chars"] if not c["c"].isspace()), None)
    return float(inked["origin"][1] if inked is not None and "origin" in inked else main["origin"][1])


def body_size(blocks):
    """The size of a page's body text: the median size of its horizontal lines (rawdict), each
    counted by its glyphs; None for a page without text."""
    weighted = collections.Counter()
    for block in blocks:
        for line in block.get("lines", ()) if block.get("type") == 0 else ():
            glyphs = sum(1 for s in line.get("spans", ()) for c in s.get("chars", ()) if not c["c"].isspace())
            if glyphs and abs(line.get("dir", (1, 0))[1]) <= 1e-3:
                weighted[line_size(line)] += glyphs
    return velmora_page_lines.median(weighted.items()) if weighted else None


def line_size(line):
    found = line.get("_size")
    if found is None:
        sizes = [float(s.get("size", 10.0)) for s in line.get("spans", []) if s.get("chars")]
        found = line["_size"] = max(sizes) if sizes else 10.0
    return found


def is_cjk(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")
