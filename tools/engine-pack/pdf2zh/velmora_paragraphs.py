"""A block's segments as paragraphs: the lines of one paragraph make one unit, while list items,
code and command lines, table cells, TOC lines, references, centred title lines, headers and
page numbers stand on their own.
"""

import dataclasses
import re

from . import velmora_code, velmora_labels, velmora_math, velmora_segments, velmora_styles

_STANDS_ALONE = ("number", "formula")


@dataclasses.dataclass(slots=True)
class Paragraph:
    """The lines (segments) of one unit, with what the block it was read in says of it."""

    segments: list
    open: bool = False  # its last line may go on in the next block
    starts_alone: bool = False  # its first line stands alone in its row
    horizontal: bool = True
    edge: float = 0.0  # the right edge of its block's text
    pitch: float = 0.0  # its block's closest line spacing (0 for a block of one line)
    cell: tuple | None = None  # the ruled table cell it stands in (velmora_tables.by_cell)


@dataclasses.dataclass(slots=True)
class Block:
    """A text block of the page as paragraphs, in the order of their first lines."""

    paragraphs: list
    edge: float
    pitch: float
    bbox: list
    cell: tuple | None


def page_paragraphs(blocks):
    """The paragraphs of a page's blocks (in reading order), a paragraph going on across blocks
    where PyMuPDF opens a new block for a line that starts further left or right (a first-line
    indent, the lines hanging under a bullet)."""
    paragraphs, tail = [], None
    for block in blocks:
        own = block.paragraphs
        if velmora_labels.is_label(block.cell):
            paragraphs.extend(own)  # (beside the paragraph, which goes on past it)
            continue
        joined = 0
        # (An entry of a list of references may go on over more than one paragraph of the next
        # block: its hanging lines, however short, are parted there.)
        while tail is not None and own and (joined == 0 or REFERENCE.match(tail.segments[0].text)) \
                and tail.cell == block.cell and _continues(tail, own[0], block):
            tail.segments.extend(own[0].segments)
            tail.open = own[0].open
            tail.edge = max(tail.edge, block.edge)
            tail.pitch = min([p for p in (tail.pitch, block.pitch) if p > 0] or [0.0])
            own = own[1:]
            joined += 1
        if not joined:
            tail = None
        paragraphs.extend(own)
        if own:
            tail = own[-1]
    return paragraphs


def _continues(tail, head, block):
    if not (head.starts_alone and tail.horizontal and head.horizontal):
        return False
    if not _may_go_on(tail, head.segments[0]):
        return False
    pitches = [p for p in (tail.pitch, block.pitch) if p > 0]
    size = max(tail.segments[-1].size, head.segments[0].size)
    limit = min(pitches) if pitches else 1.4 * size  # two lone lines: no spacing of their own to go by
    return _joins(tail.segments, head.segments[0], max(tail.edge, block.edge), limit)


_ENUMERATOR = re.compile(r"(?:\(?\d{1,3}|\(?[A-Za-z]|\(?[ivxIVX]{1,4})[.)]\s+\S")
REFERENCE = re.compile(r"\[\d{1,4}\]\s")  # the marker of an entry in a list of references
_NUMBERED_TITLE = re.compile(r"(?:\d{1,3}|[A-Z])(?:\.\d{1,3})+\.?\s+\S|(?:\d{1,3}|[A-Z])\.\s+[A-Z]")
_SENTENCE_END = tuple(".:;!?)\u3002\uff1a\uff1b\uff01\uff1f")
_SIZE_STEP = 0.08  # of the larger size: lines further apart in size are no lines of one paragraph
_CODE_SIZE_STEP = 0.15  # the same, where one of them is mostly code
_MIN_LINE_PITCH = 0.5  # ems from baseline to baseline, at least, within a paragraph
_MAX_LINE_PITCH = 2.5  # ems from baseline to baseline, at most, within a paragraph
_NARROWEST_TEXT = 8.0  # ems: the narrowest column whose lines wrap into paragraphs


def _may_go_on(paragraph, line):
    """Whether a text paragraph ends open to `line`: a line alone in its row goes on under
    the margin or indent rules of _joins, the last cell of a table row only straight below."""
    if not paragraph.open or paragraph.segments[0].kind is not None or line.kind in _STANDS_ALONE:
        return False
    last = paragraph.segments[-1]
    size = max(last.size, line.size)
    term = last.after_term
    return paragraph.starts_alone or abs(line.bbox[0] - last.bbox[0]) <= 0.6 * size \
        or term is not None and term - 0.6 * size <= line.bbox[0] <= last.bbox[0] + 0.6 * size


def _joins(paragraph, line, right_edge, pitch_limit):
    """Whether `line` goes on the paragraph whose last line is paragraph[-1]."""
    last, first = paragraph[-1], paragraph[0]
    size = max(last.size, line.size)
    # (A title page sets names and addresses a point apart: 10 and 9 pt are two paragraphs; but
    # a line mostly of code may be set smaller than the prose it goes on.)
    step = _CODE_SIZE_STEP if _mostly_mono(last) or _mostly_mono(line) else _SIZE_STEP
    if abs(last.size - line.size) > step * size or line.list_item:
        return False
    if _ENUMERATOR.match(line.text) and (last.text.endswith(_SENTENCE_END) or _bold(last) and not _bold(line)):
        return False  # a numbered item under a sentence, or under a bold heading
    if _bold(line) and last.text.endswith(_SENTENCE_END) and not _ends_bold(last):
        return False  # a bold term or heading under a sentence (a definition list's next term)
    if _one_word(line) and all(_one_word(s) for s in paragraph) and not last.text.endswith("-") \
            and first.bullet_end is None:
        return False  # a column of names or cells, one to a line, wraps no text (a list item may)
    if REFERENCE.match(line.text) and REFERENCE.match(first.text):
        return False  # the next entry of a list of references
    if _NUMBERED_TITLE.match(line.text) and _NUMBERED_TITLE.match(first.text):
        return False  # the next entry of a table of contents ("4.2. Managing ...", "4.3. Good ...")
    pitch = line.baseline - last.baseline
    # Less than half a line down is no next line: a raised mark (a footnote's) above its text.
    if pitch < _MIN_LINE_PITCH * size or pitch > min(pitch_limit, _MAX_LINE_PITCH * size):
        return False
    if _centred_apart(last, line, size) and _title_goes_on(last.text, line.text):
        line.title_line = True  # a centred title broken over lines is one unit
        return True
    tolerance = 0.6 * size
    if len(paragraph) == 1:
        # The first line may be indented against the ones that follow, or hang out before them
        # (a tag, a term); the lines after the second keep to the second's margin.
        term = first.after_term if first.after_term is not None else first.bbox[0]
        lowest = min(first.bbox[0] - 4 * size, term - 0.6 * size)
        if line.bbox[0] > first.bbox[0] + 6 * size or line.bbox[0] < lowest:
            return False  # (a description's lines may go on under its term)
        if _centred_apart(last, line, size):
            return False
    elif abs(line.bbox[0] - last.bbox[0]) > tolerance:
        return False
    # An entry of a list of references goes on in the lines hanging under its marker, however
    # short they are (a bibliography sets long names ragged).
    hanging = REFERENCE.match(first.text) and not REFERENCE.match(line.text) \
        and first.bbox[0] + 0.3 * size < line.bbox[0] < first.bbox[0] + 4 * size
    if line.kind == "code" and (last.text.endswith(":") or not line.inline):
        return False
    # A column a few words wide holds table cells or names, not wrapped text; but a line that
    # starts under the bullet of the item above goes on with the item.
    under_bullet = first.bullet_end is not None and line.bbox[0] < first.bullet_end
    if right_edge - min(first.bbox[0], line.bbox[0]) < _NARROWEST_TEXT * size and not under_bullet:
        return False
    # A line broken where the next word would still have fitted ended its paragraph.
    room = right_edge - last.bbox[2]
    return bool(hanging) or room < line.first_word_width() + 0.5 * size \
        or _printout_prose_goes_on(first, last, line, right_edge)


_RAGGED = 0.6  # of a printout's text width: a prose line this long is broken ragged, not ended


def _printout_prose(segment):
    """Whether a line is prose of a plain-text printout (velmora_code.mark_mono_prose)."""
    return bool(segment.spans) and all(span.get("_prose_face") for span in segment.spans)


def _printout_prose_goes_on(first, last, line, right_edge):
    """Whether a prose line of a printout goes on in the next one, at the same margin and
    with no blank line between (which _joins asked): a printout breaks its lines ragged, as
    the text was typed, so only a line short of most of the width (a title, the last line of a
    paragraph) ended its paragraph."""
    if not (_printout_prose(last) and _printout_prose(line)):
        return False
    return last.bbox[2] - first.bbox[0] >= _RAGGED * (right_edge - first.bbox[0])


def _mostly_mono(segment):
    mono = sum(segment.counts[id(span)] for span in segment.spans if velmora_styles.is_mono(span))
    return 2 * mono > len(segment.inked)


def _centred_apart(above, below, size):
    """Whether two lines are set centred one over the other (a title page's names and
    addresses): both ends half an em apart or more, their middles together."""
    (a0, _, a1, _), (b0, _, b1, _) = above.bbox, below.bbox
    return abs(a0 - b0) > 0.5 * size and abs(a1 - b1) > 0.5 * size and abs((a0 + a1) - (b0 + b1)) / 2 < 0.2 * size


def _title_goes_on(upper, lower):
    """Whether a centred line goes on in the centred line under it: its sentence does not end
    there (the lower line opens in lower case, or the upper ends in a little word)."""
    if not upper or not lower or upper.endswith(_SENTENCE_END) or "@" in lower or "://" in lower:
        return False
    return lower[0].islower() or upper.split()[-1].lower() in velmora_code.FUNCTION_WORDS


def _one_word(segment):
    """Whether a line holds one word of a spaced script (CJK text wraps without spaces)."""
    return bool(segment.text) and not any(c.isspace() or "\u3000" <= c <= "\u9fff" or "\uac00" <= c <= "\ud7af"
                                          for c in segment.text)


def _ends_bold(segment):
    """Whether the last letter of a segment is set in a bold face (a bold phrase that wraps)."""
    letters = [c for c in segment.chars if c.box is not None and c.char.isalpha()]
    return bool(letters) and velmora_styles.span_style(letters[-1].span).bold


def _bold(segment):
    """Whether every letter of a segment is set in a bold face."""
    letters = [c for c in segment.chars if c.box is not None and c.char.isalpha()]
    return bool(letters) and all(velmora_styles.span_style(c.span).bold for c in letters)


def block_paragraphs(block, rules=(), aligned=(), starts=None, body=None):
    """A text block's paragraphs (a Block), or None for a block without text. `rules`: the page's
    short rules (velmora_segments.short_rules); `aligned`: where the page's columns of cells
    start (velmora_tables.aligned_starts); `starts`: where the page's lines start
    (velmora_segments.LineStarts); `body`: the page's body size (velmora_segments.body_size)."""
    lines = [l for l in block.get("lines", [])
             if any(c["c"].strip() for s in l.get("spans", []) for c in s.get("chars", []))]
    if not lines:
        return None
    bbox, cell = [float(v) for v in block["bbox"]], block.get("_cell")
    if any(abs(l.get("dir", (1, 0))[1]) > 1e-3 for l in lines):
        # Vertical runs stay as they are, as one unit.
        chars = [velmora_segments.Glyph(ch["c"], tuple(ch["bbox"]), s)
                 for l in lines for s in l["spans"] for ch in s["chars"]]
        segment = velmora_segments.Segment(chars, 0.0)
        segment.kind = "code"
        if segment.bbox is None:
            return None
        return Block([Paragraph([segment], horizontal=False, edge=segment.bbox[2], cell=cell)],
                     segment.bbox[2], 0.0, bbox, cell)
    rows = _rows(lines)
    cells = sorted(velmora_segments.cell_starts(rows, block["bbox"]) + list(aligned))
    frame = velmora_segments.BlockFrame(block["bbox"], rules, cells, aligned, len(rows) == 1, starts)
    segments_by_row = [velmora_segments.row_segments(row, frame, r == 0) for r, row in enumerate(rows)]
    _mark_kinds(segments_by_row, rules, body)
    velmora_code.comments_of_code(segments_by_row)
    edge = max((s.bbox[2] for row in segments_by_row for s in row if s.kind not in _STANDS_ALONE),
               default=block["bbox"][2])
    # Lines of a paragraph stand at the block's closest line spacing; more room parts paragraphs.
    pitches = [b.baseline - a.baseline for a, b in zip(rows, rows[1:])
               if b.baseline - a.baseline > 0.5 * velmora_segments.line_size(b.lines[0])]
    pitch = 1.15 * min(pitches) + 0.5 if pitches else 0.0
    paragraphs = _paragraphs(segments_by_row, edge, pitch)
    for paragraph in paragraphs:
        paragraph.edge, paragraph.pitch, paragraph.cell = edge, pitch, cell
    return Block(paragraphs, edge, pitch, bbox, cell)


def _rows(lines):
    """A block's lines as rows, top to bottom: the lines of one baseline, and the scripts a
    reader set as lines of their own over or under them."""
    rows = []
    for line in sorted(lines, key=lambda l: velmora_segments.line_baseline(l)):
        base, size = velmora_segments.line_baseline(line), velmora_segments.line_size(line)
        if rows and abs(base - rows[-1].baseline) <= 0.3 * size:
            rows[-1].lines.append(line)
        elif rows and velmora_segments.scripts_of(rows[-1].lines, [line]):
            rows[-1] = velmora_segments.Row(base, rows[-1].lines + [line])  # a row of superscripts over this line
        elif rows and velmora_segments.scripts_of([line], rows[-1].lines):
            rows[-1].lines.append(line)  # subscripts under the row
        else:
            rows.append(velmora_segments.Row(base, [line]))
    return rows


def _mark_kinds(segments_by_row, rules, body=None):
    """Marks the displayed formulas and the lines of code of a block's rows."""
    open_parens = 0  # a declaration whose parameter list goes on in the next row
    for row in segments_by_row:
        carried, open_parens = open_parens, 0
        if carried > 0 and len(row) > 1 and row[0].bullet:
            # "* name, int len)" going on with a parameter list is a pointer, not a bullet.
            row[:2] = [velmora_segments.Segment(row[0].chars + row[1].chars, row[0].baseline)]
        for i, segment in enumerate(row):
            if segment.kind is None and velmora_math.is_formula(segment.chars, segment.baseline, segment.top_size,
                                                                segment.math_runs(), segment.inked):
                segment.kind = "formula"
            elif segment.kind is None and velmora_code.code_line(segment, carried if i == 0 else 0, body):
                segment.kind = "code"
                open_parens = max(open_parens, segment.open_parens)
            elif segment.kind is None and velmora_code.joined_by_rules(segment, rules):
                segment.kind = "code"
                segment.inline = True  # a paragraph may wrap onto a line of it


def _paragraphs(segments_by_row, right_edge, pitch_limit):
    """A block's segments as paragraphs, in the order of their first lines."""
    out, paragraph = [], None
    for row in segments_by_row:
        words = [s for s in row if s.kind not in _STANDS_ALONE]
        for i, segment in enumerate(row):
            if segment.kind in _STANDS_ALONE:
                # Bullets, leaders, page numbers and displayed formulas stand alone.
                out.append(Paragraph([segment]))
                continue
            if (paragraph is not None and len(words) == 1 and _may_go_on(paragraph, segment)
                    and _joins(paragraph.segments, segment, right_edge, pitch_limit)):
                paragraph.segments.append(segment)
            else:
                paragraph = Paragraph([segment], starts_alone=len(words) == 1)
                out.append(paragraph)
            # Only the last thing of a row may go on in the next row: a header beside its page
            # number and a title ended by its leader are finished where they stand.
            paragraph.open = i == len(row) - 1
    return out
