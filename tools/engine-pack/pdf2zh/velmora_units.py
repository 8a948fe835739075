"""The text units of a page, as a reader reads them (the layout phase of a prepare).

`build_layout_mask` reads a page's blocks in reading order (full-width blocks in turn,
side-by-side columns left before right) and makes its units (ReadUnit): inside a block a
paragraph's lines make one unit (also across blocks), while list items, code and command lines,
table cells, TOC lines, references, centred title lines, headers and page numbers stand on their
own. The text is taken as read (rules drawn as underscores, kerning gaps without spaces,
ligatures as letters, hyphens of identifiers kept at line ends); inline formulas, footnote marks
and names that read as code become placeholders "{vN}" (velmora_math). `collect_page_units`
classifies them, as the prepared window's Units of a UnitKind, and marks the ones that need no
translation (numbers, bullets, dot leaders, displayed formulas, code, URLs). A helper process
hands a page's ReadUnits on as plain values (units_to_wire, units_from_wire); a Unit's keyed
form (unit_to_record) is what collectUnits answers with and the layout cache reads back.

The steps live apart: velmora_reading_order orders the blocks, velmora_segments reads a block's
rows as segments, velmora_paragraphs joins them into paragraphs, velmora_code tells lines of code,
velmora_marks makes a unit's text with its placeholders and inline marks, and velmora_classes
tells what each unit is.
"""

import dataclasses
import enum
import re
import unicodedata

from . import (
    velmora_classes,
    velmora_code,
    velmora_forms,
    velmora_hidden,
    velmora_labels,
    velmora_lists,
    velmora_marks,
    velmora_math,
    velmora_paragraphs,
    velmora_producer,
    velmora_reading_order,
    velmora_scan,
    velmora_segments,
    velmora_styles,
    velmora_tables,
    velmora_type3,
)

_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


class UnitKind(enum.StrEnum):
    """What a unit is: prose to translate, or what stays as it is."""

    TEXT = "text"
    NUMBER = "number"
    FORMULA = "formula"
    CODE = "code"


@dataclasses.dataclass(slots=True, frozen=True)
class Unit:
    """A text unit of a prepared window, as the renders read it: the prepare's, which no render
    changes (what a render works out for it lives in the render's own records)."""

    unit_id: str  # "p<page>-u<order>"
    page_number: int
    order_on_page: int
    source_text: str  # what is sent (with its placeholders and marks) or kept
    kind: UnitKind
    requires_translation: bool
    bbox: list  # [x0, y0, x1, y1]
    font_size: float
    color: int  # sRGB as an int
    notch: list | None = None  # [x, y] (velmora_units._notch)
    centred_lines: bool = False
    style: dict = dataclasses.field(default_factory=dict)  # its dominant style (velmora_styles.STYLES)
    inline_marks: bool = False  # its text carries marks of inline styles
    objects: list = dataclasses.field(default_factory=list)  # velmora_math.HeldRun of each placeholder
    scan: bool = False  # its glyphs are a scan's invisible text layer (velmora_scan)

    @property
    def source_chars(self):
        return len(self.source_text)


# A unit's keys where it is written out whole, in their order: those of unit_to_record.
_KEYS = (("unitId", "unit_id"), ("pageNumber", "page_number"), ("orderOnPage", "order_on_page"),
         ("sourceText", "source_text"), ("sourceChars", "source_chars"), ("kind", "kind"),
         ("requiresTranslation", "requires_translation"), ("bbox", "bbox"), ("notch", "notch"),
         ("centredLines", "centred_lines"), ("fontSize", "font_size"), ("color", "color"), ("style", "style"),
         ("inlineMarks", "inline_marks"), ("objects", "objects"), ("scan", "scan"))


def unit_to_record(unit):
    """The unit as a dict under its keys ("unitId", "sourceText"...), its kind a str: the form
    collectUnits answers with (in part) and unit_from_record reads."""
    out = {key: getattr(unit, name) for key, name in _KEYS}
    out["kind"] = out["kind"].value
    return out


def unit_from_record(record):
    """The Unit of unit_to_record's dict (its "sourceChars" is its text's length)."""
    return Unit(**{name: record[key] for key, name in _KEYS if key in record and key != "sourceChars"}
                | {"kind": UnitKind(record["kind"])})


@dataclasses.dataclass(slots=True)
class ReadUnit:
    """A unit of a page as build_layout_mask reads it, before collect_page_units tells what it
    is."""

    bbox: list  # [x0, y0, x1, y1]
    notch: list | None  # [x, y] (_notch)
    text: str  # as read
    held: str  # with its held runs as placeholders "{vN}"
    objects: list  # velmora_math.HeldRun of each placeholder
    marked: str  # held, with marks of inline styles
    font_size: float  # its largest span's
    fonts: list  # its spans' faces, lowercased (a code face whose line reads as prose aside)
    flags: list  # its spans'
    color: int  # sRGB as an int
    horizontal: bool
    line_kind: str | None  # of its lines, where one alone or all of code
    centred_lines: bool  # its lines after the first are centred title lines
    margin: bool  # it stands in the page's top or bottom band
    style: dict  # its dominant style (velmora_styles.STYLES)
    scan: bool = False  # its glyphs are a scan's invisible text layer (velmora_scan)


_READ_FIELDS = tuple(field.name for field in dataclasses.fields(ReadUnit))
_READ_OBJECTS = _READ_FIELDS.index("objects")


def units_to_wire(units):
    """The ReadUnits of a page as a helper hands them on: a tuple of plain values each, in the
    order of ReadUnit's fields, its held runs plain tuples (units_from_wire reads them)."""
    out = []
    for unit in units:
        values = [getattr(unit, name) for name in _READ_FIELDS]
        values[_READ_OBJECTS] = [tuple(run) for run in unit.objects]
        out.append(tuple(values))
    return out


def units_from_wire(wire):
    """The ReadUnits of units_to_wire's values."""
    out = []
    for values in wire:
        unit = ReadUnit(*values)
        unit.objects = velmora_math.held_runs_of(unit.objects)
        out.append(unit)
    return out


def build_layout_mask(state, page_index, lang_in, call_options=None):
    """The ReadUnits of one page (0-based index) of the source of `state` (a
    velmora_state.PrepareState), in reading order, with their styles.

    Blocks are read in order as a whole; inside a block the units follow its lines: lines of one
    paragraph make one unit (also where PyMuPDF parts it into blocks), while list items, code and
    command lines, table cells, TOC lines, running headers and page numbers stand on their own.
    """
    page = state.doc[page_index]
    width = page.rect.width if page.rotation % 180 == 0 else page.rect.height
    height = max(page.mediabox.height, 1.0)
    drawings = velmora_tables.page_drawings(page)
    raw = _raw_blocks(state, page_index)
    if all(b.get("type") == 0 for b in raw) and page.first_annot is None and page.first_widget is None:
        # Read as the render reads the page (images, annotations and fields change how a reader
        # parts the text into blocks): kept for its first render.
        state.text_blocks[page_index] = raw
    hidden_glyphs, line_boxes = [], []
    blocks = velmora_reading_order.reading_order(_text_blocks(page, raw, drawings, hidden_glyphs, line_boxes), width)
    paragraphs = velmora_lists.items_apart(velmora_tables.cells_joined(velmora_paragraphs.page_paragraphs(blocks)))
    spelled = _Spelling(state, page_index, "\n".join(s.text for p in paragraphs for s in p.segments))
    fills = velmora_code.fills(drawings)
    velmora_code.mark_boxed([s for p in paragraphs for s in p.segments], fills)
    # A scan's glyphs are invisible: none can be set again as a held run (velmora_scan).
    holds = page_index not in state.scanned
    units = [_unit(p.segments, p.horizontal, height, spelled, holds) for p in paragraphs]
    links = _link_rects(page)
    for unit, p in zip(units, paragraphs):
        colour = velmora_styles.main_colour(p.segments, links)
        if colour is not None:
            unit.color = colour
    velmora_code.attach_boxes(units, fills, line_boxes)
    velmora_hidden.mark_under_code(units, hidden_glyphs)
    if page_index in state.scanned:
        for unit in units:
            unit.scan = True
    return units


def _text_blocks(page, raw, drawings, hidden_glyphs=None, line_boxes=None):
    """The page's text blocks as paragraphs (velmora_paragraphs.Block), as the eye parts them:
    hidden text and the text of form fields left out, the rest of a line a reader made a block
    of its own put back, blocks cut at the cells of ruled tables and at labels beside them.
    `hidden_glyphs` and `line_boxes` (lists) receive the middles of the hidden glyphs
    (velmora_hidden.uncovered) and the boxes of the text lines shown."""
    rules = velmora_segments.short_rules(drawings)
    sorted_blocks = sorted(raw, key=lambda b: (b["bbox"][3], b["bbox"][0]))  # as the reader's own sort
    sorted_blocks = velmora_hidden.uncovered(page, sorted_blocks, drawings, hidden_glyphs)
    joined = velmora_reading_order.rows_joined(velmora_forms.without_widget_text(page, sorted_blocks))
    if line_boxes is not None:
        line_boxes += [l["bbox"] for b in joined if b.get("type") == 0 for l in b.get("lines", ())]
    aligned = velmora_tables.aligned_starts(joined, velmora_segments.line_baseline, velmora_segments.line_size)
    starts = velmora_segments.LineStarts(joined)
    body = velmora_segments.body_size(joined)
    blocks = []
    for block in velmora_labels.apart(velmora_tables.by_cell(joined, velmora_tables.grid(drawings))):
        if block.get("type") != 0:
            continue
        parsed = velmora_paragraphs.block_paragraphs(block, rules, aligned, starts, body)
        if parsed is not None:
            blocks.append(parsed)
    return blocks


def _link_rects(page):
    out, link = [], page.first_link
    while link is not None:
        out.append(link.rect)
        link = link.next
    return out


class _Spelling:
    """Whether the document spells a word as given: on its page or, where the page does not
    settle it, on the pages around it."""

    def __init__(self, state, page_index, page_text):
        self.state, self.page_index, self.page_text = state, page_index, page_text
        # A maker that never hyphenates words broke the line at a hyphen of the word's own.
        self.own_hyphens = velmora_producer.hyphenates(state) is False
        self.nearby = None  # read at the first word the page itself does not settle

    def __call__(self, word):
        if self.own_hyphens and ("-" in word or "\u2010" in word):
            return True
        if word in self.page_text:
            return True
        if self.nearby is None:
            self.nearby = _nearby_text(self.state, self.page_index)
        return word in self.nearby


_LIGATURES = {c: unicodedata.normalize("NFKC", chr(c)) for c in range(0xFB00, 0xFB07)}
_NEARBY_PAGES = 3


def _raw_blocks(state, page_index):
    """The blocks (rawdict) of a page, read once a prepare."""
    held = state.raw_blocks
    found = held.get(page_index)
    if found is None:
        page = state.doc[page_index]
        found = held[page_index] = velmora_type3.sized(page.get_text("rawdict")["blocks"])
        if velmora_scan.mark(page, found):
            state.scanned.add(page_index)
        else:
            velmora_code.mark_mono_prose(found, lambda: velmora_tables.page_drawings(page), page.rect.height)
    return found


def _nearby_text(state, page_index):
    """The text of the pages around one (read once a document), for how it spells its words. A
    page of the window (whose blocks the prepare reads anyway) without images gives its text
    from its blocks: a line's characters and a line break, as get_text() gives them."""
    doc, texts, window = state.doc, state.texts, state.window
    out = []
    for i in range(max(0, page_index - _NEARBY_PAGES), min(doc.page_count, page_index + _NEARBY_PAGES + 1)):
        if i not in texts:
            raw = _raw_blocks(state, i) if i in window else None
            if raw is not None and all(b.get("type") == 0 for b in raw):
                text = "".join(["".join([ch["c"] for span in line["spans"] for ch in span["chars"]]) + "\n"
                                for block in raw for line in block.get("lines", [])])
            else:
                text = doc[i].get_text()
            texts[i] = text.translate(_LIGATURES)
        out.append(texts[i])
    return "\n".join(out)


def _unit(segments, horizontal, page_height, spelled=lambda word: False, holds=True):
    """A unit of `segments`; `holds`: whether its formulas, marks and code runs are held as
    placeholders (not where their glyphs cannot be set again)."""
    kind = None
    if len(segments) == 1 or all(s.kind == "code" for s in segments):
        kind = segments[0].kind
    spans = [s for seg in segments for s in seg.spans]
    box = [min(s.bbox[0] for s in segments), min(s.bbox[1] for s in segments),
           max(s.bbox[2] for s in segments), max(s.bbox[3] for s in segments)]
    raw = [s.raw for s in segments]
    text = velmora_marks.join_lines(raw, spelled)
    dominant = velmora_marks.dominant_style(segments)
    # The styles of its characters count only where a glyph is set in a style apart from the
    # unit's: of inline code, bold or italic words that velmora_marks.marked marks.
    apart = [index for _, index in velmora_marks.INLINE_MARKS if not dominant[velmora_styles.STYLES[index]]]
    styled = any(velmora_styles.span_style(span)[index]
                 for segment in segments for span in segment.spans for index in apart)
    if holds:
        raw, styles, objects = velmora_marks.held_apart(segments, styled)
        held, char_styles = velmora_marks.join_lines(raw, spelled, styles) if styled \
            else (velmora_marks.join_lines(raw, spelled), None)
    else:
        held, char_styles, objects, styled = text, None, [], False
    return ReadUnit(
        bbox=[float(v) for v in box],
        notch=_notch(segments, box),
        text=text,
        held=held,
        objects=objects,
        marked=velmora_marks.marked(held, char_styles, dominant) if styled else held,
        font_size=max(float(s.get("size", 10.0)) for s in spans) if spans else 10.0,
        # (a code face whose line reads as prose is no code face: velmora_code.mark_mono_prose)
        fonts=[str(s.get("font", "")).lower() for s in spans if not s.get("_prose_face")],
        flags=[int(s.get("flags", 0)) for s in spans],
        color=int(spans[0].get("color", 0) or 0) if spans else 0,
        horizontal=horizontal,
        line_kind=kind,
        centred_lines=len(segments) > 1 and all(s.title_line for s in segments[1:]),
        margin=box[3] < 0.12 * page_height or box[1] > 0.88 * page_height,
        style=dominant,
    )


def _notch(segments, box):
    """[x, y] for a list item whose later lines wrap back under its bullet, or a description
    whose lines go on under its term: the top-left corner of its box, left of x and above y, is
    the bullet's or the term's, not the item's; None for other units."""
    first = segments[0]
    start = first.bullet_end
    if start is None and first.after_term is not None:
        start = first.bbox[0] - 0.5
    if len(segments) < 2 or start is None or box[0] >= start:
        return None
    return [float(first.bbox[0]), float((first.bbox[3] + segments[1].bbox[1]) / 2)]


def collect_page_units(page_number, blocks):
    units = []
    for order, block in enumerate(blocks):
        held = block.held
        kind, requires = velmora_classes.classify(velmora_marks.PLACEHOLDER.sub(" ", held), block.fonts, block.flags,
                                                  block.horizontal, block.line_kind, block.margin)
        if requires and velmora_code.call_signature(block.text):
            kind, requires = "code", False  # a reference's heading naming a call: code, kept
        if not requires and held != block.text and kind == "number":
            # Nothing but what its placeholders hold: a formula, or names that read as code.
            own, words = velmora_classes.classify(block.text, block.fonts, block.flags, True)
            if own in ("code", "formula"):
                kind = own
            elif words:
                kind = "formula" if any(o.kind == "math" for o in block.objects) else "code"
        # A reader hands out half a surrogate pair where a font's ToUnicode maps a glyph to one:
        # no UTF-8 text (the cache's, the protocol's) can carry it.
        text = _LONE_SURROGATE.sub("\ufffd", block.marked if requires else block.text)
        units.append(Unit(
            "p%d-u%d" % (page_number, order), page_number, order, text, UnitKind(kind), requires,
            block.bbox, block.font_size, block.color, notch=block.notch, centred_lines=block.centred_lines,
            style=dict(block.style),
            # Its text carries marks of inline styles (a literal "<b>" of the source is no mark).
            inline_marks=bool(requires and block.marked != held),
            # Where the glyphs of each placeholder of a sent text stand on the page.
            objects=list(block.objects) if requires else [],
            scan=block.scan))
    return units
