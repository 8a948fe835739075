"""One translated page: the source page with its translated units' text replaced.

For each page, from a fresh single-page copy of the source (with its form widgets and its links
to other pages carried over, velmora_forms):
1. each translation is laid out in its unit's box (velmora_layout) with the carried fonts'
   own widths (velmora_fonts), in the room the page leaves it (velmora_room): widened to the
   right up to the next thing on its lines (a TOC title over the first dots of its leader), then
   lengthened into the free room below it, and only then shrunk, not below 0.6 of its source
   size; units of one source size come out at one size; a translation that does not fit even so
   keeps its source text;
2. the glyphs of the units being replaced are taken out of the page's content stream, in rounds
   until the page comes out clean (velmora_page_removal): a unit whose removal does not, or
   whose held run (velmora_math) got none of the removed glyphs, keeps its source and counts as
   a fallback;
3. the translations are written in one content stream (velmora_page_text); a link whose text
   moved is moved with it, in its source colour, with its underline.
"""

import collections
import functools
import os
import re
import statistics

import fitz

from . import (velmora_code, velmora_font_widths, velmora_forms, velmora_layout, velmora_marks, velmora_math,
               velmora_page_lines, velmora_page_removal, velmora_page_text, velmora_room, velmora_styles)

_HEADING_RATIO = 1.15
_CLASS_FLOOR = 0.8  # one tight unit does not pull a page's paragraphs of its size below this
_CLASS_SPREAD = 1.08  # sizes of one class differ by less than this ratio (the eye sees 10%)
# Below the class floor a tight paragraph pulls its siblings down with it to this; one tighter
# still keeps its source, unless such units hold most of the class's text (then all shrink alike).
_CLASS_LOWEST = 0.7


class RunReads:
    """What the renders of one prepared run share of its source: the streams its pages read
    their copies' text through, and its fonts' width tables."""

    def __init__(self):
        self.copies = velmora_page_lines.CopyReading()
        self.widths = velmora_font_widths.WidthTables()


def _fresh_page(src, page_number):
    """A one-page copy of page `page_number` of the open source `src`."""
    doc = fitz.open()
    # (Without the links, which insert_pdf would make again from what it reads of them: a
    # file or relative URI made a Launch action, the border made its own.)
    doc.insert_pdf(src, from_page=page_number - 1, to_page=page_number - 1, links=False)
    velmora_forms.carry_links(src, src[page_number - 1], doc, doc[0])
    velmora_forms.carry_widgets(src, src[page_number - 1], doc, doc[0])
    return doc, doc[0]


def reading_page(src, page_number):
    """The source page, where what MuPDF reads of a copy (its drawings, its text once its
    contents are put in) can be read of it: a page without annotations, fields or rotation,
    whose contents are a stream or an array of them. MuPDF has the source's fonts loaded
    already, and loads them again into every copy. None for other pages."""
    page = src[page_number - 1]
    if page.first_annot is not None or page.first_widget is not None or page.rotation \
            or src.xref_get_key(page.xref, "Contents")[0] not in ("xref", "array"):
        return None
    return page


def packed_lines(blocks, page=None):
    """The text lines of a page from its text blocks (or of `page` itself), in marshal's types
    (unpacked_lines reads them)."""
    return [(tuple(line.rect), line.baseline, line.size, [tuple(ch) for ch in line.chars], line.mono_sizes,
             line.colours) for line in velmora_page_lines.text_lines(page, blocks=blocks)]


def unpacked_lines(packed):
    return [velmora_page_lines.Line(fitz.Rect(rect), baseline, size, list(velmora_page_lines.chars_of(chars)),
                                    mono_sizes, colours)
            for rect, baseline, size, chars, mono_sizes, colours in packed]


def page_room(page, units, lines, reading=None):
    """velmora_room.page_room in marshal's types, as a helper hands it on. `reading`: the
    source page the copy `page` draws as (reading_page)."""
    return velmora_room.page_room(page, units, lines, reading).packed()


def render_page(run, page_number, translations, output_dir, placeholder):
    units = [u for u in run.units if u.page_number == page_number]
    result = {
        "pageNumber": page_number,
        "status": "no_text" if not units else "translated",
        "sourceUnitCount": len(units),
        "translatedUnitCount": 0,
        "sourceChars": sum(u.source_chars for u in units),
        "translatedChars": 0,
        "fallbackUnitCount": 0,
        "emptyTranslationCount": 0,
        "placeholderMismatchCount": 0,
    }
    missed = _text_not_found(run.source_doc()[page_number - 1], units, run.text_blocks.get(page_number - 1))
    if missed is not None:
        _untranslated(result, "text-not-found", missed)
    # A scan whose invisible layer is painted from form objects (as ocrmypdf grafts it) keeps
    # that layer as it is: nothing of it shows, and the translations are set over the scan.
    keep_layer = bool(units) and all(u.scan for u in units) and not _shows_text(run.source_doc(), page_number)
    if _left_as_it_is(run, page_number, units, result, keep_layer):
        return result
    work = _PageWork(run, page_number, units)
    work.keep_layer = keep_layer
    why = result["_why"] = collections.Counter()  # of each unit that keeps its source: why
    candidates = _candidates(work, translations, placeholder, result)
    work.open()
    placed = work.set(candidates, result) if candidates else []
    for unit, _, _ in placed:
        result["translatedUnitCount"] += 1
        result["translatedChars"] += len(translations[unit.unit_id])
    del result["_why"]
    kept = _mostly_kept(units, {unit.unit_id for unit, _, _ in placed}, why)
    if kept is not None and missed is None:
        _untranslated(result, "units-fell-back", kept)
    _save(run, work.doc, page_number, output_dir, result)
    return result


# A page is no translated page, and says why (its render is made as ever), where its text layer
# holds this many letters more than its units, or where most of what it has to translate keeps
# its source.
_MISSED_SHARE = 0.5  # of the layer's letters, at least, in no unit
_MISSED_LETTERS = 100  # and at least this many
_KEPT_SHARE = 0.5  # of the letters to translate: more kept in the source fails the page


def _untranslated(result, reason, detail):
    """Says in `result` that its page is left untranslated for `reason`, told in `detail`."""
    result.update(untranslatedReason=reason, untranslatedDetail=detail)


def _letters(text):
    # (a contents entry's leader dots are nothing to translate; map: a page's text layer is
    # thousands of characters, read at every render)
    return sum(map(str.isalnum, text))


def _text_not_found(page, units, blocks=None):
    """Why the page's text layer is not what its units hold (most of its letters are in none
    of them), None where it is. `blocks`: the page's text blocks (rawdict) where the prepare
    read them, which hold the letters of its text layer."""
    if blocks is None:
        layer = _letters(page.get_text())
    else:
        layer = _letters("".join([ch["c"] for block in blocks for line in block.get("lines", ())
                                  for span in line["spans"] for ch in span["chars"]]))
    if layer < _MISSED_LETTERS:
        return None
    found = sum(_letters(velmora_marks.PLACEHOLDER.sub("", u.source_text))
                + sum(_letters(o.text) for o in u.objects or ()) for u in units)
    if layer - found < max(_MISSED_LETTERS, _MISSED_SHARE * layer):
        return None
    return "%d of the %d letters of the page's text layer are in no text unit" % (layer - found, layer)


_WHY = [("empty", "with an empty answer"), ("placeholders", "whose answer breaks its placeholders"),
        ("unsettable", "with a character no font has"), ("unfit", "too long for its box"),
        ("unclean", "whose glyphs could not be taken out of the page cleanly")]


def _mostly_kept(units, placed, why):
    """Why most of the page's text to translate keeps its source (`placed`: the ids of the
    units set; `why`: counts of the reasons of the others), None where most of it is set."""
    wanted = [u for u in units if u.requires_translation and u.source_text.strip()]
    total = sum(_letters(u.source_text) for u in wanted)
    kept = [u for u in wanted if u.unit_id not in placed]
    if not kept or sum(_letters(u.source_text) for u in kept) <= _KEPT_SHARE * total:
        return None
    reasons = ", ".join("%d %s" % (why[key], words) for key, words in _WHY if why.get(key))
    return "%d of %d units to translate kept their source text%s" % (len(kept), len(wanted),
                                                                     ": %s" % reasons if reasons else "")


class _PageWork:
    """The render work of one page: the copy of the source page being changed, what was read
    of the source page (its text lines, its content as the glyph removal reads it, the room its
    units have), and the page's fonts and held runs."""

    def __init__(self, run, page_number, units):
        self.run, self.page_number, self.units = run, page_number, units
        self.reads = run.reads  # RunReads
        self.inline = {}  # unit id: the inline marks of its text to set
        self.objects = velmora_math.PageObjects()
        self.fonts = velmora_styles.PageStyles(run.fonts, self.inline, self.objects)
        self.doc = self.page = self.reading = None
        self.keep_layer = False  # whether the units' glyphs stay on the page (velmora_scan)
        self.lines = self.room = self.content = self.hand = None
        self.chars = ""  # of every candidate: the characters the fonts' line metrics are of
        # What the prepare read of the page for its render (the run's take_text_blocks and
        # take_read_ahead), where it did.
        self._blocks = self._held_lines = self._held_room = None

    def open(self):
        """Opens the page's copy and takes what the prepare read of the page for its render."""
        src = self.run.source_doc()
        self.doc, self.page = _fresh_page(src, self.page_number)
        self.reading = reading_page(src, self.page_number)
        self._blocks = self.run.take_text_blocks(self.page_number)
        self._held_lines, self.content, self._held_room = self.run.take_read_ahead(self.page_number)

    def set(self, candidates, result):
        """Lays the candidates out, takes their source glyphs out of the page and writes the
        translations of those that fit and came out clean; those placed (velmora_layout.Placed)."""
        self._read(candidates)
        fonts = self.fonts
        # The font subsets and the glyph removal are begun by helpers as they go where every
        # candidate fits, while the layout here finds out whether they do.
        fonts.prefetch(*velmora_page_text.embedded(fonts, [(u, t, None) for u, t in candidates], self.chars))
        self.hand = self.run.removal_helper(self.page_number)
        early = velmora_page_removal.early_removal(self, candidates) if not self.keep_layer else None
        placed = self._placed(candidates)
        result["fallbackUnitCount"] += len(candidates) - len(placed)  # too long even at the floor
        result["_why"]["unfit"] += len(candidates) - len(placed)
        ascent, descent = fonts.line_box(self.chars)
        moves = velmora_forms.link_moves(self.page, placed, self.lines, velmora_forms.LineSetting(
            fonts.set_width, ascent, descent), self.objects, self.reading)
        placed, moves, made = self._remove(placed, moves, early, result) if not self.keep_layer else (placed, moves, [])
        if placed:
            velmora_page_text.put_text(self.doc, self.page, made[0] if made else velmora_page_text.page_text(
                self.doc, self.page, fonts, placed, self.chars, moves))
            velmora_forms.apply_link_moves(self.doc, self.page, moves)
        return placed

    def _read(self, candidates):
        # Of the source page where there is one (as for the drawings, and the check): MuPDF 1.21
        # writes past a copy's small xref table when the source looks up a shading after the
        # copy's content has run (a heap overrun, then a crash), and the copy is the source page
        # as it is until the removal.
        lines = self._held_lines
        if lines is None:
            lines = velmora_page_lines.text_lines(self.reading or self.page, blocks=self._blocks)
        # What a helper worked out of the source page is the copy's where the copy draws as it
        # does (reading), for the units it was worked out for.
        room = self._held_room
        if room is None or self.reading is None or room[0] != velmora_room.unit_keys(self.units):
            room = page_room(self.page, self.units, lines, self.reading)
        self.lines, self.room = lines, velmora_room.PageRoom.unpacked(room)
        self.chars = "".join(text for _, text in candidates)

    def _placed(self, candidates):
        """The candidates that fit, placed, in their order."""
        metrics = self.room.metrics
        self.objects.measure({unit_id: m.size for unit_id, m in metrics.items()})
        coded = [u for u, _ in candidates if "code" in self.inline.get(u.unit_id, ())]
        self.fonts.code_scales.update(velmora_room.code_scales(coded, self.lines, metrics))
        layout = _PageLayout(self).place(candidates)
        return [velmora_layout.Placed(u, t, layout[u.unit_id]) for u, t in candidates if u.unit_id in layout]

    def _remove(self, placed, moves, early, result):
        """Removal rounds until the page comes out clean: (the units left placed, their link
        moves, the page's text where it was made while a helper took the glyphs out)."""
        made = []
        # Each round that is not clean drops the units it found at fault, so the rounds end.
        while placed:
            made = []
            meanwhile = functools.partial(velmora_page_text.text_meanwhile, made, self.doc, self.page, self.fonts,
                                          placed, self.chars, moves)
            bad, removed, moves = velmora_page_removal.removal_round(self, placed, moves, meanwhile, early)
            early = None
            if bad is None:
                break
            result["fallbackUnitCount"] += len(bad)
            result["_why"]["unclean"] += len(bad)
            placed = [p for i, p in enumerate(placed) if i not in bad]
            if removed:
                self.doc.close()
                self.doc, self.page = _fresh_page(self.run.source_doc(), self.page_number)
        return placed, moves, made


_LEADER = re.compile(r"(?:\.\s?){4}")
_LEADER_RUN = re.compile(r"\.(?:\s?\.){3,}")
_ENTRY_TAIL = 10  # characters after a contents entry's leader, at most
_PAGE_NUMBER = re.compile(r"\d{1,4}|[ivxlc]{1,6}|[IVXLC]{1,6}")


def _centred(unit, units, page_width):
    """Whether a one-line unit stands centred on the page (a title, a centred caption): alone in
    its row, since a list item beside its bullet may fill the column to the same middle, and not
    starting at the left edge of a paragraph of the page, as a one-line paragraph of the column
    does whose end happens to fall near the same middle."""
    x0, y0, x1, y1 = unit.bbox
    if _LEADER.search(unit.source_text):
        return False  # a contents entry with its leader (as OCR reads one), set from its left
    if not (x1 - x0 < 0.8 * page_width and abs((x0 + x1) / 2 - page_width / 2) < 0.02 * page_width
            and x0 > 0.15 * page_width):
        return False
    for other in units:
        ox0, oy0, ox1, oy1 = other.bbox
        if other is unit:
            continue
        if min(y1, oy1) - max(y0, oy0) > 0.5 * min(y1 - y0, oy1 - oy0):
            return False
        if abs(ox0 - x0) < 1.0 and oy1 - oy0 > 1.8 * (y1 - y0) and ox1 > x1:
            return False
    return True


class _PageLayout:
    """The placements of a page's candidates: body text first, then headings, which keep above
    the body size; units of one source size come out at one size (_one_size). List items after
    a drawn bullet (velmora_lists) are never centred."""

    def __init__(self, work):
        self.fonts, self.units, self.room = work.fonts, work.units, work.room
        self.page_width = work.page.mediabox.width
        self.index = {u.unit_id: i for i, u in enumerate(self.units)}

    def place(self, candidates):
        """{unit id: Placement} of the candidates that fit."""
        metrics = self.room.metrics
        ascent, descent = self.fonts.line_box("".join(text for _, text in candidates))
        weights = [(metrics[unit.unit_id].size, max(1, len(unit.source_text))) for unit, _ in candidates]
        body = velmora_page_lines.median(weights) if weights else 10.0
        placed = {}
        headings, body_units = [], []
        for unit, text in candidates:
            setting = velmora_layout.setting(text, self.fonts.widths_for(unit), ascent, descent)
            if metrics[unit.unit_id].size > _HEADING_RATIO * body:
                headings.append((unit, setting))
                continue
            placement = velmora_layout.fit(self._box(unit), setting)
            if placement is not None:
                placed[unit.unit_id] = placement
                body_units.append((unit, setting))
        self._one_size(body_units, placed)
        body_sizes = [placed[u.unit_id].size for u, _ in body_units if u.unit_id in placed]
        body_set = statistics.median(body_sizes) if body_sizes else body
        for unit, setting in headings:
            box = self._box(unit)
            placement = velmora_layout.fit(box, setting, floor=body_set * _HEADING_RATIO) or \
                velmora_layout.fit(box, setting)
            if placement is not None:
                placed[unit.unit_id] = placement
        self._one_size([(u, s) for u, s in headings if u.unit_id in placed], placed, drop=False)
        for unit, setting in body_units + headings:
            if unit.unit_id in placed:
                self._fill_leader(unit, setting, placed[unit.unit_id])
        return placed

    def _fill_leader(self, unit, setting, placement):
        """Lengthens the leader of a contents entry read as one line with it (as OCR reads
        one) where the translation is shorter, so that its number stands at the right edge
        again. Not where the text has marks, which follow its characters."""
        if len(placement.lines) != 1 or unit.unit_id in self.fonts.inline:
            return
        line = placement.lines[0]
        runs = list(_LEADER_RUN.finditer(line))
        tail = line[runs[-1].end():].strip() if runs else ""
        if not tail or len(tail) > _ENTRY_TAIL or not _PAGE_NUMBER.fullmatch(tail.split()[-1]):
            return  # (the number, and what OCR read of the dots before it)
        dot = setting.width_of(".") * placement.size
        room = unit.bbox[2] - placement.origins[0][0] - setting.width_of(line) * placement.size
        if dot > 0 and room >= dot:
            at = runs[-1].end()
            placement.lines = [line[:at] + "." * int(room / dot) + line[at:]]

    def _box(self, unit):
        metrics = self.room.metrics[unit.unit_id]
        limits = self.room.limits
        i = self.index[unit.unit_id]
        if unit.notch:
            # The first line starts after the bullet.
            metrics = metrics._replace(indent=unit.notch[0] - unit.bbox[0])
        centred = (metrics.pitch is None or unit.centred_lines) and i not in limits.marked \
            and _centred(unit, self.units, self.page_width)
        return velmora_layout.Box(unit.bbox, metrics,
                                  velmora_layout.Reach(limits.right[i], limits.bottom[i], limits.left.get(i)), centred)

    def _one_size(self, members, placed, drop=True):
        """Sets the units of one source size (running headers and footers apart) at one size,
        give or take _CLASS_SPREAD (_class_scale); a unit that needed less keeps its own. A
        paragraph the class's size leaves out keeps its source (it is taken out of `placed`)
        where `drop` (a heading is set smaller rather than left untranslated); a line alone
        (a label, a cell) keeps the size it needed."""
        metrics = self.room.metrics
        classes = {}
        for unit, setting in members:
            if not self.room.margins[self.index[unit.unit_id]]:
                classes.setdefault(round(metrics[unit.unit_id].size, 1), []).append((unit, setting))
        for group in classes.values():
            if len(group) < 2:
                continue
            scales = [placed[u.unit_id].size / metrics[u.unit_id].size for u, _ in group]
            lines = [metrics[u.unit_id].pitch is not None for u, _ in group]
            scale = _class_scale(scales, [len(u.source_text) for u, _ in group], lines)
            for (unit, setting), own, paragraph in zip(group, scales, lines):
                if drop and paragraph and own < scale / _CLASS_SPREAD - 1e-6:
                    del placed[unit.unit_id]
                elif own > scale + 1e-6:
                    placement = velmora_layout.place_at(self._box(unit), setting, scale * metrics[unit.unit_id].size)
                    if placement is not None:
                        placed[unit.unit_id] = placement


def _class_scale(scales, weights, paragraphs):
    """The largest scale (of the source size) the units of one class are set at, given the
    largest each fits at (`scales`), their characters (`weights`) and which of them are
    paragraphs of more than one line: _CLASS_SPREAD over the smallest of those at
    _CLASS_FLOOR or more, and of the paragraphs at _CLASS_LOWEST or more, which pull the
    others down with them; over the smallest of all where the units below _CLASS_FLOOR hold
    most of the class's text. Paragraphs tighter than what that leaves keep their source: a
    page's paragraphs of one size never read as two."""
    if 2 * sum(w for s, w in zip(scales, weights) if s < _CLASS_FLOOR - 1e-6) > sum(weights):
        return min(scales) * _CLASS_SPREAD
    usable = [s for s, p in zip(scales, paragraphs)
              if s >= _CLASS_FLOOR - 1e-6 or p and s >= _CLASS_LOWEST - 1e-6]
    return min(usable or scales) * _CLASS_SPREAD


def _left_as_it_is(run, page_number, units, result, keep_layer=False):
    """Whether the page has nothing to replace (said in `result`); `keep_layer`: its text need
    not be taken out."""
    if not units:
        result["noTextReason"] = "no-text"  # images only, or a blank page
        return True
    if not any(u.requires_translation for u in units):
        # Code, numbers and addresses only: the page stays as it is, and says so.
        result.update(status="no_text", noTextReason="nothing-to-translate", translatedUnitCount=len(units))
        return True
    if not keep_layer and not _shows_text(run.source_doc(), page_number):
        # Its text is painted from form objects, which are not taken apart: nothing can be
        # replaced, and the page is no translated page.
        requiring = sum(1 for u in units if u.requires_translation)
        result.update(status="no_text", noTextReason="unreachable-text", translatedUnitCount=len(units) - requiring,
                      fallbackUnitCount=requiring)
        if "untranslatedReason" not in result:
            _untranslated(result, "unreachable-text", "its text is painted from form objects, which are not taken apart")
        return True
    return False


def _candidates(work, translations, placeholder, result):
    """The velmora_layout.Candidate of each unit of the page whose translation can be set; the
    others counted in `result`. The inline marks of each go to work.inline, its held runs to
    work.objects."""
    candidates = []
    for unit in work.units:
        text = translations.get(unit.unit_id)
        text = text if isinstance(text, str) else None
        if not unit.requires_translation and not text:
            result["translatedUnitCount"] += 1  # kept as it stands by design
            continue
        why = result["_why"]
        if not text or not text.strip():
            result["fallbackUnitCount"] += 1
            if text is not None:
                result["emptyTranslationCount"] += 1
            why["empty"] += 1
            continue
        if sorted(placeholder.findall(text)) != sorted(placeholder.findall(unit.source_text)):
            result["fallbackUnitCount"] += 1
            result["placeholderMismatchCount"] += 1
            why["placeholders"] += 1
            continue
        marked = velmora_styles.parse(text) if unit.inline_marks else (text, [None] * len(text))
        styled = velmora_styles.settable(work.fonts, *marked)
        if styled is None or not styled[0].strip():
            result["fallbackUnitCount"] += 1  # a character neither font has
            why["unsettable"] += 1
            continue
        held = work.objects.hold(unit, *styled)
        if held is None:
            result["fallbackUnitCount"] += 1
            result["placeholderMismatchCount"] += 1
            why["placeholders"] += 1
            continue
        settable, marks = velmora_code.spaced(*held, velmora_math.is_object)
        if any(marks):
            work.inline[unit.unit_id] = marks
        candidates.append(velmora_layout.Candidate(unit, settable))
    return candidates


_SHOW_OPERATOR = re.compile(rb"(?:^|[\s)>\]])(?:Tj|TJ|'|\")(?=[\s(<\[/]|$)")


def _shows_text(src, page_number):
    """Whether the page's own content shows any text (not only form objects that do)."""
    return bool(_SHOW_OPERATOR.search(src[page_number - 1].read_contents()))


def _save(run, doc, page_number, output_dir, result):
    """Writes the page file (through a temporary beside it) and closes `doc`."""
    os.makedirs(output_dir, exist_ok=True)
    path = os.path.join(output_dir, "page-%04d.pdf" % page_number)
    tmp = path + ".tmp-%d" % os.getpid()
    deflate = bool(run.options.get("singlePageDeflate", False))
    doc.save(
        tmp,
        garbage=3,
        deflate=deflate,
        deflate_images=bool(run.options.get("singlePageDeflateImages", True)),
        deflate_fonts=deflate,
    )
    doc.close()
    os.replace(tmp, path)
    result["artifactPath"] = path
    result["artifactBytes"] = os.path.getsize(path)
