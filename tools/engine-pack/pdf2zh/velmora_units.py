"""The text units of a page, as a reader reads them (the layout phase of a prepare).

`build_layout_mask` reads a page's blocks in reading order (full-width blocks in turn,
side-by-side columns left before right) and makes its units: inside a block a paragraph's lines
make one unit (also across blocks), while list items, code and command lines, table cells, TOC
lines, references, centred title lines, headers and page numbers stand on their own. The text is
taken as read (rules drawn as underscores, kerning gaps without spaces, ligatures as letters,
hyphens of identifiers kept at line ends); inline formulas, footnote marks and names that read
as code become placeholders "{vN}" (velmora_math). `collect_page_units` classifies them and
marks the ones that need no translation (numbers, bullets, dot leaders, displayed formulas,
code, URLs).
"""

import collections
import functools
import re
import unicodedata

from . import (
    velmora_code,
    velmora_forms,
    velmora_hidden,
    velmora_labels,
    velmora_math,
    velmora_producer,
    velmora_styles,
    velmora_tables,
    velmora_type3,
)

# The attribute of an open source that holds the blocks build_layout_mask read of each page (by
# index), where the render can take them as they are.
TEXT_BLOCKS = "_velmora_text_blocks"
# The attributes of an open source that hold, for one prepare, the blocks it read of each page
# (by index, read once whichever phase asks first) and the indexes of the window's pages.
RAW_BLOCKS = "_velmora_raw_blocks"
WINDOW = "_velmora_window"
PLACEHOLDER = re.compile(r"\{v\d+\}")
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_NUMBERS_ONLY = re.compile(r"[\d\s.,:;%\-\u2013\u2014+/()\[\]#\u00b0$\u20ac\u00a3\u00a5*]*")
_MATH_CHARS = set("=<>\u00b1\u00d7\u00f7\u2211\u222b\u221a\u221e\u2248\u2260\u2264\u2265^_\u2202\u2206\u03c0\u03b8\u03bb\u03bc\u03c3\u2208\u2200\u2203\u2192")
_MONOSPACED_FLAG = 8
_STANDS_ALONE = ("number", "formula")


def _reading_order(blocks, width):
    """Blocks top to bottom; where narrow blocks stand side by side, the left column first.

    A narrow block counts as part of a column only when some block on the other half of the
    page overlaps it vertically; otherwise (a page number, a lone caption) it is read in turn.
    """
    middle = width / 2.0
    tolerance = width * 0.02

    def side(block):
        x0, _, x1, _ = block["bbox"]
        if x1 <= middle + tolerance:
            return "left"
        if x0 >= middle - tolerance:
            return "right"
        return None

    def has_partner(block, own):
        _, y0, _, y1 = block["bbox"]
        return any(
            side(other) not in (None, own) and other["bbox"][1] < y1 and other["bbox"][3] > y0 for other in blocks
        )

    ordered, band = [], []

    def flush():
        by_position = lambda b: (b["bbox"][1], b["bbox"][0])
        ordered.extend(sorted((b for b in band if side(b) == "left"), key=by_position))
        ordered.extend(sorted((b for b in band if side(b) == "right"), key=by_position))
        band.clear()

    for block in sorted(blocks, key=lambda b: (b["bbox"][1], b["bbox"][0])):
        own = side(block)
        if own is not None and has_partner(block, own):
            band.append(block)
        else:
            flush()
            ordered.append(block)
    flush()
    return ordered


def build_layout_mask(doc, page_index, lang_in, call_options=None):
    """The text units of one page (0-based index), in reading order, with their styles.

    Blocks are read in order as a whole; inside a block the units follow its lines: lines of one
    paragraph make one unit (also where PyMuPDF parts it into blocks), while list items, code and
    command lines, table cells, TOC lines, running headers and page numbers stand on their own.
    """
    page = doc[page_index]
    width = page.rect.width if page.rotation % 180 == 0 else page.rect.height
    height = max(page.mediabox.height, 1.0)
    blocks = []
    drawings = velmora_tables.page_drawings(page)
    rules = _short_rules(drawings)
    raw = _raw_blocks(doc, page_index)
    if all(b.get("type") == 0 for b in raw) and page.first_annot is None and page.first_widget is None:
        # Read as the render reads the page (images, annotations and fields change how a reader
        # parts the text into blocks): kept for its first render.
        doc.__dict__.setdefault(TEXT_BLOCKS, {})[page_index] = raw
    sorted_blocks = sorted(raw, key=lambda b: (b["bbox"][3], b["bbox"][0]))  # as the reader's own sort
    sorted_blocks = velmora_hidden.uncovered(page, sorted_blocks, drawings)
    joined = _rows_joined(velmora_forms.without_widget_text(page, sorted_blocks))
    aligned = velmora_tables.aligned_starts(joined, _line_baseline, _line_size)
    for block in velmora_labels.apart(velmora_tables.by_cell(joined, velmora_tables.grid(drawings))):
        if block.get("type") != 0:
            continue
        parsed = _block_paragraphs(block, rules, aligned)
        if parsed is not None:
            blocks.append(dict(parsed, bbox=[float(v) for v in block["bbox"]], cell=block.get("_cell")))
    paragraphs, tail = [], None
    for block in _reading_order(blocks, width):
        own = block["paragraphs"]
        if velmora_labels.is_label(block["cell"]):
            # (beside the paragraph, which goes on past it)
            for paragraph in own:
                paragraph.update(edge=block["edge"], pitch=block["pitch"], cell=block["cell"])
            paragraphs.extend(own)
            continue
        # PyMuPDF opens a new block where a line starts further left or right (a first-line
        # indent, the lines hanging under a bullet): such a paragraph goes on across blocks.
        joined = 0
        # (An entry of a list of references may go on over more than one paragraph of the next
        # block: its hanging lines, however short, are parted there.)
        while tail is not None and own and (joined == 0 or _REFERENCE.match(tail["segments"][0].text)) \
                and tail.get("cell") == block["cell"] and _continues(tail, own[0], block):
            tail["segments"].extend(own[0]["segments"])
            tail["open"] = own[0]["open"]
            tail["edge"] = max(tail["edge"], block["edge"])
            tail["pitch"] = min([p for p in (tail["pitch"], block["pitch"]) if p > 0] or [0.0])
            own = own[1:]
            joined += 1
        if not joined:
            tail = None
        for paragraph in own:
            paragraph.update(edge=block["edge"], pitch=block["pitch"], cell=block["cell"])
        paragraphs.extend(own)
        if own:
            tail = own[-1]
    paragraphs = velmora_tables.cells_joined(paragraphs)
    page_text = "\n".join(s.text for p in paragraphs for s in p["segments"])
    nearby = []  # joined at the first word the page itself does not settle
    # A maker that never hyphenates words broke the line at a hyphen of the word's own.
    own_hyphens = velmora_producer.hyphenates(doc) is False

    def spelled(word):
        if own_hyphens and ("-" in word or "\u2010" in word):
            return True
        if word in page_text:
            return True
        if not nearby:
            nearby.append(_nearby_text(doc, page_index))
        return word in nearby[0]
    fills = velmora_code.fills(drawings)
    velmora_code.mark_boxed([s for p in paragraphs for s in p["segments"]], fills)
    units = [_unit(p["segments"], p["horizontal"], height, spelled) for p in paragraphs]
    links, link = [], page.first_link
    while link is not None:
        links.append(link.rect)
        link = link.next
    for unit, p in zip(units, paragraphs):
        colour = velmora_styles.main_colour(p["segments"], links)
        if colour is not None:
            unit["color"] = colour
    velmora_code.attach_boxes(units, fills)
    return units


def _rows_joined(blocks):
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
    base, size = _line_baseline(line), _line_size(line)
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
    return any(abs(_line_baseline(l) - base) <= 0.3 * size and l["bbox"][0] - size < x0 < l["bbox"][2] + reach
               and x1 > l["bbox"][2] - 0.5 for l in host["lines"])


def _logo_letters(block):
    """Whether a block is a few lines of a letter or two each on one row, no wider than a few
    letters."""
    lines = block["lines"]
    if len(lines) > 4 or block["bbox"][2] - block["bbox"][0] > 3 * _line_size(lines[0]):
        return False
    size = _line_size(lines[0])
    return all(len("".join(c["c"] for s in l.get("spans", []) for c in s.get("chars", [])).strip()) <= 2
               and abs(l["bbox"][3] - lines[0]["bbox"][3]) <= 0.3 * size for l in lines)


_LIGATURES = {c: unicodedata.normalize("NFKC", chr(c)) for c in range(0xFB00, 0xFB07)}
_LIGATURE = re.compile("[\ufb00-\ufb06]")
_NEARBY_PAGES = 3


def _raw_blocks(doc, page_index):
    """The blocks (rawdict) of a page, read once a prepare."""
    held = doc.__dict__.setdefault(RAW_BLOCKS, {})
    found = held.get(page_index)
    if found is None:
        found = held[page_index] = velmora_type3.sized(doc[page_index].get_text("rawdict")["blocks"])
    return found


def _nearby_text(doc, page_index):
    """The text of the pages around one (read once a document), for how it spells its words. A
    page of the window (whose blocks the prepare reads anyway) without images gives its text
    from its blocks: a line's characters and a line break, as get_text() gives them."""
    texts = doc.__dict__.setdefault("_velmora_texts", {})
    window = doc.__dict__.get(WINDOW, ())
    out = []
    for i in range(max(0, page_index - _NEARBY_PAGES), min(doc.page_count, page_index + _NEARBY_PAGES + 1)):
        if i not in texts:
            raw = _raw_blocks(doc, i) if i in window else None
            if raw is not None and all(b.get("type") == 0 for b in raw):
                text = "".join(["".join([ch["c"] for span in line["spans"] for ch in span["chars"]]) + "\n"
                                for block in raw for line in block.get("lines", [])])
            else:
                text = doc[i].get_text()
            texts[i] = text.translate(_LIGATURES)
        out.append(texts[i])
    return "\n".join(out)


def _short_rules(drawings):
    """Short horizontal strokes (page coordinates), as TeX draws an underscore in a text font."""
    rules = []
    for drawing in drawings:
        for item in drawing.get("items", []):
            if item[0] == "l" and abs(item[1].y - item[2].y) < 0.2 and abs(item[2].x - item[1].x) < 12:
                rules.append((min(item[1].x, item[2].x), max(item[1].x, item[2].x), item[1].y))
    return rules


def _joined_by_rules(segment, rules):
    """Whether a segment is one word whose underscores are drawn as rules: an identifier
    ("asn1_der_decoding" as a texinfo heading)."""
    if not rules or any(ch.isspace() for ch in segment.text):
        return False
    drawn = {(round(x0, 2), round(x1, 2)) for x0, x1, _ in rules}
    return any(c[0] == "_" and c[1] is not None and (round(c[1][0], 2), round(c[1][2], 2)) in drawn
               for c in segment.chars)


def _continues(tail, head, block):
    if not (head["starts_alone"] and tail["horizontal"] and head["horizontal"]):
        return False
    if not _may_go_on(tail, head["segments"][0]):
        return False
    pitches = [p for p in (tail["pitch"], block["pitch"]) if p > 0]
    size = max(tail["segments"][-1].size, head["segments"][0].size)
    limit = min(pitches) if pitches else 1.4 * size  # two lone lines: no spacing of their own to go by
    return _joins(tail["segments"], head["segments"][0], max(tail["edge"], block["edge"]), limit)


# Symbols that open a list item; they stay in place as units of their own, apart from the item's
# text (the chunker would drop a "- " pair, and a model may drop or change the others).
_BULLET = re.compile(r"[\u2022\u25e6\u25aa\u25ab\u2023\u2043\u2219\u00b7\u25cf\u25cb\u25a0\u25a1\u2013*+\-](?=\s+\S)")
_ENUMERATOR = re.compile(r"(?:\(?\d{1,3}|\(?[A-Za-z]|\(?[ivxIVX]{1,4})[.)]\s+\S")
_LEADER = re.compile(r"(?:\s*[.\u00b7\u2024\u2026\u22ef]){4,}\s*(?:\d{1,5}|[ivxlcdmIVXLCDM]{1,7})?\s*$")
_LEADER_DOTS = ".\u00b7\u2024\u2026\u22ef"  # (those of _LEADER)
_PROMPT = re.compile(r"(?:\$|#|%|>>>)\s+[A-Za-z./~_-]")
_PLAIN_PROMPT = re.compile(r"(?:\$|>>>)\s+[A-Za-z./~_-]")  # "# " and "% " also open prose
# "-v, --verbose", "-o FILE", "--color[=WHEN]", "-I[FMT]"; typesetters also set the dashes as
# minus signs.
_OPTION_WORD = (r"[-\u2010\u2011\u2212]{1,2}(?:[\w?](?:[\w\-\u2010\u2011\u2212.]*\w)?|[#:])"
                r"(?:\[?=[^\s,]*[^\s,.]|\[[A-Z][A-Z0-9_]*\]|\s<[^<>]+>|\s\[[^\[\]]+\]|\s[A-Z][A-Z0-9_\-]*(?=[\s,]|$))?")
_OPTION = re.compile(r"%s(?:,\s*%s)*" % (_OPTION_WORD, _OPTION_WORD))
_URL = re.compile(r"[<(\[]?(?:(?:https?|ftp|file)://|www\.)\S+?[>)\]]?[.,;:]?")
_EMAIL = re.compile(r"[<(]?[\w.+-]+@[\w-]+(?:\.[\w-]+)+[>)]?[.,;:]?")
# A token that reads as code: snake_case, scope and arrow operators, calls, paths, assignments,
# dotted names ("Example.Group.id", "fooBar.baz") and file names ("libtasn1.h").
_IDENTIFIER = re.compile(r"\S*(?:%s)\S*" % "|".join([
    r"\w_\w", r"::", r"->", r"\(\)", r"\w/\w", r"^/\w", r"\\\w", r"\w=\S",
    r"\w\.\w+\.", r"[a-z][a-z0-9]*[A-Z]\w*\.\w", r"\w\.[a-z]{1,4}$"]))
_NOTE = re.compile(r"\(\w+\)\s+[A-Z]")  # "(default) For ...": a note opening a description
_PROSE_OPENING = re.compile(r"\s[A-Z][a-z]{3,}\s")  # "amscd Provides a ...": a sentence, no declaration
_DECLARATION = re.compile(r"[A-Za-z_][\w*\s]*?[\w*]\s+\**[A-Za-z_]\w*\s*\([^)]*\)?\s*[;,{]?")
_ROMAN = re.compile(r"(?=[mdclxvi])m{0,3}(?:cm|cd|d?c{0,3})(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})\.?"
                    r"|(?=[MDCLXVI])M{0,3}(?:CM|CD|D?C{0,3})(?:XC|XL|L?X{0,3})(?:IX|IV|V?I{0,3})\.?")
_REFERENCE = re.compile(r"\[\d{1,4}\]\s")  # the marker of an entry in a list of references
_NUMBERED_TITLE = re.compile(r"(?:\d{1,3}|[A-Z])(?:\.\d{1,3})+\.?\s+\S|(?:\d{1,3}|[A-Z])\.\s+[A-Z]")
_SYMBOL = re.compile(r"(?:[A-Z][a-z]?|[a-z])[\d+\-\u2212]{0,2}")  # an element or a variable alone: "Cu", "K", "l"
_SENTENCE_END = tuple(".:;!?)\u3002\uff1a\uff1b\uff01\uff1f")
_SEGMENT_GAP = 1.6  # ems of empty room between two glyphs of a line that part its cells
_CELL_GAP = 0.8  # ems between two text lines the page set apart on one row: two cells
_CELL_ALIGN = 1.5  # points: cells of one column start this close
_CELL_SPACES = 2.5  # a cell's gap is wider than this many of its row's word spaces
_JUSTIFIED_GAP = 1.5  # ems: a wider gap on a line of prose reaching both edges parts cells
_SECTION_NUMBER = re.compile(r"(?:\d+|[A-Z])(?:\.\d+)*\.?")
_STRETCHED_GAP = 4.0  # ems: wider than justification stretches the space between two words
_SIZE_STEP = 0.08  # of the larger size: lines further apart in size are no lines of one paragraph
_CODE_SIZE_STEP = 0.15  # the same, where one of them is mostly code
_MIN_LINE_PITCH = 0.5  # ems from baseline to baseline, at least, within a paragraph
_MAX_LINE_PITCH = 2.5  # ems from baseline to baseline, at most, within a paragraph
_NARROWEST_TEXT = 8.0  # ems: the narrowest column whose lines wrap into paragraphs


_is_mono = velmora_styles.is_mono


class _Segment:
    """A run of glyphs of one line, standing apart from the rest of its row."""

    def __init__(self, chars, baseline):
        self.chars = chars  # (char, bbox, span) with bbox None for a space put between two lines
        self.baseline = baseline  # the row's
        self.inked = inked = [c for c in chars if c[1] is not None and not c[0].isspace()]
        self.raw = "".join([c[0] for c in chars])  # as read, white space at its ends too
        self.text = self.raw.strip()
        self.bbox = None
        if inked:
            x0s, y0s, x1s, y1s = zip(*[c[1] for c in inked])
            # An enclosing or combining mark's glyph (TeX's copyright circle) reaches far below
            # the line, over the next one: the line's height comes from its other glyphs. (No
            # such mark comes before U+0300.)
            if max(self.raw) >= "\u0300":  # (a space is no mark: the raw text tells as well)
                tall = [c for c in inked if unicodedata.category(c[0]) not in ("Mn", "Me")]
                if tall and len(tall) < len(inked):
                    y0s, y1s = [c[1][1] for c in tall], [c[1][3] for c in tall]
            self.bbox = [min(x0s), min(y0s), max(x1s), max(y1s)]
        # The spans of the inked glyphs in order, each with its count of them.
        faces = [c[2] for c in inked]
        ids = list(map(id, faces))
        self.counts = counts = collections.Counter(ids)
        by_id = dict(zip(ids, faces))
        self.spans = list(by_id.values())
        main = by_id[max(counts.items(), key=lambda v: v[1])[0]] if counts else {}
        self.size = float(main.get("size", 10.0)) if main else 10.0
        # Scripts are told by a size below the line's largest.
        self.top_size = max([float(s.get("size", 10.0)) for s in self.spans] or [self.size])
        self.kind = None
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
        return _Segment(self.chars[:cut], self.baseline), _Segment(self.chars[cut:], self.baseline)

    def first_word_width(self):
        inked = [c for c in self.chars if c[1] is not None]
        start = next((i for i, c in enumerate(inked) if not c[0].isspace()), None)
        if start is None:
            return 0.0
        end = start
        if not _is_cjk(inked[start][0]):
            while end + 1 < len(inked) and not inked[end + 1][0].isspace():
                end += 1
        return inked[end][1][2] - inked[start][1][0]


def _row_segments(lines, baseline, block_box, rules=(), cells=()):
    """The segments of one row: its lines left to right, parted where the gap is wide, and
    where a line starts a table cell (at one of `cells`, see _cell_starts)."""
    chars = []
    for line in sorted(lines, key=lambda l: l["bbox"][0]):
        own = []
        for span in line.get("spans", []):
            glyphs = span.get("chars", [])
            cut = velmora_math.cuts_glyphs(span)
            if not cut and not _LIGATURE.search("".join([ch["c"] for ch in glyphs])):
                own += [(ch["c"], tuple(ch["bbox"]), span) for ch in glyphs]  # (most spans)
                continue
            for ch in glyphs:
                c, box = ch["c"], velmora_math.glyph_box(tuple(ch["bbox"]), span) if cut else tuple(ch["bbox"])
                if "\ufb00" <= c <= "\ufb06":
                    own.extend(_unligated(c, box, span))
                else:
                    own.append((c, box, span))
        # A line that starts inside the row read so far (a formula's sub- and superscripts,
        # which a reader gives lines of their own) goes in where its glyphs stand.
        end = max((c[1][2] for c in chars if c[1] is not None and not c[0].isspace()), default=None)
        if end is not None and own and end > line["bbox"][0] + 0.5:
            chars = sorted(chars + own, key=lambda c: c[1][0] if c[1] is not None else -1.0) if all(
                c[1] is not None for c in chars) else _merged(chars, own)
            continue
        if chars and not chars[-1][0].isspace():
            chars.append((" ", None, chars[-1][2]))
        chars.extend(own)
    chars = _as_read(chars, baseline, rules)
    inked = [i for i, c in enumerate(chars) if c[1] is not None and not c[0].isspace()]
    gaps = {}  # index of the glyph after a gap: the gap in ems
    joins = set()  # gaps between two lines of the row that the page sets apart (table cells)
    ends, starts = [chars[i][1][2] for i in inked], [chars[i][1][0] for i in inked]
    apart = [k for k in range(len(inked) - 1) if starts[k + 1] - ends[k] > 0.1]  # (the glyphs of a word touch)
    for a, b in ((inked[k], inked[k + 1]) for k in apart):
        gap = chars[b][1][0] - chars[a][1][2]
        if gap > 0.1:
            gap /= max(float(chars[a][2].get("size", 10.0)), float(chars[b][2].get("size", 10.0)), 1.0)
            if gap > 0.1:
                gaps[b] = gap
                if cells and any(c[1] is None for c in chars[a + 1:b]) and _cell_start(chars[b][1][0], cells):
                    joins.add(b)
    # A justified line stretches all its word gaps alike: only a gap far wider than the line's
    # usual one parts cells there. A line of a few long words that fills the block's width with
    # nothing but gaps a justification could stretch to is such a line too.
    cuts = {i for i, gap in gaps.items() if gap > _SEGMENT_GAP}
    if len(gaps) >= 4:
        usual = sorted(gaps.values())[len(gaps) // 4]
        cuts = {i for i in cuts if gaps[i] > 2.5 * usual}
    elif cuts and len(cuts) == len(gaps) and max(gaps.values()) < _STRETCHED_GAP:
        size = float(chars[inked[0]][2].get("size", 10.0))
        if chars[inked[0]][1][0] <= block_box[0] + size and chars[inked[-1]][1][2] >= block_box[2] - 0.5 * size:
            cuts = set()
    cuts |= joins
    term = _term_end(chars, inked, gaps)
    if term is not None:
        cuts.add(term)
        term = chars[inked[0]][1][0]
    bounds = sorted(cuts)
    segments = [chars[a:b] for a, b in zip([0] + bounds, bounds + [len(chars)])]
    out = []
    for chunk in segments:
        segment = _Segment(chunk, baseline)
        if segment.text and segment.bbox is not None:
            out.extend(_split_marks(segment))
    if term is not None and len(out) > 1:
        out[1].after_term = term  # a description, whose lines may go on under its term
    return out


def _term_end(chars, inked, gaps):
    """The index of the first glyph of a description after a term set in a code face at the
    start of a row (an option's name in a list of options: "centertags (default) For an
    equation..."): one word of code, then, apart from it by a wide gap or a space, text in a
    text face opening with a capital, a bracket or a quote; or None."""
    for k, i in enumerate(inked):
        if not _is_mono(chars[i][2]):
            if k < 2 or not chars[i][0].isalpha() and chars[i][0] not in "(\u2018\u201c":
                return None
            if chars[i][0] == "(" and not _NOTE.match("".join([c[0] for c in chars[i:i + 16]])):
                return None
            if chars[i][0].isalpha() and not (chars[i][0].isupper() and i + 1 < len(chars) and chars[i + 1][0].islower()):
                return None
            between = chars[inked[k - 1] + 1:i]
            if gaps.get(i, 0.0) >= _CELL_GAP or any(c[0].isspace() for c in between):
                return i
            return None
        if k > 0 and inked[k - 1] + 1 != i:
            return None  # two words of code: a line of code or a command
    return None


def _merged(chars, own):
    """`own` put into `chars` by position, the spaces put between two lines (bbox None) kept
    before the glyph they stood before."""
    out, pending = [], []
    for c in chars:
        if c[1] is None:
            pending.append(c)
        else:
            out.append((c[1][0], pending + [c]))
            pending = []
    out += [(c[1][0] if c[1] is not None else -1.0, [c]) for c in own]
    out.sort(key=lambda item: item[0])
    return [c for _, group in out for c in group] + pending


def _scripts_of(small, lines):
    """Whether the lines `small` are scripts of `lines` (a raised or lowered mark set as a line of
    its own): smaller type, reaching into their height, beside or inside their width."""
    size = max(_line_size(l) for l in lines)
    if max(_line_size(l) for l in small) >= velmora_math.SCRIPT_SIZE * size:
        return False
    y0, y1 = min(l["bbox"][1] for l in lines), max(l["bbox"][3] for l in lines)
    x0, x1 = min(l["bbox"][0] for l in lines), max(l["bbox"][2] for l in lines)
    return all(l["bbox"][3] > y0 + 0.2 * size and l["bbox"][1] < y1 - 0.2 * size
               and x0 - 0.5 * size < l["bbox"][0] < x1 + 0.5 * size for l in small)


def _cell_starts(rows, block_box):
    """Where the cells of a table start in a block: the left edges of text lines set well apart
    from the line before them on their row, where two rows or more of the block start a line at
    one place, or where a row holds four such lines or more (a header of centred cells). A
    section number before its title is no cell, nor the wide word space of a justified line of
    prose that a reader took for the end of a line."""
    starts = []
    edges = collections.Counter(round(min(l["bbox"][0] for l in row_lines)) for _, row_lines in rows if row_lines)
    for _, row_lines in rows:
        ordered = sorted(row_lines, key=lambda l: l["bbox"][0])
        # (most rows are one line, or lines close together: no cell, whatever the prose test says)
        if not any(b["bbox"][0] - a["bbox"][2] > _CELL_GAP * _line_size(b) for a, b in zip(ordered, ordered[1:])):
            continue
        if _justified_prose(row_lines, block_box, edges):
            continue
        own = []
        spaces = sorted(_word_gaps(ordered))
        usual = spaces[len(spaces) // 2] if spaces else 0.0
        for before, line in zip(ordered, ordered[1:]):
            size = _line_size(line)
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
            if gap > 0.15 * _line_size(line):
                out.append(gap)
        for k, c in enumerate(chars[1:-1], 1):
            if c["c"].isspace():
                out.append(chars[k + 1]["bbox"][0] - chars[k - 1]["bbox"][2])
    return out


def _mono_line(line):
    return all(_is_mono(span) for span in line.get("spans", []) if any(c["c"].strip() for c in span.get("chars", [])))


def _justified_prose(row_lines, block_box, edges=None):
    ordered = sorted(row_lines, key=lambda l: l["bbox"][0])
    size = max(_line_size(l) for l in ordered)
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


def _unligated(ligature, box, span):
    """A ligature glyph as its letters, each taking its share of the glyph's width."""
    letters = unicodedata.normalize("NFKC", ligature)
    x0, y0, x1, y1 = box
    step = (x1 - x0) / len(letters)
    return [(c, (x0 + i * step, y0, x0 + (i + 1) * step, y1), span) for i, c in enumerate(letters)]


_KERNING_GAP = 0.35  # of the font's space: a narrower gap between two glyphs is no word space
_DEFAULT_SPACE = 0.25  # ems, where the page gives no space glyph to measure


def _as_read(chars, baseline, rules):
    """A row's characters with the gaps the eye reads: a short rule lying in the gap between two
    glyphs (TeX's underscore) is "_", and a space glyph in a gap narrower than a word space
    (Ghostscript keeps the space of "PA TTERN" where kerning closed the gap) is dropped."""
    size_of = lambda c: max(float(c[2].get("size", 10.0)), 1.0)
    near = [r for r in rules if abs(r[2] - baseline) <= 8.0]
    if not near:
        # Only the gaps with something between their glyphs can change: each run of spaces
        # (and line joins) between two glyphs.
        apart = [i for i, c in enumerate(chars) if c[1] is None or c[0].isspace()]
        out, at, k = [], 0, 0
        while k < len(apart):
            start = end = apart[k]
            while k + 1 < len(apart) and apart[k + 1] == end + 1:
                k, end = k + 1, end + 1
            k += 1
            if start > 0 and end + 1 < len(chars):
                b = chars[end + 1]
                out += chars[at:start]
                out += _gap(chars[start - 1], b, chars[start:end + 1], (), size_of(b), baseline)
                at = end + 1
        out += chars[at:]
        return out
    out, between, last = [], [], None
    for c in chars:
        inked = c[1] is not None and not c[0].isspace()
        if not inked:
            between.append(c)
            continue
        if last is not None and (between or near):  # (with neither, the glyphs simply go on)
            between = _gap(last, c, between, near, size_of(c), baseline)
        out.extend(between)
        between = []
        out.append(c)
        last = c
    out.extend(between)
    return out


class DrawnBox(tuple):
    """The box of a character read from a drawing (an underscore TeX draws as a rule): no glyph
    of the page's text, so it cannot be set again as one."""


def _gap(a, b, between, rules, size, baseline):
    start, end = a[1][2], b[1][0]
    if any(c[1] is None for c in between):
        # The join of two lines of the row: no space where the second goes on at once.
        return [] if end - start < _KERNING_GAP * _DEFAULT_SPACE * size else between
    for x0, x1, y in rules:
        if (start - 0.5 <= x0 and x1 <= end + 0.5 and x1 - x0 > 0.2 * size
                and -0.4 * size <= y - baseline <= 0.4 * size and x1 - x0 >= 0.5 * (end - start)):
            return [("_", DrawnBox((x0, a[1][1], x1, a[1][3])), a[2])]
    spaces = [c for c in between if c[0].isspace()]
    if spaces:
        width = spaces[0][1][2] - spaces[0][1][0]
        space = width if width > 0.05 * size else _DEFAULT_SPACE * size
        if end - start < _KERNING_GAP * space:
            return []
    return between


def _split_marks(segment):
    """A list bullet ahead of the item, an option ahead of its description and a TOC leader with
    its page number after the title become segments of their own, left as they are."""
    out = []
    if len(segment.text) == 1 and _BULLET.match(segment.text + " x"):
        segment.kind = "number"
        return [segment]
    bullet = _BULLET.match(segment.text)
    if bullet and len(segment.text) > 2:
        mark, segment = segment.split(bullet.end())
        mark.kind = "number"
        mark.bullet = True
        if mark.bbox is not None:
            out.append(mark)
            segment.bullet_end = mark.bbox[2]
        segment.list_item = True
    option = _OPTION.match(segment.text)
    if option:
        option = _OptionHead(segment, option.end())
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
    # (a leader is four dots or more: a line with fewer has none to look for)
    leader = _LEADER.search(segment.text) if sum(map(segment.text.count, _LEADER_DOTS)) >= 4 else None
    if leader and leader.start() > 0 and any(ch.isalpha() for ch in segment.text[: leader.start()]):
        title, rest = segment.split(leader.start())
        rest.kind = "number"
        out.extend(s for s in (title, rest) if s.bbox is not None)
    elif segment.bbox is not None:
        out.append(segment)
    return out


def _bold_head(segment, end):
    """Whether the first `end` characters of the segment's text are bold and the letters after
    them are not."""
    offset = len(segment.raw) - len(segment.raw.lstrip())
    head = [c for c in segment.chars[offset:offset + end] if c[0].isalnum()]
    rest = [c for c in segment.chars[offset + end:] if c[0].isalpha()]
    return bool(head) and all(_span_style(c[2])[0] for c in head) and not any(_span_style(c[2])[0] for c in rest)


class _OptionHead:
    """An option at the start of a line with the words set in italics after it, its arguments
    as a manual page sets them ("-o file", "--accept list")."""

    def __init__(self, segment, end):
        text = segment.text
        offset = len(segment.raw) - len(segment.raw.lstrip())
        for word in re.finditer(r"\S+", text[end:]):
            start, stop = end + word.start(), end + word.end()
            chars = segment.chars[offset + start:offset + stop]
            letters = [c for c in chars if c[0].isalpha()]
            if not (_OPTION.fullmatch(word.group()) or letters and all(_is_italic(c[2]) for c in letters)
                    or word.group() in (";", "+", "{}")):
                break
            end = stop
        self._end = end

    def end(self):
        return self._end


def _is_italic(span):
    return bool(int(span.get("flags", 0)) & 2) or any(
        m in str(span.get("font", "")).lower() for m in ("italic", "oblique", "-it", "cmti"))


_SHOWN_COMMAND = re.compile(r"[a-z][\w.+\-]*(?: [\w./<>\[\]=:+\-]+){1,4}")
_QUOTED = re.compile(r"\"[^\"]*\"|'[^']*'|\u2019[^\u2019]*\u2019|\u2018[^\u2019]*\u2019")
_ASSIGNMENT = re.compile(r"[A-Za-z_][\w.\-]*\s*=\s*(?:\"[^\"]*\"|'[^']*'|[^\s\"']+)[;,]?")
_NOT_COMMANDS = {"can", "will", "is", "are", "be", "this", "that", "it", "you", "not", "when", "if", "then", "which",
                 "used", "was", "has", "have", "also", "but", "so", "all", "any", "each", "no", "may", "must",
                 "should", "option", "options", "like", "with", "without"} - {"all"}


def _command_line(text):
    """A command as a manual's example gives it ("curl --cert file https://example.com",
    "info <name>"): a command name, then options, metavariables, paths and addresses, and
    fewer plain words than those, none of them words of a sentence."""
    words = _QUOTED.sub('"q"', text).split()
    if len(words) < 2 or not _COMMAND_NAME.fullmatch(words[0]) or words[0] in _FUNCTION_WORDS | _NOT_COMMANDS:
        return False
    if text.endswith((".", ",", ":", ";")) and not text.endswith("..."):
        return False
    coded = plain = 0
    for word in words[1:]:
        if word[0] in "-\u2212\u2010<[{|'\"" or any(m in word for m in ("://", "/", "=", "@", "*", "$")) \
                or _CAPITALS.fullmatch(word) or word.replace(".", "").isdigit():
            coded += word[0] in "-\u2212\u2010<[" or "://" in word or "/" in word or "=" in word
            continue
        if word.lower() in _FUNCTION_WORDS or word.lower() in _NOT_COMMANDS or not re.fullmatch(r"[\w.:\-]+", word):
            return False
        if re.search(r"\w[.:]\w", word):
            coded += 1  # a host or file name, "name:password"
        else:
            plain += 1
    return coded > 0 and plain <= coded


def _code_line(segment, open_parens):
    """Whether a segment is a line of code or a command, judged by its fonts and its form."""
    text = segment.text
    if open_parens > 0:
        segment.open_parens = open_parens + text.count("(") - text.count(")")
        return True
    if _bare_address(text):
        return True
    inked = segment.inked
    faces = {id(span): _is_mono(span) for span in segment.spans}
    kinds = set(faces.values())
    if len(kinds) == 1:
        mono = [kinds.pop()] * len(inked)  # (a line in one face, or in faces alike: no glyph looked up)
    else:
        mono = [faces[id(c[2])] for c in inked]
    # A line in a code font, like commands, options and addresses, never goes on a paragraph:
    # joined to one, the code would be laid out again as prose.
    segment.inline = False
    if mono and all(mono):
        return True
    # Words (two letters or more) set in a text font make it prose with inline code. (Without a
    # glyph in a code font, no word is code.)
    prose_words = 0
    if any(mono):
        word, mono_letters = [], 0
        for (ch, _, _), is_mono in zip(inked + [(" ", None, None)], mono + [False]):
            if ch.isalpha() and word and word[-1] != is_mono:
                # (spaces are not inked: a word ends where the face changes too)
                if len(word) >= 2 and word.count(False) * 2 > len(word):
                    prose_words += 1
                word = []
            if ch.isalpha():
                word.append(is_mono)
                mono_letters += is_mono
            else:
                if len(word) >= 2 and word.count(False) * 2 > len(word):
                    prose_words += 1
                word = []
        if mono_letters and not prose_words:
            return True
    if (_PROMPT.match(text) and mono and mono[0]) or (_PLAIN_PROMPT.match(text) and not text.endswith(".")):
        return True
    # (Prose words in a text face beside code in a code face: a sentence, whose code is held.)
    if _OPTION.fullmatch(text) or _ASSIGNMENT.fullmatch(text) or (_command_line(text) and not prose_words):
        return True
    option = _OPTION.match(text)
    if option and _OptionHead(segment, option.end()).end() == len(text) and len(text.split()) <= 5:
        return True
    if _SHOWN_COMMAND.fullmatch(text) and not _reads_as_prose(text.split()) \
            and all(_span_style(c[2])[0] for c in inked if c[0].isalpha()):
        return True  # a command a manual page shows on a line of its own, in bold ("info tar")
    if _synopsis(text):
        return True
    if mono and mono[0] and "(" in text and _DECLARATION.fullmatch(text) and not _PROSE_OPENING.search(text):
        segment.open_parens = text.count("(") - text.count(")")
        return True
    return False


_COMMAND_NAME = re.compile(r"[a-z][a-z0-9_+\-]*(?:\.[a-z0-9]+)*")
_FUNCTION_WORDS = {"a", "an", "and", "as", "at", "be", "by", "for", "from", "in", "into", "is", "of", "on", "or",
                   "see", "the", "to", "use", "with"}
_PROSE_WORD = re.compile(r"[A-Za-z][a-z]+[,.;:]?")
_CAPITALS = re.compile(r"[A-Z0-9_\-\u2212.\u2026\[\]{}|]*[A-Z]{2}[A-Z0-9_\-\u2212.\u2026\[\]{}|]*[,;]?")


def _reads_as_prose(words):
    """Whether the words of a short bold line read as a title or a heading's last line ("bc
    Command Manual", "package are:") rather than a command and its arguments: a verb or pronoun
    of a sentence, or a capitalised word after the first."""
    if words[0] in _FUNCTION_WORDS | _NOT_COMMANDS:
        return True
    return any(w.rstrip(",.;:") in _NOT_COMMANDS or re.fullmatch(r"[A-Z][a-z]+[,.;:]?", w) for w in words[1:])


def _synopsis(text):
    """A command line as a manual's synopsis gives it ("tar -c [-f ARCHIVE] [FILE...]"): a command
    name and at most two subcommands, then options, metavariables and brackets, and no word of
    prose."""
    words = text.split()
    if len(words) < 3 or not _COMMAND_NAME.fullmatch(words[0]) or (text.endswith(".") and not text.endswith("...")):
        return False
    coded = [w[0] in "-\u2212\u2010[{<|" or bool(_CAPITALS.fullmatch(w)) or any(c in w for c in "|=/{}[]_")
             for w in words[1:]]
    if sum(coded) < 2:
        return False
    first = coded.index(True)
    if first > 2 or any(not _COMMAND_NAME.fullmatch(w) or w in _FUNCTION_WORDS for w in words[: 1 + first]):
        return False
    return not any(_PROSE_WORD.fullmatch(w) for w, c in zip(words[1 + first:], coded[first:]) if not c)


def _unquoted(text):
    return text.strip("\"'\u201c\u201d\u2018\u2019()<>[],.;:")


def _bare_address(text):
    """A URL or a mail address alone, maybe quoted or bracketed."""
    core = _unquoted(text.strip())
    return bool(core) and (_URL.fullmatch(core) is not None or _EMAIL.fullmatch(core) is not None)


def _may_go_on(paragraph, line):
    """Whether a text paragraph ends open to `line`: a line alone in its row goes on under
    the margin or indent rules of _joins, the last cell of a table row only straight below."""
    if not paragraph["open"] or paragraph["segments"][0].kind is not None or line.kind in _STANDS_ALONE:
        return False
    last = paragraph["segments"][-1]
    size = max(last.size, line.size)
    term = getattr(last, "after_term", None)
    return paragraph["starts_alone"] or abs(line.bbox[0] - last.bbox[0]) <= 0.6 * size \
        or term is not None and term - 0.6 * size <= line.bbox[0] <= last.bbox[0] + 0.6 * size


def _joins(paragraph, line, right_edge, pitch_limit):
    """Whether `line` goes on the paragraph whose last line is paragraph[-1]."""
    last, first = paragraph[-1], paragraph[0]
    size = max(last.size, line.size)
    # (A title page sets names and addresses a point apart: 10 and 9 pt are two paragraphs; but
    # a line mostly of code may be set smaller than the prose it goes on.)
    step = _CODE_SIZE_STEP if _mostly_mono(last) or _mostly_mono(line) else _SIZE_STEP
    if abs(last.size - line.size) > step * size or getattr(line, "list_item", False):
        return False
    if _ENUMERATOR.match(line.text) and (last.text.endswith(_SENTENCE_END) or _bold(last) and not _bold(line)):
        return False  # a numbered item under a sentence, or under a bold heading
    if _REFERENCE.match(line.text) and _REFERENCE.match(first.text):
        return False  # the next entry of a list of references
    if _NUMBERED_TITLE.match(line.text) and _NUMBERED_TITLE.match(first.text):
        return False  # the next entry of a table of contents ("4.2. Managing ...", "4.3. Good ...")
    pitch = line.baseline - last.baseline
    # Less than half a line down is no next line: a raised mark (a footnote's) above its text.
    if pitch < _MIN_LINE_PITCH * size or pitch > min(pitch_limit, _MAX_LINE_PITCH * size):
        return False
    if _centred_apart(last, line, size) and _title_goes_on(last.text, line.text) \
            and all(getattr(s, "title_line", True) for s in paragraph[1:]):
        line.title_line = True  # a centred title broken over lines is one unit
        return True
    tolerance = 0.6 * size
    if len(paragraph) == 1:
        # The first line may be indented against the ones that follow, or hang out before them
        # (a tag, a term); the lines after the second keep to the second's margin.
        lowest = min(first.bbox[0] - 4 * size, getattr(first, "after_term", first.bbox[0]) - 0.6 * size)
        if line.bbox[0] > first.bbox[0] + 6 * size or line.bbox[0] < lowest:
            return False  # (a description's lines may go on under its term)
        if _centred_apart(last, line, size):
            return False
    elif abs(line.bbox[0] - last.bbox[0]) > tolerance:
        return False
    # An entry of a list of references goes on in the lines hanging under its marker, however
    # short they are (a bibliography sets long names ragged).
    hanging = _REFERENCE.match(first.text) and not _REFERENCE.match(line.text) \
        and first.bbox[0] + 0.3 * size < line.bbox[0] < first.bbox[0] + 4 * size
    if line.kind == "code" and (last.text.endswith(":") or not getattr(line, "inline", False)):
        return False
    # A column a few words wide holds table cells or names, not wrapped text; but a line that
    # starts under the bullet of the item above goes on with the item.
    under_bullet = line.bbox[0] < getattr(first, "bullet_end", line.bbox[0])
    if right_edge - min(first.bbox[0], line.bbox[0]) < _NARROWEST_TEXT * size and not under_bullet:
        return False
    # A line broken where the next word would still have fitted ended its paragraph.
    room = right_edge - last.bbox[2]
    return bool(hanging) or room < line.first_word_width() + 0.5 * size


def _mostly_mono(segment):
    return 2 * sum(segment.counts[id(span)] for span in segment.spans if _is_mono(span)) > len(segment.inked)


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
    return lower[0].islower() or upper.split()[-1].lower() in _FUNCTION_WORDS


def _bold(segment):
    """Whether every letter of a segment is set in a bold face."""
    letters = [c for c in segment.chars if c[1] is not None and c[0].isalpha()]
    return bool(letters) and all(_span_style(c[2])[0] for c in letters)


def _block_paragraphs(block, rules=(), aligned=()):
    """A block's paragraphs in order: each a dict with its "segments" (lines of one unit), whether
    its last line may go on in the next block ("open") and whether its first line stands alone
    in its row ("starts_alone"); with the block's right edge and closest line spacing. `aligned`:
    where the page's columns of cells start (velmora_tables.aligned_starts)."""
    lines = [l for l in block.get("lines", [])
             if any(c["c"].strip() for s in l.get("spans", []) for c in s.get("chars", []))]
    if not lines:
        return None
    if any(abs(l.get("dir", (1, 0))[1]) > 1e-3 for l in lines):
        # Vertical runs stay as they are, as one unit.
        chars = [(ch["c"], tuple(ch["bbox"]), s) for l in lines for s in l["spans"] for ch in s["chars"]]
        segment = _Segment(chars, 0.0)
        segment.kind = "code"
        if segment.bbox is None:
            return None
        return {"paragraphs": [{"segments": [segment], "open": False, "starts_alone": False, "horizontal": False}],
                "edge": segment.bbox[2], "pitch": 0.0}
    rows = []
    for line in sorted(lines, key=lambda l: _line_baseline(l)):
        base, size = _line_baseline(line), _line_size(line)
        if rows and abs(base - rows[-1][0]) <= 0.3 * size:
            rows[-1][1].append(line)
        elif rows and _scripts_of(rows[-1][1], [line]):
            rows[-1] = [base, rows[-1][1] + [line]]  # a row of superscripts over this line
        elif rows and _scripts_of([line], rows[-1][1]):
            rows[-1][1].append(line)  # subscripts under the row
        else:
            rows.append([base, [line]])
    cells = sorted(_cell_starts(rows, block["bbox"]) + list(aligned))
    segments_by_row = [_row_segments(row_lines, base, block["bbox"], rules, cells) for base, row_lines in rows]
    open_parens = 0  # a declaration whose parameter list goes on in the next row
    for r, row in enumerate(segments_by_row):
        carried, open_parens = open_parens, 0
        if carried > 0 and len(row) > 1 and getattr(row[0], "bullet", False):
            # "* name, int len)" going on with a parameter list is a pointer, not a bullet.
            row[:2] = [_Segment(row[0].chars + row[1].chars, row[0].baseline)]
            segments_by_row[r] = row
        for i, segment in enumerate(row):
            if segment.kind is None and velmora_math.is_formula(segment.chars, segment.baseline, segment.top_size,
                                                                segment.math_runs(), segment.inked):
                segment.kind = "formula"
            elif segment.kind is None and _code_line(segment, carried if i == 0 else 0):
                segment.kind = "code"
                open_parens = max(open_parens, getattr(segment, "open_parens", 0))
            elif segment.kind is None and _joined_by_rules(segment, rules):
                segment.kind = "code"
                segment.inline = True  # a paragraph may wrap onto a line of it
    _comments_of_code(segments_by_row)
    right_edge = max((s.bbox[2] for row in segments_by_row for s in row if s.kind not in _STANDS_ALONE),
                     default=block["bbox"][2])
    # Lines of a paragraph stand at the block's closest line spacing; more room parts paragraphs.
    pitches = [b[0] - a[0] for a, b in zip(rows, rows[1:]) if b[0] - a[0] > 0.5 * _line_size(b[1][0])]
    pitch_limit = 1.15 * min(pitches) + 0.5 if pitches else 0.0
    units, paragraph = [], None
    for r, row in enumerate(segments_by_row):
        words = [s for s in row if s.kind not in _STANDS_ALONE]
        for i, segment in enumerate(row):
            if segment.kind in _STANDS_ALONE:
                # Bullets, leaders, page numbers and displayed formulas stand alone.
                alone = {"segments": [segment], "open": False, "starts_alone": False, "horizontal": True}
                units.append(((r, i), alone))
                continue
            if (paragraph is not None and len(words) == 1 and _may_go_on(paragraph[1], segment)
                    and _joins(paragraph[1]["segments"], segment, right_edge, pitch_limit)):
                paragraph[1]["segments"].append(segment)
            else:
                if paragraph is not None:
                    units.append(paragraph)
                paragraph = ((r, i), {"segments": [segment], "starts_alone": len(words) == 1, "horizontal": True})
            # Only the last thing of a row may go on in the next row: a header beside its page
            # number and a title ended by its leader are finished where they stand.
            paragraph[1]["open"] = i == len(row) - 1
    if paragraph is not None:
        units.append(paragraph)
    units.sort(key=lambda u: u[0])
    return {"paragraphs": [p for _, p in units], "edge": right_edge, "pitch": pitch_limit}


def _comments_of_code(rows):
    """Comment lines ("# --- Example file ---") above, below or between the lines of an example
    are part of it."""
    changed = True
    while changed:
        changed = False
        for r, row in enumerate(rows):
            if len(row) != 1 or row[0].kind is not None or not row[0].text.startswith(("# ", "#\u2212", "// ")):
                continue
            near = [rows[n] for n in (r - 1, r + 1) if 0 <= n < len(rows) and len(rows[n]) == 1]
            if any(n[0].kind == "code" and abs(n[0].bbox[0] - row[0].bbox[0]) < 0.6 * row[0].size for n in near):
                row[0].kind = "code"
                changed = True


def _line_baseline(line):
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


def _line_size(line):
    found = line.get("_size")
    if found is None:
        sizes = [float(s.get("size", 10.0)) for s in line.get("spans", []) if s.get("chars")]
        found = line["_size"] = max(sizes) if sizes else 10.0
    return found


def _unit(segments, horizontal, page_height, spelled=lambda word: False):
    kind = None
    if len(segments) == 1 or all(s.kind == "code" for s in segments):
        kind = segments[0].kind
    spans = [s for seg in segments for s in seg.spans]
    box = [min(s.bbox[0] for s in segments), min(s.bbox[1] for s in segments),
           max(s.bbox[2] for s in segments), max(s.bbox[3] for s in segments)]
    raw = [s.raw for s in segments]
    text = _join_lines(raw, spelled)
    dominant = _dominant_style(segments)
    # The styles of its characters count only where a glyph is set in a style apart from the
    # unit's: of inline code, bold or italic words that _marked marks.
    apart = [index for _, index in INLINE_MARKS if not dominant[STYLES[index]]]
    styled = any(_span_style(span)[index] for segment in segments for span in segment.spans for index in apart)
    raw, styles, objects = _held_apart(segments, styled)
    held, char_styles = _join_lines(raw, spelled, styles) if styled else (_join_lines(raw, spelled), None)
    return {
        "bbox": [float(v) for v in box],
        "notch": _notch(segments, box),
        "text": text,
        "held": held,
        "objects": objects,
        "marked": _marked(held, char_styles, dominant) if styled else held,
        "fontSize": max(float(s.get("size", 10.0)) for s in spans) if spans else 10.0,
        "fonts": [str(s.get("font", "")).lower() for s in spans],
        "flags": [int(s.get("flags", 0)) for s in spans],
        "color": int(spans[0].get("color", 0) or 0) if spans else 0,
        "horizontal": horizontal,
        "lineKind": kind,
        "centredLines": len(segments) > 1 and all(getattr(s, "title_line", False) for s in segments[1:]),
        "margin": box[3] < 0.12 * page_height or box[1] > 0.88 * page_height,
        "style": dominant,
    }


def _held_apart(segments, styled=True):
    """Each line's text with its held runs (velmora_math) as placeholders, the styles of its
    characters (unless not `styled`: None), and each placeholder's [x0, y0, x1, y1, baseline,
    text, "math" or "code"] on the page."""
    raw, styles, objects = [], [], []
    following = False  # whether a line so far opened a "See also" list
    for segment in segments:
        text, marks, at = [], [], 0
        chars, read = segment.chars, segment.raw  # (a character of `read` for each of `chars`)
        for start, end, held in _held_runs(segment, following=following):
            text.append(read[at:start])
            if styled:
                marks += _styles_of(chars[at:start])
            inked = [c[1] for c in chars[start:end] if c[1] is not None and not c[0].isspace()]
            mark = velmora_math.PLACEHOLDER % len(objects)
            objects.append([min(b[0] for b in inked), min(b[1] for b in inked), max(b[2] for b in inked),
                            max(b[3] for b in inked), float(segment.baseline),
                            read[start:end], held])
            if held == "code":
                objects[-1].append(velmora_code.run_style(chars[start:end]))
            text.append(mark)
            marks += [None] * len(mark)
            at = end
        text.append(read[at:])
        if styled:
            marks += _styles_of(chars[at:])
        raw.append("".join(text))
        styles.append(marks)
        following = following or bool(_SEE_ALSO.search(raw[-1]))
    return raw, styles if styled else None, objects


# Names a model must not translate though they are set in a text face: snake_case and camelCase
# words, the call form a definition line gives ("Function File: plot (x, y)") and the names a
# "See also" list gives ("[axis], page 348").
_CODE_WORD = re.compile(r"(?<![\w{./-])[\w./-]*(?:[A-Za-z]\w*_\w+|[a-z]+[A-Z][A-Za-z0-9]*|[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*)"
                        r"(?:[\w./-]*[\w/])?(?![\w}])")
_DEFINITION = re.compile(r"^(?:[\u2014\u2013-]\s*)?[A-Z][\w-]*(?: [\w-]+){0,3}:\s+"
                         r"(?P<call>(?:\[[^\]]*\]\s*=\s*|[\w.]+\s*=\s*)?[A-Za-z_][\w.]*\s?\([^()]*\)\S*)\s*$")
_CASE_STEP = re.compile(r"[a-z0-9][A-Z]")
_SEE_ALSO = re.compile(r"\bSee also:")
_LISTED_NAME = re.compile(r"\[[A-Za-z_][\w.:-]*\]")


def _held_runs(segment, following=False):
    """[(start, end, "math" or "code")] ranges of a segment's characters that travel as
    placeholders: formulas and marks (velmora_math), and names set in a text face that read as
    code; `following`: the segment goes on a line that opened a "See also" list."""
    chars = segment.chars
    runs = [(a, b, "math") for a, b in segment.math_runs()]
    coded = velmora_code.code_runs(chars, [(a, b) for a, b, _ in runs], getattr(segment, "boxed", ()))
    if coded:  # (a formula a run of code takes in is the code's)
        runs = [r for r in runs if not any(a < r[1] and r[0] < b for a, b in coded)]
        runs += [(a, b, "code") for a, b in coded]
    text = segment.raw
    # (each form of a code word has an underscore or a lower letter or digit before a capital)
    found = [m.span() for m in _CODE_WORD.finditer(text)] if "_" in text or _CASE_STEP.search(text) else []
    definition = _DEFINITION.match(text.strip())
    if definition:
        offset = len(text) - len(text.lstrip())
        found.append((offset + definition.start("call"), offset + definition.end("call")))
    listing = _SEE_ALSO.search(text)
    if listing or following:
        found += [m.span() for m in _LISTED_NAME.finditer(text, listing.end() if listing else 0)]
    for start, end in found:
        inked = [c for c in chars[start:end] if c[1] is not None and not c[0].isspace()]
        if not inked or all(_is_mono(c[2]) for c in inked) or any(isinstance(c[1], DrawnBox) for c in inked):
            continue  # monospaced code travels with its marks; a drawn underscore cannot be set again
        if not any(a < end and start < b for a, b, _ in runs):
            runs.append((start, end, "code"))
    return sorted(runs)


def _notch(segments, box):
    """[x, y] for a list item whose later lines wrap back under its bullet, or a description
    whose lines go on under its term: the top-left corner of its box, left of x and above y, is
    the bullet's or the term's, not the item's; None for other units."""
    first = segments[0]
    start = getattr(first, "bullet_end", None)
    if start is None and getattr(first, "after_term", None) is not None:
        start = first.bbox[0] - 0.5
    if len(segments) < 2 or start is None or box[0] >= start:
        return None
    return [float(first.bbox[0]), float((first.bbox[3] + segments[1].bbox[1]) / 2)]


_SERIF_NAME = re.compile(r"serif|times|roman|^cm(?:r|bx|b|ti|sl|u|csc|tt|sltt|itt)\d|^lmr|^ec-|nimbusrom|georgia|"
                         r"palatino|garamond|utopia|charter|bookman|century|minion|cambria|nimbusmon|courier|cmtt")
_SANS_NAME = re.compile(r"sans|helvet|arial|^cmss|nimbussan|verdana|^lmss|calibri|tahoma|futura|gothic")
_BOLD_NAME = re.compile(r"bold|black|heavy|semibold|demi|-medi|^cmbx|^cmb\d|-bd|bd$")
STYLES = ("bold", "italic", "mono", "serif")


def _span_style(span):
    found = span.get("_style")
    if found is None:
        found = span["_style"] = _face_style(span.get("font", ""), span.get("flags", 0))
    return found


@functools.lru_cache(maxsize=256)
def _face_style(font, flags):
    """(bold, italic, mono, serif) of the spans set in one face: told by its name and flags
    alone (a page sets a few faces in many spans)."""
    face = {"font": font, "flags": flags}
    name = str(font).lower().rsplit("+", 1)[-1]
    flags = int(flags)
    serif = bool(_SERIF_NAME.search(name)) or (not _SANS_NAME.search(name) and bool(flags & 4))
    return bool(flags & 16) or bool(_BOLD_NAME.search(name)), _is_italic(face), _is_mono(face), serif


def _styles_of(chars):
    """The style of each inked character's span, None for the others."""
    return [(c[2].get("_style") or _span_style(c[2])) if c[1] is not None and not c[0].isspace() else None
            for c in chars]


def _dominant_style(segments):
    """Bold, italic, monospace and serif as most of the unit's letters are set."""
    styles = collections.Counter([c[2].get("_style") or _span_style(c[2]) for segment in segments
                                  for c in segment.inked if c[0].isalnum()])
    letters = sum(styles.values())
    counts = [sum(n for style, n in styles.items() if style[k]) for k in range(len(STYLES))]
    # A unit is bold or italic as a whole only where nearly all of it is: otherwise its bold or
    # italic words are marked, and the rest is set as it was.
    share = {"bold": _WHOLE_STYLE, "italic": _WHOLE_STYLE}
    return {name: letters > 0 and count > share.get(name, 0.5) * letters for name, count in zip(STYLES, counts)}


_WHOLE_STYLE = 0.9


_HYPHENS = ("-", "\u2010")
_CODE_MARKS = re.compile(r"[-\u2010\u2011\u2212_/.=:@\\\d]")


def _join_lines(lines, spelled=lambda word: False, styles=None):
    """The lines of a unit as one text; with `styles` (a list a line, an entry a character),
    the text and the styles of its characters."""
    out, marks = "", []
    for i, raw in enumerate(lines):
        line = raw.strip()
        if not line:
            continue
        start = len(raw) - len(raw.lstrip())
        own = styles[i][start:start + len(line)] if styles is not None else ()
        if not out:
            out, marks = line, list(own)
        elif out.endswith(_HYPHENS) and (line[:1].islower() or line[:1].isdigit()):
            kept = _broken_word(out.rsplit(None, 1)[-1], line, spelled)
            del marks[len(out) - 1 + len(kept):]
            out = out[:-1] + kept + line
            marks += own
        elif _is_cjk(out[-1]) or _is_cjk(line[0]) or line[0] in ".,;:!?)]}":
            out = out + line  # also a mark a line opens with ends the word before
            marks += own
        else:
            out = out + " " + line
            if styles is not None:
                marks.append(None)
                marks += own
    return (out, marks) if styles is not None else out


# Inline styles travel to the model as paired marks around the words they cover, which the
# renderer sets in their face; a unit in a style of its own carries none.
INLINE_MARKS = (("code", 2), ("b", 0), ("i", 1))  # mark, index in a span's style
_MARK_TEXT = re.compile(r"</?(?:code|b|i)>")


def _marked(text, styles, dominant):
    """`text` with marks around the runs of words set apart from the unit's own style: inline
    code, bold and italic words."""
    if dominant.get("mono") or _MARK_TEXT.search(text):
        return text
    apart = [index for _, index in INLINE_MARKS if not dominant.get(STYLES[index])]
    odd = {st for st in set(styles) - {None} if any(st[index] for index in apart)}
    if not odd:
        return text  # (no character is set in a style apart from the unit's)
    # A word without a character in such a style takes no mark: told without counting its letters.
    flagged = "".join(["x" if st in odd else " " for st in styles])
    tags = []
    held = {k for found in PLACEHOLDER.finditer(text) for k in range(found.start(), found.end())}
    for word in re.finditer(r"\S+", text):
        if "x" not in flagged[word.start():word.end()]:
            tags.append((word.start(), word.end(), None))
            continue
        letters = [st for st, ch in zip(styles[word.start():word.end()], word.group()) if st is not None and ch.isalnum()]
        tag = None
        if letters and letters.count(letters[0]) == len(letters):
            counts = [len(letters) * flag for flag in letters[0]]  # (a word in one span's style)
        else:
            counts = [sum(column) for column in zip(*letters)]
        for mark, index in INLINE_MARKS:
            if letters and not dominant.get(STYLES[index]) and 2 * counts[index] > len(letters):
                tag = mark
                break
        tags.append((word.start(), word.end(), tag))
    out, pos, i = [], 0, 0
    while i < len(tags):
        start, end, tag = tags[i]
        if tag is None:
            i += 1
            continue
        while i + 1 < len(tags) and tags[i + 1][2] == tag:
            i += 1
            end = tags[i][1]
        index = dict(INLINE_MARKS)[tag]
        # The sentence's own marks stay outside; a placeholder is never cut.
        off = lambda k: not text[k].isalnum() and (styles[k] is None or not styles[k][index]) and k not in held
        while off(end - 1):
            end -= 1
        while off(start):
            start += 1
        out.append("%s<%s>%s</%s>" % (text[pos:start], tag, text[start:end], tag))
        pos = end
        i += 1
    return "".join(out) + text[pos:]


def _broken_word(head, line, spelled):
    """The hyphen of a word broken at a line end ("head" ends in it) when it belongs to the word:
    the document spells the word with it nearby ("content-type", "disable-eprt"), or an
    identifier, option or number range it never spells without it. A word hyphenated
    only to break the line loses it."""
    hyphen, head = head[-1], head[:-1]
    tail = line.split(None, 1)[0]
    last = re.search(r"\w*$", head).group()
    first = re.match(r"\w*", tail).group()
    if last and first and spelled(last + hyphen + first):
        return hyphen
    if last and first and spelled(last + first):
        return ""
    return hyphen if _CODE_MARKS.search(head) or line[:1].isdigit() else ""


def _is_cjk(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")


def classify(text, fonts, flags, horizontal, line_kind=None, margin=False):
    stripped = text.strip()
    if not horizontal:
        return "code", False  # vertical runs stay as they are
    if line_kind in ("code", "number", "formula"):
        return line_kind, False
    if _NUMBERS_ONLY.fullmatch(stripped) or not any(ch.isalpha() for ch in stripped):
        return "number", False
    if _SYMBOL.fullmatch(stripped) or _QUOTED.fullmatch(stripped) and _SYMBOL.fullmatch(stripped[1:-1]):
        return "number", False  # a symbol standing alone: a table's element or variable ("Cu", "K")
    if margin and _ROMAN.fullmatch(stripped):
        return "number", False  # a page number in roman numerals
    math = sum(map(stripped.count, _MATH_CHARS))
    if (fonts and all(velmora_math.math_font(f) for f in fonts)) or math / max(1, len(stripped)) > 0.15:
        return "formula", False
    if fonts and all(velmora_styles.mono_name(f) for f in fonts) \
            or (flags and all(f & _MONOSPACED_FLAG for f in flags)):
        return "code", False
    if " " not in stripped and (_bare_address(stripped) or _IDENTIFIER.fullmatch(_unquoted(stripped))):
        return "code", False  # an address or an identifier standing alone, quoted or not
    if _OPTION.fullmatch(stripped):
        return "code", False
    return "text", True


def collect_page_units(page_number, blocks):
    units = []
    for order, block in enumerate(blocks):
        held = block.get("held", block["text"])
        kind, requires = classify(PLACEHOLDER.sub(" ", held), block["fonts"], block["flags"], block["horizontal"],
                                  block.get("lineKind"), block.get("margin", False))
        if not requires and held != block["text"] and kind == "number":
            # Nothing but what its placeholders hold: a formula, or names that read as code.
            own, words = classify(block["text"], block["fonts"], block["flags"], True)
            if own in ("code", "formula"):
                kind = own
            elif words:
                kind = "formula" if any(o[6] == "math" for o in block.get("objects") or []) else "code"
        # A reader hands out half a surrogate pair where a font's ToUnicode maps a glyph to one:
        # no UTF-8 text (the cache's, the protocol's) can carry it.
        text = _LONE_SURROGATE.sub("\ufffd", block.get("marked", block["text"]) if requires else block["text"])
        units.append(
            {
                "unitId": "p%d-u%d" % (page_number, order),
                "pageNumber": page_number,
                "orderOnPage": order,
                "sourceText": text,
                "sourceChars": len(text),
                "kind": kind,
                "requiresTranslation": requires,
                "bbox": block["bbox"],
                "notch": block.get("notch"),
                "centredLines": block.get("centredLines", False),
                "fontSize": block["fontSize"],
                "color": block["color"],
                "style": dict(block.get("style") or {}),
                # Its text carries marks of inline styles (a literal "<b>" of the source is no mark).
                "inlineMarks": bool(requires and block.get("marked", held) != held),
                # Where the glyphs of each placeholder of a sent text stand on the page.
                "objects": [list(o) for o in block.get("objects") or []] if requires else [],
            }
        )
    return units

