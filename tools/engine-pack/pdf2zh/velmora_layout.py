"""Line breaking and fitting of one translation into its unit's box.

Breaking follows CJK rules: a line may break between any two ideographs and at spaces, but not
before a closing mark (。，、）」 ... and their half-width kin) nor after an opening one (（「 ...);
a run of Latin letters, digits and the punctuation joined to them is never broken inside unless
it is wider than a whole line. Fitting keeps the source size while the text fits, first in the
unit's own box, then in the box widened to its free width, and only then shrinks in small steps
down to a floor. Lines are set at the source's line pitch (scaled with the size), centred where
the source line was.
"""

import unicodedata

CLOSING = set("。，、；：？！）」』】》〉〕〗〙〛｝］｠〞’”…‥・･ー～％‰℃°′″!%),.:;?]}»›") | set("ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ")
OPENING = set("（「『【《〈〔〖〘〚｛［｟〝‘“([{«‹")
_STEP = 0.04  # of the source size, per trial
_FLOOR_RATIO = 0.3
_MIN_SIZE = 3.0
_HEIGHT_SLACK = 0.01  # of the size: rounding between the source's and our line boxes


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
    return _glue(pieces)


def _glue(pieces):
    out = []
    glue_next = False
    for piece in pieces:
        if out and piece != " " and (glue_next or piece[0] in CLOSING):
            out[-1] += piece
        else:
            out.append(piece)
        glue_next = piece != " " and piece[-1] in OPENING
    return out


def break_lines(text, width, measure, force=False):
    """Lines of `text` no wider than `width` (as `measure` says), or None when some piece that
    may not be broken is wider than a line (broken by characters anyway when `force`)."""
    lines = []
    for paragraph in text.split("\n"):
        line, used = "", 0.0
        for atom in atoms(paragraph.strip()):
            w = measure(atom)
            if atom == " ":
                if line:
                    line, used = line + atom, used + w
                continue
            if line and used + w > width:
                lines.append(line.rstrip())
                line, used = "", 0.0
            if w <= width:
                line, used = line + atom, used + w
                continue
            if not force:
                return None
            # A word wider than a line: broken between characters, still by the marks' rules.
            for piece in _glue(list(atom)):
                cw = measure(piece)
                if cw > width:
                    return None
                if line and used + cw > width:
                    lines.append(line)
                    line, used = "", 0.0
                line, used = line + piece, used + cw
        if line.strip():
            lines.append(line.rstrip())
    return lines


class Box:
    """Where a unit's text may go: its box, how far right it may widen, its source size, line
    pitch and first baseline (page coordinates, y downwards)."""

    def __init__(self, rect, right_limit, size, pitch=None, baseline=None, centred=False):
        self.x0, self.y0, self.x1, self.y1 = rect
        self.centred = centred  # lines are centred in the box where they fit in it
        self.right_limit = max(right_limit, self.x1)
        self.size = size
        self.pitch_ratio = (pitch / size) if pitch and size else 1.2
        self.baseline = baseline


class Placement:
    def __init__(self, size, lines, origins, right):
        self.size = size
        self.lines = lines
        self.origins = origins  # (x, baseline y) of each line
        self.right = right  # the right edge the lines were broken for


def fit(box, text, width_of, ascent, descent, floor=None):
    """The largest size from the source size down (in steps) at which `text` fits; None when it
    does not fit even at the floor. `width_of(s)` is the width of a string at size 1."""
    size = box.size
    floor = max(_MIN_SIZE, _FLOOR_RATIO * size) if floor is None else max(_MIN_SIZE, min(floor, size))
    k = 0
    while True:
        s = size * (1.0 - _STEP * k)
        if s < floor - 1e-9:
            s = floor
        last = s <= floor + 1e-9
        for right in (box.x1, box.right_limit) if box.right_limit > box.x1 + 0.5 else (box.x1,):
            placed = _try(box, text, width_of, ascent, descent, s, right, force=last and right == box.right_limit)
            if placed is not None:
                return placed
        if last:
            return None
        k += 1


def _try(box, text, width_of, ascent, descent, s, right, force):
    width = right - box.x0
    lines = break_lines(text, width / s, width_of, force=force)
    if not lines:
        return None
    pitch = box.pitch_ratio * s
    first = box.y0 + ascent * s
    if box.baseline is not None and box.baseline - ascent * s >= box.y0 - _HEIGHT_SLACK * s:
        first = max(first, min(box.baseline, box.y1 - descent * s))
    bottom = first + (len(lines) - 1) * pitch + descent * s
    if bottom > box.y1 + _HEIGHT_SLACK * s:
        first = box.y0 + ascent * s  # from the top, in case the baseline pushed it down
        bottom = first + (len(lines) - 1) * pitch + descent * s
        if bottom > box.y1 + _HEIGHT_SLACK * s:
            return None
    origins = []
    for i, line in enumerate(lines):
        x = box.x0
        if box.centred:
            x += max(0.0, (box.x1 - box.x0 - width_of(line) * s) / 2.0)
        origins.append((x, first + i * pitch))
    return Placement(s, lines, origins, right)
