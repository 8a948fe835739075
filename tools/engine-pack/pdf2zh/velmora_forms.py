"""Form fields and links of a translated page.

A single-page copy of a source page (Document.insert_pdf, without its links) keeps neither its
links nor its form. `carry_links` copies the links as they stand (action, border, colour), one
to another page naming its target by number. `carry_widgets` copies the page's widget annotations as they stand
(their appearance streams, values and flags), each with its chain of parent fields, whose /Kids
keep only the widgets of this page, and gives the copy's catalog an /AcroForm whose /Fields are
the top fields of those chains (with the source form's /DR, /DA, /NeedAppearances, /SigFlags,
/Q). Nothing that leads to another page is copied (a /P or an action's destination page is
null or this page).

Text inside a widget belongs to the field's appearance or value: `widget_rects` lists where
the widgets are, so that such text is never made a unit, and the layout keeps clear of them.

`link_moves` works out where a link's text went when its unit was re-set: the whole unit when
the link covers it, else the linked text where the translation keeps it (a URL, a name), else
the same share of the translation as the linked words held of the source; the link's area
(/Rect, and /QuadPoints when it has them) is moved there, the linked text keeps its
source colour, and an underline drawn under the old text goes with it.
"""

import re
import statistics
import typing

import fitz
import numpy

from . import velmora_layout

_REF = re.compile(r"(\d+) (\d+) R")
_STREAM_KEYS = ("Length", "Filter", "DecodeParms")
_FORM_KEYS = ("DR", "DA", "NeedAppearances", "SigFlags", "Q")
_WHOLE_UNIT = 0.8  # of a unit's characters inside a link: the link is the unit's


def _refs(text):
    return [int(m.group(1)) for m in _REF.finditer(text or "")]


def _annots(doc, page_xref):
    kind, text = doc.xref_get_key(page_xref, "Annots")
    if kind == "xref":
        text = doc.xref_object(_refs(text)[0], compressed=True)
    elif kind != "array":
        return []
    return _refs(text)


def widget_rects(page):
    """Where the page's widgets are (page coordinates)."""
    doc = page.parent
    rects = []
    for xref in _annots(doc, page.xref):
        if doc.xref_get_key(xref, "Subtype")[1] != "/Widget":
            continue
        kind, text = doc.xref_get_key(xref, "Rect")
        try:
            values = [float(v) for v in text.strip("[]").split()] if kind == "array" else []
        except ValueError:
            values = []  # not a plain rectangle: no viewer can place the widget either
        if len(values) == 4:
            rects.append((fitz.Rect(values) * page.transformation_matrix).normalize())
    return rects


def without_widget_text(page, blocks):
    """The page's text blocks (rawdict) less every glyph that lies in a widget: a field's value
    and its appearance are the form's, never text to translate."""
    rects = widget_rects(page)
    if not rects:
        return blocks
    out = []
    for block in blocks:
        if block.get("type") != 0:
            out.append(block)
            continue
        lines = []
        for line in block.get("lines", []):
            spans = []
            for span in line.get("spans", []):
                chars = [c for c in span.get("chars", []) if not any(
                    r.contains(fitz.Point((c["bbox"][0] + c["bbox"][2]) / 2, (c["bbox"][1] + c["bbox"][3]) / 2))
                    for r in rects)]
                if len(chars) == len(span.get("chars", [])):
                    spans.append(span)
                elif chars and any(c["c"].strip() for c in chars):
                    spans.append(dict(span, chars=chars, bbox=_union(c["bbox"] for c in chars)))
            if spans:
                lines.append(dict(line, spans=spans, bbox=_union(s["bbox"] for s in spans)))
        if lines:
            out.append(dict(block, lines=lines, bbox=_union(l["bbox"] for l in lines)))
    return out


def _union(boxes):
    boxes = list(boxes)
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))


class _Copier:
    def __init__(self, src, dst, page_xref, source_page_xref):
        self.src, self.dst = src, dst
        self.page_xref, self.source_page_xref = page_xref, source_page_xref
        self.done = {}
        self.kids = {}  # copied field (source xref): its copied kids, in source order

    def value(self, text):
        """A value's text with every reference it holds copied and renumbered."""
        return _REF.sub(lambda m: self.ref(int(m.group(1))), text)

    def ref(self, xref):
        if xref == self.source_page_xref:
            return "%d 0 R" % self.page_xref
        copied = self.copy(xref)
        return "%d 0 R" % copied if copied else "null"

    def copy(self, xref, parent_of=None):
        if xref in self.done:
            return self.done[xref]
        if xref <= 0 or xref >= self.src.xref_length():
            return None
        kind = self.src.xref_get_key(xref, "Type")[1]
        if kind in ("/Page", "/Pages", "/Catalog"):
            self.done[xref] = None
            return None
        new = self.dst.get_new_xref()
        self.done[xref] = new
        keys = self.src.xref_get_keys(xref)
        if not keys and not self.src.xref_is_stream(xref):
            self.dst.update_object(new, self.value(self.src.xref_object(xref, compressed=True)))
            return new
        stream = self.src.xref_is_stream(xref)
        raw = stream and self.src.xref_get_key(xref, "Filter")[1] not in ("null", "/FlateDecode")
        entries = []
        for key in keys:
            if stream and key in _STREAM_KEYS:
                continue
            k, text = self.src.xref_get_key(xref, key)
            if key == "P":
                text = "%d 0 R" % self.page_xref
            elif key == "Parent" and k == "xref":
                parent = _refs(text)[0]
                self.kids.setdefault(parent, [])
                copied = self.copy(parent)
                if copied is None:
                    continue
                self.kids[parent].append((xref, new))
                text = "%d 0 R" % copied
            elif key == "Kids":
                self.kids.setdefault(xref, [])
                continue  # set once every widget of the page is in
            elif k == "string":
                text = fitz.get_pdf_str(text)  # handed out decoded
            else:
                text = self.value(text)
            entries.append("/%s %s" % (key, text))
        self.dst.update_object(new, "<<%s>>" % " ".join(entries))
        if stream:
            if raw:
                # Written as it is; writing a stream drops its filter, which goes back after.
                self.dst.update_stream(new, self.src.xref_stream_raw(xref), compress=False)
                for key in ("Filter", "DecodeParms"):
                    kind, text = self.src.xref_get_key(xref, key)
                    if kind != "null":
                        self.dst.xref_set_key(new, key, self.value(text))
            else:
                self.dst.update_stream(new, self.src.xref_stream(xref))
        return new


def carry_widgets(src, src_page, dst, dst_page):
    """Copies `src_page`'s widgets into `dst_page` with their fields; the number copied."""
    widgets = [x for x in _annots(src, src_page.xref) if src.xref_get_key(x, "Subtype")[1] == "/Widget"]
    if not widgets or any(dst.xref_get_key(x, "Subtype")[1] == "/Widget" for x in _annots(dst, dst_page.xref)):
        return 0  # none, or the copy has them already
    copier = _Copier(src, dst, dst_page.xref, src_page.xref)
    new = [copier.copy(x) for x in widgets]
    for field, kids in copier.kids.items():
        if field in copier.done and copier.done[field]:
            dst.xref_set_key(copier.done[field], "Kids", "[%s]" % " ".join("%d 0 R" % n for _, n in kids))
    tops = [n for x, n in copier.done.items() if n and x in widgets + list(copier.kids)
            and src.xref_get_key(x, "Parent")[0] == "null"]
    annots = _annots(dst, dst_page.xref) + [n for n in new if n]
    dst.xref_set_key(dst_page.xref, "Annots", "[%s]" % " ".join("%d 0 R" % n for n in annots))
    entries = ["/Fields [%s]" % " ".join("%d 0 R" % n for n in tops)]
    catalog = src.pdf_catalog()
    kind, text = src.xref_get_key(catalog, "AcroForm")
    form = _refs(text)[0] if kind == "xref" else None
    for key in _FORM_KEYS:
        k, value = src.xref_get_key(form, key) if form else src.xref_get_key(catalog, "AcroForm/" + key)
        if k != "null":
            entries.append("/%s %s" % (key, copier.value(value)))
    dst.xref_set_key(dst.pdf_catalog(), "AcroForm", "<<%s>>" % " ".join(entries))
    return len(widgets)


# --- links ------------------------------------------------------------------------------------


def carry_links(src, src_page, dst, dst_page):
    """Copies the links of `src_page` into `dst_page` (a copy made without them) as the source
    has them: each /Link annotation with its own keys (its action as it stands, a URI staying a
    URI whatever it names; its /Border, /BS, /C, /H, /QuadPoints), the number copied. A link into
    the document gets a /Dest: its own page's object for this page, else the target page by
    number, counted from 0 in the source (a single-page file has no other page to point at; the
    merged document keeps the source's page order and turns the number into that page); a link
    whose target page cannot be told is left out."""
    xrefs = [x for x in _annots(src, src_page.xref) if src.xref_get_key(x, "Subtype")[1] == "/Link"]
    if not xrefs:
        return 0
    listed = _links_by_xref(src, src_page, xrefs)
    copier = _Copier(src, dst, dst_page.xref, src_page.xref)
    targets, added = {}, []
    for xref in xrefs:
        link = listed.get(xref)
        dest = None
        if _goes_inside(src, xref) or link is not None and link.get("kind") == fitz.LINK_GOTO:
            named = _named_view(link)
            number = named[0] if named else link.get("page") if link is not None else None
            if not isinstance(number, int) or not 0 <= number < src.page_count:
                continue
            if number not in targets:
                targets[number] = ~src[number].transformation_matrix
            page = "%d 0 R" % dst_page.xref if number == src_page.number else "%d" % number
            if named:
                dest = "[%s %s]" % (page, _view(named[1], named[2], targets[number]))
            else:
                to = fitz.Point(link.get("to") or (0, 0)) * targets[number]
                dest = "[%s /XYZ %.3f %.3f null]" % (page, to.x, to.y)
        entries = []
        for key in src.xref_get_keys(xref):
            if key in _LINK_DROPPED or dest is not None and key in ("A", "Dest"):
                continue
            kind, text = src.xref_get_key(xref, key)
            if key == "P":
                text = "%d 0 R" % dst_page.xref
            elif kind == "string":
                text = fitz.get_pdf_str(text)  # handed out decoded
            else:
                text = copier.value(text)
            entries.append("/%s %s" % (key, text))
        if dest is not None:
            entries.append("/Dest " + dest)
        new = dst.get_new_xref()
        dst.update_object(new, "<<%s>>" % " ".join(entries))
        added.append(new)
    annots = _annots(dst, dst_page.xref) + added
    dst.xref_set_key(dst_page.xref, "Annots", "[%s]" % " ".join("%d 0 R" % n for n in annots))
    return len(added)


# How MuPDF names a named destination it resolved: "#page=25&view=Fit", "#page=3&zoom=0,72,90".
_NAMED_VIEW = re.compile(r"#?page=(\d+)(?:&(view|zoom)=([A-Za-z]*)((?:,?[-+.\deE]+|,nan)*))?$")


def _named_view(link):
    """(target page counted from 0, view, numbers) of a link to a named destination, as MuPDF
    resolved it into the link's name; None for any other link."""
    if link is None or link.get("kind") != fitz.LINK_NAMED:
        return None
    found = _NAMED_VIEW.match(link.get("name") or "")
    if not found:
        return None
    if found.group(2) == "zoom":
        view, numbers = "zoom", found.group(3) + found.group(4)
    else:
        view, numbers = found.group(3) or "", found.group(4) or ""
    values = []
    for v in numbers.strip(",").split(","):
        try:
            values.append(float(v))
        except ValueError:
            pass
    return int(found.group(1)) - 1, view, values


def _view(view, values, to_pdf):
    """The view of a destination (after its page) from MuPDF's form of it, its points (in the
    page's space, as MuPDF gives them) taken through `to_pdf`; a view not told goes to the page."""
    if view in ("Fit", "FitB"):
        return "/" + view
    if view in ("FitH", "FitBH") and values and values[0] == values[0]:
        return "/%s %.3f" % (view, (fitz.Point(0, values[0]) * to_pdf).y)
    if view == "zoom" and len(values) == 3 and values[1] == values[1] and values[2] == values[2]:
        to = fitz.Point(values[1], values[2]) * to_pdf
        zoom = "%.4g" % (values[0] / 100.0) if values[0] == values[0] and values[0] > 0 else "null"
        return "/XYZ %.3f %.3f %s" % (to.x, to.y, zoom)
    return "/XYZ null null null"


def _links_by_xref(doc, page, xrefs):
    """The page's links as get_links() resolves them, by the xref of their annotation (of
    `xrefs`). get_links() names no xref where it leaves out a link it cannot resolve: a link
    is then its annotation's by its rect, the first in order within half a point."""
    links = page.get_links()
    out = {l["xref"]: l for l in links if l.get("xref")}
    rest = [l for l in links if not l.get("xref") and l.get("from") is not None]
    for xref in xrefs:
        if xref in out or not rest:
            continue
        rect = _annot_area(doc, xref, page)
        if rect is None:
            continue
        for k, link in enumerate(rest):
            if all(abs(a - b) <= 0.5 for a, b in zip(rect, fitz.Rect(link["from"]))):
                out[xref] = rest.pop(k)
                break
    return out


# What a copied link leaves behind: its place in the source's structure tree and its popup.
_LINK_DROPPED = ("StructParent", "Popup", "Parent", "IRT")


def _goes_inside(src, xref):
    """Whether a link points into its own document (a /Dest, or a GoTo action)."""
    if src.xref_get_key(xref, "Dest")[0] != "null":
        return True
    return src.xref_get_key(xref, "A/S")[1] == "/GoTo"


class Underline(typing.NamedTuple):
    """A link's underline as the source draws it under the link's text."""

    rect: fitz.Rect
    depth: float  # under the baseline, in ems
    colour: tuple
    width: float  # the stroke's


class LinkMove(typing.NamedTuple):
    """A link of a re-set unit: its new area, and the placed text it covers for the colour."""

    link: dict  # as page.get_links() gives it
    rects: list  # where its text is now, one a line
    baselines: list
    unit_id: str
    spans: list  # (line index, first char, end char) of the linked text in the placement
    rgb: tuple  # the linked text's source colour
    underline: Underline  # the source's underline under the old text, or None
    size: float  # the size the text is set at now


class LineSetting(typing.NamedTuple):
    """How the placed lines of a page are set: set_width(unit, text, placement, line, end) is the
    width of a placed line up to a character, as it is set; ascent and descent the fonts' line
    box in ems."""

    set_width: typing.Callable
    ascent: float
    descent: float


def _rgb(color):
    color = int(color or 0)
    return ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0


def _find(line, wanted):
    """(start, end) of the first run of `line` whose characters other than spaces are `wanted`."""
    for start, ch in enumerate(line):
        if ch != wanted[0]:
            continue
        i, j = start, 0
        while i < len(line) and j < len(wanted):
            if line[i] == " ":
                i += 1
                continue
            if line[i] != wanted[j]:
                break
            i, j = i + 1, j + 1
        if j == len(wanted):
            return start, i
    return None


def _underline(drawings, rect, baseline, size):
    """A thin horizontal stroke or fill just under the baseline of `rect`'s text, as a link's
    underline is drawn (Underline)."""
    for drawing in drawings:
        r = fitz.Rect(drawing["rect"])
        if r.height <= max(1.5, 0.15 * size) and r.x0 >= rect.x0 - 1 and r.x1 <= rect.x1 + 1 \
                and r.width >= 0.5 * rect.width and baseline - 0.1 * size <= (r.y0 + r.y1) / 2 <= baseline + 0.4 * size:
            colour = drawing.get("color") or drawing.get("fill") or (0, 0, 0)
            return Underline(r, ((r.y0 + r.y1) / 2 - baseline) / size, colour, drawing.get("width") or r.height)
    return None


def _colour_in(glyphs, area):
    """The colour most of `glyphs` (_glyphs: centres, colours) inside `area` are painted in."""
    centres, colours = glyphs
    if not colours:
        return None
    x, y = centres[:, 0], centres[:, 1]
    inside = numpy.flatnonzero((area.x0 <= x) & (x <= area.x1) & (area.y0 <= y) & (y <= area.y1))
    counts = {}
    for k in inside.tolist():
        counts[colours[k]] = counts.get(colours[k], 0) + 1
    return _rgb(max(counts, key=counts.get)) if counts else None


def _glyphs(lines):
    """The centres (an n x 2 array) and colours (a list) of the glyphs of the page's text lines
    (velmora_page_lines.text_lines, which leaves out spaces)."""
    centres = [(ch.centre_x, ch.centre_y) for l in lines for ch in l.chars]
    colours = [c for l in lines for c in l.colours]
    return numpy.array(centres, dtype=float).reshape(-1, 2), colours


def _single(values):
    """`values` in single precision, as fitz tests points and rects (Rect.contains, .intersects)."""
    return numpy.array(values, dtype=numpy.float32).reshape(-1, len(values[0]) if len(values) else 4)


def _inside(centres, rect):
    """Which of `centres` (_single) Rect.contains(point) finds in `rect`: x0 <= x < x1."""
    x0, y0, x1, y1 = _single([tuple(rect)])[0]
    x, y = centres[:, 0], centres[:, 1]
    return (x >= x0) & (x < x1) & (y >= y0) & (y < y1)


def _meeting(rects, rect):
    """Which of `rects` (_single) Rect.intersects(`rect`): both not empty, overlapping inside."""
    x0, y0, x1, y1 = _single([tuple(rect)])[0]
    if not (x0 < x1 and y0 < y1):
        return numpy.zeros(len(rects), dtype=bool)
    a0, b0, a1, b1 = rects[:, 0], rects[:, 1], rects[:, 2], rects[:, 3]
    return (a0 < a1) & (b0 < b1) & (a0 < x1) & (x0 < a1) & (b0 < y1) & (y0 < b1)


def _annot_area(doc, xref, page):
    """Where an annotation's /Rect stands on the page (page coordinates), None where it holds
    no plain rectangle."""
    kind, text = doc.xref_get_key(xref, "Rect")
    if kind != "array":
        return None
    try:
        return (fitz.Rect([float(v) for v in text.strip("[]").split()]) * page.transformation_matrix).normalize()
    except (ValueError, TypeError):
        return None


def _page_links(page):
    """The page's links as get_links() gives them, and those it passes over: a link carried to
    another page by number (carry_links) names a page this single-page copy does not have."""
    links = page.get_links()
    listed = {l.get("xref") for l in links}
    doc = page.parent
    for xref in _annots(doc, page.xref):
        if xref in listed or doc.xref_get_key(xref, "Subtype")[1] != "/Link":
            continue
        area = _annot_area(doc, xref, page)
        if area is not None and not area.is_empty:
            links.append({"kind": fitz.LINK_GOTO, "xref": xref, "from": area})
    return links


def link_moves(page, placed, lines, setting, objects=None, drawn=None):
    """Where the links of the re-set units go. `placed` is a velmora_layout.Placed a unit;
    `lines` the source page's text lines (velmora_page_lines); `setting` the LineSetting of the
    placed lines; `objects` the page's held runs (velmora_math.PageObjects): a link over one goes
    with it; `drawn` a page that draws what `page` draws, to read the underlines of (the source
    page a copy was made of, where MuPDF has the fonts loaded already)."""
    links = [l for l in _page_links(page) if l.get("from") is not None]
    if not links or not placed:
        return []
    moves, glyphs, drawings = [], None, None
    texts = _UnitTexts(placed, lines)
    for link in links:
        area = fitz.Rect(link["from"])
        for k in numpy.flatnonzero(_meeting(texts.boxes, area)).tolist():
            unit, text, placement = placed[k]
            chars, centres = texts.chars(k)
            at = numpy.flatnonzero(_inside(centres, area)).tolist()
            linked = [chars[i] for i in at]
            if not linked:
                continue
            held = _held_in(objects, unit, area, placement)
            shares = dict(held)
            spans = [span for span, _ in held] or _linked_spans(placement, linked, chars) \
                or _share_spans(placement, at[0], at[-1] + 1, len(chars))
            size = placement.size
            rects = []
            for i, start, end in spans:
                x, y = placement.origins[i]
                x0 = x + setting.set_width(unit, text, placement, i, start)
                x1 = x + setting.set_width(unit, text, placement, i, end)
                if (i, start, end) in shares:  # (the part of a held run the link covers)
                    f0, f1 = shares[(i, start, end)]
                    x0, x1 = x0 + f0 * (x1 - x0), x0 + f1 * (x1 - x0)
                rects.append(fitz.Rect(x0, y - setting.ascent * size, x1, y + setting.descent * size))
            if glyphs is None:
                glyphs = _glyphs(lines)
            rgb = _colour_in(glyphs, area)
            source_size = statistics.median(ch.size for ch in linked)
            if drawings is None:
                drawings = (drawn or page).get_drawings()
            underline = _underline(drawings, area, statistics.median(ch.origin_y for ch in linked), source_size)
            moves.append(LinkMove(link, rects, [placement.origins[i][1] for i, _, _ in spans], unit.unit_id,
                                  spans, rgb, underline, size))
            break
    return moves


class _UnitTexts:
    """The source characters of the placed units, looked up by the links over them."""

    def __init__(self, placed, lines):
        self.placed, self.lines = placed, lines
        self.areas = [fitz.Rect(unit.bbox) + (-0.5, -0.5, 0.5, 0.5) for unit, _, _ in placed]
        self.boxes = _single([tuple(b) for b in self.areas])
        self._line_boxes = _single([tuple(l.rect) for l in lines])
        self._centres = {}  # a line's char centres, _single
        self._chars = {}  # unit id: its characters and their centres

    def chars(self, k):
        """The characters of the unit of placed[k] (worked out once a unit: a page of
        references has many links) and their centres (_single)."""
        unit = self.placed[k].unit
        found = self._chars.get(unit.unit_id)
        if found is None:
            own = [fitz.Rect(r) + (-0.5, -0.5, 0.5, 0.5) for r in velmora_layout.regions(unit)]
            chars, centres = [], []
            for j in numpy.flatnonzero(_meeting(self._line_boxes, self.areas[k])).tolist():
                at = self._centres.get(j)
                if at is None:
                    at = self._centres[j] = _single([(ch.centre_x, ch.centre_y) for ch in self.lines[j].chars])
                mine = numpy.zeros(len(at), dtype=bool)
                for r in own:
                    mine |= _inside(at, r)
                chars += [self.lines[j].chars[i] for i in numpy.flatnonzero(mine).tolist()]
                centres.append(at[mine])
            centres = numpy.concatenate(centres) if centres else numpy.zeros((0, 2), dtype=numpy.float32)
            found = self._chars[unit.unit_id] = chars, centres
        return found


def _linked_spans(placement, linked, chars):
    """(line, start, end) of the linked characters (of the unit's `chars`) in the placement:
    every line where the link covers the unit, else the first run of the linked text."""
    if len(linked) >= _WHOLE_UNIT * len(chars):
        return [(i, 0, len(line)) for i, line in enumerate(placement.lines)]
    wanted = "".join(ch.char for ch in linked)
    for i, line in enumerate(placement.lines):
        found = _find(line, wanted)
        if found:
            return [(i, found[0], found[1])]
    return []


def _share_spans(placement, first, end, total):
    """(line, start, end) of the placed text that stands where characters `first`..`end` stand
    in the unit's `total`: where linked words were translated, which words of the translation
    are theirs cannot be told, so the link takes the same share of the translation, at the same
    place in it, and never stays over what now stands at its old place."""
    lengths = [len(line) for line in placement.lines]
    count = sum(lengths)
    if not count or not total:
        return []
    a = min(count - 1, int(first * count / total))
    b = max(a + 1, min(count, int(round(end * count / total))))
    spans, at = [], 0
    for i, length in enumerate(lengths):
        start, stop = max(a, at) - at, min(b, at + length) - at
        line = placement.lines[i]
        while start < stop and line[start] == " ":
            start += 1
        while stop > start and line[stop - 1] == " ":
            stop -= 1
        if start < stop:
            spans.append((i, start, stop))
        at += length
    return spans


def _held_in(objects, unit, area, placement):
    """((line, start, end), (first, last)) of each of a unit's held runs whose source stood
    under a link area, where its translation sets it, with the share of the run's width the
    link covers, from its left end (a list of names held as one run, one of them a link)."""
    if objects is None:
        return []
    spans = []
    for i, line in enumerate(placement.lines):
        for k, ch in enumerate(line):
            item = objects.item(ch)
            if item is not None and item.unit_id == unit.unit_id:
                run = item.run
                x0, y0, x1, y1 = run.x0, run.y0, run.x1, run.y1
                if area.contains(((x0 + x1) / 2, (y0 + y1) / 2)):
                    width = max(x1 - x0, 1e-6)
                    share = (max(0.0, (area.x0 - x0) / width), min(1.0, (area.x1 - x0) / width))
                    spans.append(((i, k, k + 1), share if share[1] > share[0] else (0.0, 1.0)))
    return spans


def apply_link_moves(doc, page, moves):
    """Moves each link's area to its text and draws its underline there (after the removal of
    the old one, which velmora_removal_job does)."""
    to_pdf = ~page.transformation_matrix
    ops = []
    for move in moves:
        if not move.rects:
            continue
        whole = fitz.Rect(move.rects[0])
        for r in move.rects[1:]:
            whole |= r
        xref = move.link.get("xref")
        if not xref:
            continue
        pdf = whole * to_pdf
        doc.xref_set_key(xref, "Rect", "[%.3f %.3f %.3f %.3f]" % (pdf.x0, pdf.y0, pdf.x1, pdf.y1))
        if doc.xref_get_key(xref, "QuadPoints")[0] != "null":
            quads = []
            for r in move.rects:
                q = fitz.Rect(r).quad * to_pdf
                quads += [q.ul, q.ur, q.ll, q.lr]
            doc.xref_set_key(xref, "QuadPoints", "[%s]" % " ".join("%.3f %.3f" % (p.x, p.y) for p in quads))
        if move.underline is not None:
            _, depth, colour, width = move.underline
            rgb = tuple(colour)[:3] if len(colour) >= 3 else (colour[0],) * 3
            ops.append("%.4g %.4g %.4g RG %.3f w" % (rgb + (width,)))
            for r, baseline in zip(move.rects, move.baselines):
                y = baseline + depth * move.size
                a, b = fitz.Point(r.x0, y) * to_pdf, fitz.Point(r.x1, y) * to_pdf
                ops.append("%.3f %.3f m %.3f %.3f l S" % (a.x, a.y, b.x, b.y))
    if ops:
        xref = doc.get_new_xref()
        doc.update_object(xref, "<<>>")
        doc.update_stream(xref, ("q\n%s\nQ\n" % "\n".join(ops)).encode("ascii"))
        contents = page.get_contents()
        doc.xref_set_key(page.xref, "Contents", "[%s]" % " ".join("%d 0 R" % x for x in contents + [xref]))


def coloured(line, ranges, base):
    """The pieces of `line` with the colour each is set in (None: the one in use goes on):
    `ranges` (first char, end char, rgb) in theirs, the rest in `base`; a line that ends in a
    colour of its own ends with an empty piece that puts `base` back."""
    if not ranges:
        return [(line, None)]
    out, at = [], 0
    for start, end, rgb in sorted(ranges):
        if rgb is None or start < at or start >= end:
            continue
        if start > at:
            out.append((line[at:start], base if out else None))
        out.append((line[start:end], tuple(rgb)))
        at = end
    out.append((line[at:], base))
    return out
