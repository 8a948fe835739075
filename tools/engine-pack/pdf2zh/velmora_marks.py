"""A unit's text as it travels to the model: its lines joined as one text (the hyphen of a word
broken at a line end kept only where it belongs to the word), the runs held apart as
placeholders "{vN}" (formulas and marks of velmora_math, names that read as code), and the
words set in a style apart from the unit's (inline code, bold, italic) between paired marks.
"""

import collections
import itertools
import re
import typing

from . import velmora_code, velmora_math, velmora_segments, velmora_styles

PLACEHOLDER = re.compile(r"\{v\d+\}")


class HeldRun(typing.NamedTuple):
    """Characters of a segment (`chars[start:end]`) that travel as a placeholder: "math" or
    "code"."""

    start: int
    end: int
    kind: str


def held_apart(segments, styled=True):
    """Each line's text with its held runs (velmora_math) as placeholders, the styles of its
    characters (unless not `styled`: None), and each placeholder's velmora_math.HeldRun."""
    raw, styles, objects = [], [], []
    following = False  # whether a line so far opened a "See also" list
    for segment in segments:
        text, marks, at = [], [], 0
        chars, read = segment.chars, segment.raw  # (a character of `read` for each of `chars`)
        for start, end, held in _held_runs(segment, following=following):
            text.append(read[at:start])
            if styled:
                marks += _styles_of(chars[at:start])
            inked = [c.box for c in chars[start:end] if c.box is not None and not c.char.isspace()]
            mark = velmora_math.PLACEHOLDER % len(objects)
            objects.append(velmora_math.HeldRun(
                min(b[0] for b in inked), min(b[1] for b in inked), max(b[2] for b in inked), max(b[3] for b in inked),
                float(segment.baseline), read[start:end], held,
                velmora_code.run_style(chars[start:end]) if held == "code" else None))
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
    """The HeldRuns of a segment, in order: formulas and marks (velmora_math), and names set in
    a text face that read as code; `following`: the segment goes on a line that opened a "See
    also" list."""
    chars = segment.chars
    runs = [HeldRun(a, b, "math") for a, b in segment.math_runs()]
    coded = velmora_code.code_runs(segment, [(r.start, r.end) for r in runs])
    if coded:  # (a formula a run of code takes in is the code's)
        runs = [r for r in runs if not any(a < r.end and r.start < b for a, b in coded)]
        runs += [HeldRun(a, b, "code") for a, b in coded]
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
        inked = [c for c in chars[start:end] if c.box is not None and not c.char.isspace()]
        if not inked or all(velmora_styles.is_mono(c.span) for c in inked) \
                or any(isinstance(c.box, velmora_segments.DrawnBox) for c in inked):
            continue  # monospaced code travels with its marks; a drawn underscore cannot be set again
        if not any(r.start < end and start < r.end for r in runs):
            runs.append(HeldRun(start, end, "code"))
    return sorted(runs)


def _styles_of(chars):
    """The style of each inked character's span, None for the others."""
    return [velmora_styles.span_style(c.span) if c.box is not None and not c.char.isspace() else None for c in chars]


def dominant_style(segments):
    """Bold, italic, monospace and serif as most of the unit's letters are set."""
    letters_of = collections.Counter([id(c.span) for segment in segments for c in segment.inked if c.char.isalnum()])
    styles = collections.Counter()
    for span in {id(s): s for segment in segments for s in segment.spans}.values():
        if id(span) in letters_of:
            styles[velmora_styles.span_style(span)] += letters_of[id(span)]
    letters = sum(styles.values())
    counts = [sum(n for style, n in styles.items() if style[k]) for k in range(len(velmora_styles.STYLES))]
    # A unit is bold or italic as a whole only where nearly all of it is: otherwise its bold or
    # italic words are marked, and the rest is set as it was.
    share = {"bold": _WHOLE_STYLE, "italic": _WHOLE_STYLE}
    return {name: letters > 0 and count > share.get(name, 0.5) * letters
            for name, count in zip(velmora_styles.STYLES, counts)}


_WHOLE_STYLE = 0.9


_HYPHENS = ("-", "\u2010")
_CODE_MARKS = re.compile(r"[-\u2010\u2011\u2212_/.=:@\\\d]")


def join_lines(lines, spelled=lambda word: False, styles=None):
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
        elif velmora_segments.is_cjk(out[-1]) or velmora_segments.is_cjk(line[0]) or line[0] in ".,;:!?)]}":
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
INLINE_MARKS = (("code", 2), ("b", 0), ("i", 1))  # mark, index of its style in a FaceStyle
_MARK_TEXT = re.compile(r"</?(?:code|b|i)>")


class _Word(typing.NamedTuple):
    """A word of a unit's text (`text[start:end]`) and the mark it takes, None for none."""

    start: int
    end: int
    mark: str | None


def marked(text, styles, dominant):
    """`text` with marks around the runs of words set apart from the unit's own style: inline
    code, bold and italic words."""
    if dominant.get("mono") or _MARK_TEXT.search(text):
        return text
    apart = [index for _, index in INLINE_MARKS if not dominant.get(velmora_styles.STYLES[index])]
    odd = {st for st in set(styles) - {None} if any(st[index] for index in apart)}
    if not odd:
        return text  # (no character is set in a style apart from the unit's)
    words = _marked_words(text, styles, dominant, odd)
    held = {k for found in PLACEHOLDER.finditer(text) for k in range(found.start(), found.end())}
    out, pos = [], 0
    for mark, run in itertools.groupby(words, key=lambda word: word.mark):
        if mark is None:
            continue
        run = list(run)
        start, end = run[0].start, run[-1].end
        index = dict(INLINE_MARKS)[mark]
        # The sentence's own marks stay outside; a placeholder is never cut.
        off = lambda k: not text[k].isalnum() and (styles[k] is None or not styles[k][index]) and k not in held
        while off(end - 1):
            end -= 1
        while off(start):
            start += 1
        out.append("%s<%s>%s</%s>" % (text[pos:start], mark, text[start:end], mark))
        pos = end
    return "".join(out) + text[pos:]


def _marked_words(text, styles, dominant, odd):
    """The words of `text`, each with the mark most of its letters are set for; `odd`: the
    styles set apart from the unit's."""
    # A word without a character in such a style takes no mark: told without counting its letters.
    flagged = "".join(["x" if st in odd else " " for st in styles])
    words = []
    for word in re.finditer(r"\S+", text):
        mark = None
        if "x" in flagged[word.start():word.end()]:
            letters = [st for st, ch in zip(styles[word.start():word.end()], word.group())
                       if st is not None and ch.isalnum()]
            counts = [sum(column) for column in zip(*letters)]
            mark = next((name for name, index in INLINE_MARKS
                         if letters and not dominant.get(velmora_styles.STYLES[index])
                         and 2 * counts[index] > len(letters)), None)
        words.append(_Word(word.start(), word.end(), mark))
    return words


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
