"""A translated page's glyph removal, in rounds: the source glyphs of the placed units are
taken out of the page's copy (velmora_removal_job), and the page's extracted text is compared
with the source's. Every character outside those units must still be there (same character,
font, size and place) and none may be left inside them; a unit whose removal does not come out
clean is found at fault, and the caller removes the others again without it."""

import bisect
import typing

import fitz

from . import velmora_code, velmora_layout, velmora_removal_job

_POSITION_TOLERANCE = 0.5  # points: width tables differ between readers by less than this


def _assign(lines, rects):
    """[(char, index of the first rect its centre is in, or None)] for each char of `lines`."""
    boxes = [(i, r.x0, r.y0, r.x1, r.y1) for i, r in enumerate(rects) if not r.is_empty]
    out = []
    for line in lines:
        lx0, ly0, lx1, ly1 = line.rect
        near = [b for b in boxes if b[1] < lx1 and lx0 < b[3] and b[2] < ly1 and ly0 < b[4]]
        hits = [None] * len(line.chars)
        # The last rect first: the first that holds a char has the last word.
        for i, x0, y0, x1, y1 in reversed(near):
            hits = [i if x0 <= ch.centre_x < x1 and y0 <= ch.centre_y < y1 else hit
                    for ch, hit in zip(line.chars, hits)]
        out += zip(line.chars, hits)
    return out


def _split(lines, rects, assigned=None):
    """(chars outside every rect, {rect index: chars inside it}); `assigned`: _assign's answer
    for them, when the caller has it."""
    outside, inside = [], {}
    for ch, hit in assigned if assigned is not None else _assign(lines, rects):
        if hit is None:
            outside.append(ch)
        else:
            inside.setdefault(hit, []).append(ch)
    return outside, inside


def _check(before, after, rects, keep_rects, shown=(), split=None):
    """Indexes of the rects whose removal did not come out clean, or None when all did.

    A character left inside a rect marks it, and so does one of a unit that stays (inside
    `keep_rects`) that the rect took; a character lost outside every rect marks the rects whose
    glyphs were taken out of the show operators painting around it (`shown`, from the removal),
    else the rects on its line, or all of them when no rect is on that line. `split`:
    _split(before, rects), when the caller has it."""
    kept, taken = split if split is not None else _split(before, rects)
    rest, left = _split(after, rects)
    bad = set(left) | _taking(taken, rects, keep_rects)
    positions = {}
    for c, x, y, _, _, font, size in rest:
        positions.setdefault((c, font, size, round(y)), []).append(x)
    for xs in positions.values():
        xs.sort()
    for c, x, y, cx, cy, font, size in kept:
        xs = positions.get((c, font, size, round(y)), [])
        i = bisect.bisect_left(xs, x - _POSITION_TOLERANCE)
        if i < len(xs) and xs[i] <= x + _POSITION_TOLERANCE:
            del xs[i]
            continue
        culprits = {i for s in shown if s.near(x, y, size) for i in s.rects}
        culprits = culprits or {i for i, r in enumerate(rects) if r.y0 - 1 <= cy <= r.y1 + 1}
        bad |= culprits or set(range(len(rects)))
    return bad or None


def _taking(taken, rects, keep_rects):
    """The indexes of the rects that take a character of a unit that stays (inside
    `keep_rects`); `taken`: the characters inside each rect, by its index. Known before any
    glyph is removed."""
    bad = set()
    keeps = [(k.x0, k.y0, k.x1, k.y1) for k in keep_rects if not k.is_empty]
    for i, chars in taken.items():
        r = rects[i]
        near = [k for k in keeps if k[0] < r.x1 and r.x0 < k[2] and k[1] < r.y1 and r.y0 < k[3]]
        if any(x0 <= ch.centre_x < x1 and y0 <= ch.centre_y < y1 for x0, y0, x1, y1 in near for ch in chars):
            bad.add(i)
    return bad


class _Cut(typing.NamedTuple):
    """The part of a dot leader a placed title's text now covers: those dots go."""

    placed: int  # the title's index among the placed units
    leader: int  # the leader's index among the page's units
    rect: fitz.Rect


def _leader_cuts(units, placed, leaders, fonts):
    """The _Cut of each placed title set over the first dots of its leader."""
    index = {u.unit_id: i for i, u in enumerate(units)}
    cuts = []
    for k, (unit, text, placement) in enumerate(placed):
        leader = leaders.get(index[unit.unit_id])
        if leader is None:
            continue
        j, number = leader
        lx0, ly0, lx1, ly1 = units[j].bbox
        end = max(x + fonts.set_width(unit, text, placement, i) for i, (x, _) in enumerate(placement.origins))
        gap = 0.3 * placement.size
        if end + gap > lx0:
            cuts.append(_Cut(k, j, fitz.Rect(lx0 - 0.5, ly0, min(end + gap, number - 0.5), ly1)))
    return cuts


class _Removal:
    """What a removal round takes out of the page for `placed` (velmora_layout.Placed), with
    the underlines of the links that move (`underlines`), and the removal once begun."""

    def __init__(self, work, placed, underlines):
        units = work.units
        # A unit may stand in more than one rect (a list item wrapped under its bullet).
        self.placed, self.underlines = placed, underlines
        # (the boxes behind code runs go with the glyphs, and are drawn again where they are set)
        self.rules = list(underlines) + velmora_code.boxes_of(placed)
        self.owners = [k for k, (u, _, _) in enumerate(placed) for _ in velmora_layout.regions(u)]
        self.rects = [fitz.Rect(r) for u, _, _ in placed for r in velmora_layout.regions(u)]
        self.replaced = {u.unit_id for u, _, _ in placed}
        self.cuts = _leader_cuts(units, placed, work.room.leaders, work.fonts)
        trimmed = {units[cut.leader].unit_id for cut in self.cuts}
        self.owners += [cut.placed for cut in self.cuts]
        self.rects += [cut.rect for cut in self.cuts]
        self.keep_rects = [fitz.Rect(r) for u in units if u.unit_id not in self.replaced | trimmed
                           for r in velmora_layout.regions(u)]
        self.begun = None  # its velmora_removal_job.Removal, once begun

    def measure(self, work):
        """The sizes of the rects and which characters each takes; the indexes of the rects that
        would take a character of a unit that stays (the removal is not begun then)."""
        metrics = work.room.metrics
        self.sizes = [metrics[u.unit_id].size for u, _, _ in self.placed for _ in velmora_layout.regions(u)]
        self.sizes += [float(work.units[cut.leader].font_size or 10.0) for cut in self.cuts]
        self.assigned = _assign(work.lines, self.rects)
        # The units that would take the text of one that stays go first, without a
        # removal to undo: dropping one may make another take its text in turn.
        self.split = _split(work.lines, self.rects, self.assigned)
        return _taking(self.split[1], self.rects, self.keep_rects)

    def start(self, work):
        """Begins the removal (velmora_removal_job.start_removal); whether a helper took it."""
        # The removed glyphs are only handed on where a placed unit holds a run to set them in.
        self.shown = []
        self.taken = [] if any(unit_id in self.replaced for unit_id, _ in work.objects.items) else None
        job = velmora_removal_job.RemovalJob(
            self.rects, self.sizes, self.rules,
            [(ch.origin_x, ch.origin_y, hit, ch.centre_x, ch.centre_y) for ch, hit in self.assigned],
            self.shown, self.taken, work.objects.boxes(self.replaced))
        self.begun = velmora_removal_job.start_removal(work.doc, work.page, job, work.content, work.hand,
                                                       work.reads.widths)
        return self.begun.handed

    def serves(self, placed, underlines):
        """Whether this removal is the one a round for `placed` and `underlines` makes."""
        return not self.cuts and underlines == self.underlines and \
            [u.unit_id for u, _, _ in placed] == [u.unit_id for u, _, _ in self.placed]


_UNREADABLE = (ValueError, TypeError, IndexError, KeyError, ZeroDivisionError)  # content we cannot read


def early_removal(work, candidates):
    """The first round's removal of the page `work` (velmora_render's) begun by a helper before
    the layout, as it goes where every candidate ((unit, text)) fits and no link that moves has
    an underline; None where no helper took it, or a candidate is a title over a leader (whose
    cut the layout decides)."""
    if work.hand is None:
        return None
    index = {u.unit_id: i for i, u in enumerate(work.units)}
    if any(index[u.unit_id] in work.room.leaders for u, _ in candidates):
        return None
    try:
        early = _Removal(work, [velmora_layout.Placed(u, t, None) for u, t in candidates], [])
        if early.measure(work) or not early.start(work):
            return None
    except _UNREADABLE:
        return None  # the round meets it again, and says so
    return early


def removal_round(work, placed, moves, meanwhile=None, early=None):
    """One try at taking the source glyphs of the placed units out of the page of `work`
    (velmora_render's): (the indexes into `placed` at fault, or None when the page came out
    clean; whether the page was changed; the link moves of the placed units). Where a helper
    takes the removal (work.hand), meanwhile() runs while it waits; `early`: the early_removal,
    taken where it is this round's."""
    replaced = {u.unit_id for u, _, _ in placed}
    moves = [m for m in moves if m.unit_id in replaced]
    underlines = [m.underline.rect for m in moves if m.underline is not None]
    removal = early if early is not None and early.serves(placed, underlines) else _Removal(work, placed, underlines)
    try:
        bad = removal.measure(work) if removal is not early else None
        removed = not bad
        if removed:
            handed = removal.begun.handed if removal is early else removal.start(work)
            if handed and meanwhile is not None:
                meanwhile()
            removal.begun.finish()
            after = work.reads.copies.copy_lines(work.doc, work.page, work.reading)
            bad = _check(work.lines, after, removal.rects, removal.keep_rects, removal.shown, removal.split)
        bad = {removal.owners[i] for i in bad or ()}
        if removed:
            # A formula whose glyphs could not be taken up keeps its unit's source.
            lost = work.objects.collect(removal.taken or [], replaced)
            bad |= {k for k, (u, _, _) in enumerate(placed) if u.unit_id in lost}
        bad = bad or None
    except _UNREADABLE:
        bad, removed = set(range(len(placed))), True  # leave the page as it is
    return bad, removed, moves
