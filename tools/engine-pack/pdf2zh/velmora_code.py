"""Code inside prose: the runs of a line set in a monospaced face travel as placeholders and are
set again from their own glyphs, so a model never sees, translates or drops them.

A run holds the glyphs in a code face that follow each other on a line, the spaces between its
words, and the characters of a math font that touch it (TeX sets the braces of
"\\begin{table}" in its symbol font between typewriter letters). A character read from a
drawing (a rule drawn as an underscore) has no glyph to set again and ends a run.
"""

from . import velmora_styles


def code_runs(chars, held=()):
    """[(start, end)] index ranges of `chars` ((char, bbox, span)) that are code; `held`: the
    (start, end) ranges of the line's formulas and marks, which a run takes in where they
    touch it."""
    spans = {id(c[2]): c[2] for c in chars if isinstance(c[2], dict)}
    if not any(velmora_styles.is_mono(s) for s in spans.values()):
        return []  # (most lines: no glyph in a code face)
    in_held = {}
    for k, (a, b) in enumerate(held):
        for i in range(a, b):
            in_held[i] = k
    groups, current = [], None  # [first, last, has mono glyph, held runs taken in]
    for i, c in enumerate(chars):
        if c[1] is None or c[0].isspace():
            continue  # spaces neither start nor end a run
        glyph = type(c[1]) is tuple
        mono = glyph and _mono_glyph(c)
        if mono or (glyph and i in in_held):
            if current is None:
                current = [i, i, False, set()]
                groups.append(current)
            current[1] = i
            current[2] = current[2] or mono
            if i in in_held:
                current[3].add(in_held[i])
        else:
            current = None
    out = []
    for first, last, mono, taken in groups:
        if not mono:
            continue  # a formula alone stays one
        for k in taken:  # a formula the run touches is all the run's
            first, last = min(first, held[k][0]), max(last, held[k][1] - 1)
        # The rest of a word the run is part of (a path between typewriter quotes), but not
        # the sentence's marks around it.
        while first > 0 and _glued(chars[first - 1]):
            first -= 1
        while last + 1 < len(chars) and _glued(chars[last + 1]):
            last += 1
        own = lambda i: _mono_glyph(chars[i]) or i in in_held
        while first < last and chars[first][0] in _OPENING and not own(first):
            first += 1
        while last > first and chars[last][0] in _CLOSING and not own(last):
            last -= 1
        if out and first < out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], last + 1))
        else:
            out.append((first, last + 1))
    return out


_OPENING = "([{\u201c\u2018\"'"
_CLOSING = ".,;:!?)]}\u201d\u2019\"'"


def _glued(c):
    return c[1] is not None and type(c[1]) is tuple and not c[0].isspace()


def _mono_glyph(c):
    return isinstance(c[2], dict) and velmora_styles.is_mono(c[2])
