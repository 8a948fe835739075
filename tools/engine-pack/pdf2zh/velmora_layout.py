"""Line breaking and fitting of one translation into its unit's box.

Breaking follows CJK rules: a line may break between any two ideographs and at spaces, but not
before a closing mark (。，、）」 ... and their half-width kin) nor after an opening one (（「 ...),
also where a space stands between the mark and its word (a code token kept apart by spaces);
a run of Latin letters, digits and the punctuation joined to them is never broken inside unless
it is wider than a whole line. Fitting keeps the source size while the text fits, first in the
unit's own box, then in the box widened to its free width (to the left for text set flush
right), then lengthened into the free room below it, and only then shrinks in small steps down to a floor of 0.6 of the source size (small print no
lower than 5 pt). Lines
are set at the source's line pitch (scaled with the size), the first one indented as the source's
was, centred where the source line was.
"""

import math
import re
import typing
import unicodedata

CLOSING = set("。，、；：？！）」』】》〉〕〗〙〛｝］｠〞’”…‥・･ー～％‰℃°′″!%),.:;?]}»›") | set("ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ")
OPENING = set("（「『【《〈〔〖〘〚｛［｟〝‘“([{«‹")
_MARK_BREAK = re.compile(r"(?<=[^\W_][-/])(?=[^\W_])")  # after a hyphen or slash inside a word
_STEP = 0.04  # of the source size, per trial
FLOOR_RATIO = 0.6  # smaller than this a reader no longer takes it for the same text: keep the source
_MIN_SIZE = 3.0
_READABLE = 5.0  # points: small print is not shrunk below this (a 6 pt note at 0.6 reads as dust)
_HEIGHT_SLACK = 0.01  # of the size: rounding between the source's and our line boxes
_RISE = 0.15  # of the size: how far above the source's first baseline ours may go


def _wide(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")


def atoms(text):
    """The pieces a line may not break inside: ideographs one by one, Latin runs whole, each
    space on its own; closing marks stick to what precedes them, opening marks to what follows."""
    pieces = []
    for ch in text:
        if ch.isspace():
            pieces.append(" ")
        elif _wide(ch) or not pieces or pieces[-1] == " " or _wide(pieces[-1][-1]):
            pieces.append(ch)
        else:
            pieces[-1] += ch
    return tuple(_glue(pieces))


def _glue(pieces):
    """Closing marks joined to the piece before them and opening marks to the piece after them,
    across the spaces between: "value ，" and "（ value" break as one piece each."""
    out = []
    glue_next = False
    for piece in pieces:
        if piece == " ":
            if glue_next:
                out[-1] += piece
            else:
                out.append(piece)
            continue
        if glue_next or (piece[0] in CLOSING and any(p != " " for p in out)):
            while out[-1] == " ":
                out.pop()
                out[-1] += " "
            out[-1] += piece
        else:
            out.append(piece)
        glue_next = piece[-1] in OPENING
    return out


def paragraphs(text):
    """The atoms of each paragraph of `text`."""
    return tuple(atoms(paragraph.strip()) for paragraph in text.split("\n"))


def break_lines(text, width, measure, force=False, indent=0.0):
    """Lines of `text` no wider than `width` (the first `indent` less), as `measure` says, or
    None when some piece that may not be broken is wider than a line (broken by characters
    anyway when `force`)."""
    return _broken(paragraphs(text), width, measure, force, indent)


def _broken(pieces, width, measure, force, indent):
    """break_lines of the paragraphs' atoms `pieces`."""
    lines = []
    for paragraph in pieces:
        line, used = "", 0.0
        room = width - (indent if not lines else 0.0)
        for atom in paragraph:
            w = measure(atom)
            if atom == " ":
                if line:
                    line, used = line + atom, used + w
                continue
            if line and used + w > room:
                lines.append(line.rstrip())
                line, used, room = "", 0.0, width
            if w <= room:
                line, used = line + atom, used + w
                continue
            parts = _MARK_BREAK.split(atom)
            if len(parts) > 1 and all(measure(part) <= width for part in parts):
                # A word wider than a line, broken after its hyphens or slashes, as a browser or
                # an office program breaks a package's name or a path ("grub-" "rescue-" "pc").
                for part in parts:
                    pw = measure(part)
                    if line and used + pw > room:
                        lines.append(line.rstrip())
                        line, used, room = "", 0.0, width
                    if pw > room:
                        lines.append("")  # an indent too deep for the part: start below it
                        room = width
                    line, used = line + part, used + pw
                continue
            if not force:
                return None
            # A word wider than a line: broken between characters, still by the marks' rules.
            for piece in _glue(list(atom)):
                cw = measure(piece)
                if line and used + cw > room:
                    lines.append(line)
                    line, used, room = "", 0.0, width
                if cw > room:
                    if cw > width:
                        return None
                    lines.append("")  # an indent too deep for the piece: start below it
                    room = width
                line, used = line + piece, used + cw
        if line.strip():
            lines.append(line.rstrip())
    return lines


class UnitMetrics(typing.NamedTuple):
    """A unit's text as the source sets it, from the lines inside its box."""

    size: float
    pitch: float  # None for a single line, or lines too far apart to be one paragraph's
    baseline: float  # the first line's, None where no line stands inside the box
    indent: float  # of the first line (less than 0 where the lines below hang under it)


class Reach(typing.NamedTuple):
    """How far a unit's text may grow beyond its box (page coordinates)."""

    right: float
    bottom: float = None
    left: float = None  # only for text set flush right, which grows to the left instead


class Box:
    """Where a unit's text may go: its box, how far right and down it may grow (Reach), its
    source size, line pitch, first baseline and first-line indent (UnitMetrics; page
    coordinates, y downwards)."""

    def __init__(self, rect, metrics, reach, centred=False):
        self.x0, self.y0, self.x1, self.y1 = rect
        size, pitch, self.baseline, indent = metrics
        # Text set flush right (a running header at the right margin) keeps to its right edge and
        # grows to the left, up to its left reach, instead.
        self.flush_right = reach.left is not None
        right_limit = self.x1 if self.flush_right else reach.right
        self.left_limit = min(reach.left, self.x0) if self.flush_right else self.x0
        self.centred = centred  # lines are centred in the box where they fit in it
        self.right_limit = max(right_limit, self.x1)
        self.bottom_limit = max(reach.bottom if reach.bottom is not None else self.y1, self.y1)
        self.size = size
        self.pitch_ratio = (pitch / size) if pitch and size else 1.2
        self.indent = max(0.0, min(indent, 0.5 * (self.x1 - self.x0)))
        # The lines after the first hang this far right of it (a list of references).
        self.hang = max(0.0, min(-indent, 0.5 * (self.x1 - self.x0)))

    def areas(self):
        """(left edge, right edge, bottom edge) to try in turn: the box, widened, widened and
        lengthened."""
        out = [(self.x0, self.x1, self.y1)]
        if self.right_limit > self.x1 + 0.5 or self.left_limit < self.x0 - 0.5:
            out.append((self.left_limit, self.right_limit, self.y1))
        if self.bottom_limit > self.y1 + 0.5:
            out.append((self.left_limit, self.right_limit, self.bottom_limit))
        return out


def regions(unit):
    """The rects (x0, y0, x1, y1) a unit's source text stands in: its box, less the top-left
    corner left of and above its notch [x, y] (the bullet of a list item wrapped under it)."""
    x0, y0, x1, y1 = unit.bbox
    notch = unit.notch
    if not notch:
        return [(x0, y0, x1, y1)]
    return [(notch[0], y0, x1, notch[1]), (x0, notch[1], x1, y1)]


class Setting(typing.NamedTuple):
    """A translation as it is set: its paragraphs' atoms (broken again at every size step of a
    fit), the width of a string of it at size 1, the fonts' line box (ascent and descent in ems)
    and its inked_width."""

    paragraphs: tuple
    width_of: typing.Callable
    ascent: float
    descent: float
    ink: float


def setting(text, width_of, ascent, descent):
    pieces = paragraphs(text)
    return Setting(pieces, width_of, ascent, descent, inked_width(pieces, width_of))


class Candidate(typing.NamedTuple):
    """A unit whose translation can be set, and the text to set."""

    unit: dict
    text: str


class Placed(typing.NamedTuple):
    """A unit, the text set, and where (its Placement)."""

    unit: dict
    text: str
    placement: object


class Placement:
    def __init__(self, size, lines, origins, right, bottom):
        self.size = size
        self.lines = lines
        self.origins = origins  # (x, baseline y) of each line
        self.right = right  # the right edge the lines were broken for
        self.bottom = bottom  # the lowest the lines reach


def floor_size(size, floor=None):
    lowest = max(_MIN_SIZE, FLOOR_RATIO * size, min(size, _READABLE))
    return lowest if floor is None else max(lowest, min(floor, size))


def fit(box, setting, floor=None):
    """The largest size from the source size down (in steps) at which the Setting fits; None
    when it does not fit even at the floor (0.6 of the source size, or `floor` when that is
    larger)."""
    size = box.size
    floor = floor_size(size, floor)
    k = 0
    while True:
        s = size * (1.0 - _STEP * k)
        if s < floor - 1e-9:
            s = floor
        placed = place_at(box, setting, s, force=s <= floor + 1e-9)
        if placed is not None or s <= floor + 1e-9:
            return placed
        k += 1


def inked_width(pieces, width_of):
    """The width at size 1 of every atom of the paragraphs `pieces` but the spaces: no line
    breaking packs them into fewer lines than this over the widest line."""
    return sum(width_of(atom) for paragraph in pieces for atom in paragraph if atom != " ")


def place_at(box, setting, s, force=False):
    """The Setting at size `s` in the first of the box's areas it fits in, or None."""
    areas = box.areas()
    for n, area in enumerate(areas):
        placed = _try(box, setting, s, area, force=force and n == len(areas) - 1)
        if placed is not None:
            return placed
    return None


def _baselines(box, count, s, setting, bottom):
    """(first baseline, lowest reach) of `count` lines at size `s` down to `bottom`, or None
    when they do not fit above it (more lines never fit where fewer do not)."""
    ascent, descent = setting.ascent, setting.descent
    pitch = box.pitch_ratio * s
    first = box.y0 + ascent * s
    if box.baseline is not None and box.baseline - ascent * s >= box.y0 - _HEIGHT_SLACK * s:
        first = max(first, min(box.baseline, bottom - descent * s))
    last = first + (count - 1) * pitch + descent * s
    if last > bottom + _HEIGHT_SLACK * s:
        # From the top, in case the baseline pushed it down; but a font whose glyph boxes stand
        # taller than its letters gives a top above them: the first line never rises far above
        # the source's own first line, onto whatever stands over it.
        first = box.y0 + ascent * s
        if box.baseline is not None:
            first = max(first, box.baseline - _RISE * s)
        last = first + (count - 1) * pitch + descent * s
        if last > bottom + _HEIGHT_SLACK * s:
            return None
    return first, last


def _try(box, setting, s, area, force):
    """The Setting at size `s` in one of the box's areas (left, right, bottom), or None."""
    left, right, bottom = area
    width_of = setting.width_of
    indent = 0.0 if box.flush_right else box.indent
    if box.hang and not box.flush_right:
        # Hanging lines: the box starts where they do, and the first line before it.
        left, indent = left + box.hang, -box.hang
    width = right - left
    widest = max(width / s, width / s - indent / s)
    if widest > 0 and _baselines(box, max(1, math.ceil(setting.ink / widest * (1 - 1e-9))), s, setting,
                                 bottom) is None:
        return None  # more lines than the room holds, however the text breaks
    lines = _broken(setting.paragraphs, width / s, width_of, force, indent / s)
    if not lines:
        return None
    pitch = box.pitch_ratio * s
    found = _baselines(box, len(lines), s, setting, bottom)
    if found is None:
        return None
    first, last = found
    origins = []
    for i, line in enumerate(lines):
        x = left + (indent if i == 0 else 0.0)
        if box.flush_right:
            x = right - width_of(line) * s
        elif box.centred:
            x += max(0.0, (box.x1 - box.x0 - width_of(line) * s) / 2.0)
        origins.append((x, first + i * pitch))
    return Placement(s, lines, origins, right, last)
