"""Code inside prose: the runs of a line set in a monospaced face travel as placeholders and are
set again from their own glyphs, so a model never sees, translates or drops them.

A run holds the glyphs in a code face that follow each other on a line, the spaces between its
words, and the characters of a math font that touch it (TeX sets the braces of
"\\begin{table}" in its symbol font between typewriter letters). A character read from a
drawing (a rule drawn as an underscore) has no glyph to set again and ends a run.

A whole line is code where its faces and its form say so (`code_line`): a line in a code face,
a command with its options as a manual shows it, a synopsis, an assignment, a declaration
whose parameter list may go on in the next rows, a URL or a mail address alone.
"""

import collections
import dataclasses
import re

from . import velmora_styles


@dataclasses.dataclass(slots=True)
class _Group:
    """Glyphs in a code face or of a formula that follow each other on a line."""

    first: int
    last: int
    mono: bool  # holds a glyph in a code face
    taken: set  # the indexes of the formulas it touches


def code_runs(segment, held=()):
    """[(start, end)] index ranges of a segment's characters that are code; `held`: the
    (start, end) ranges of the line's formulas and marks, which a run takes in where they
    touch it. Glyphs on a grey box of inline code (the segment's `boxed`) are code in any face."""
    chars, boxed = segment.chars, segment.boxed
    # (Only an inked glyph starts a run: the spans of those tell whether there is any.)
    if not boxed and not any(velmora_styles.is_mono(s) for s in segment.spans):
        return []  # (most lines: no glyph in a code face)
    in_held = {}
    for k, (a, b) in enumerate(held):
        for i in range(a, b):
            in_held[i] = k
    groups, current = [], None
    for i, c in enumerate(chars):
        if c.box is None or c.char.isspace():
            continue  # spaces neither start nor end a run
        glyph = type(c.box) is tuple
        mono = glyph and (_mono_glyph(c) or i in boxed)
        if mono or (glyph and i in in_held):
            if current is None:
                current = _Group(i, i, False, set())
                groups.append(current)
            current.last = i
            current.mono = current.mono or mono
            if i in in_held:
                current.taken.add(in_held[i])
        else:
            current = None
    out = []
    for group in groups:
        if not group.mono:
            continue  # a formula alone stays one
        first, last = group.first, group.last
        for k in group.taken:  # a formula the run touches is all the run's
            start, end = held[k]
            first, last = min(first, start), max(last, end - 1)
        # The rest of a word the run is part of (a path between typewriter quotes), but not
        # the sentence's marks around it.
        while first > 0 and _glued(chars[first - 1]):
            first -= 1
        while last + 1 < len(chars) and _glued(chars[last + 1]):
            last += 1
        own = lambda i: _mono_glyph(chars[i]) or i in in_held or i in boxed
        while first < last and chars[first].char in _OPENING and not own(first):
            first += 1
        while last > first and chars[last].char in _CLOSING and not own(last):
            last -= 1
        before_start, before_end = out[-1] if out else (None, None)
        between = "".join(c.char for c in chars[before_end:first]) if out and first >= before_end else ""
        if out and (first < before_end or _SEPARATOR.fullmatch(between)):
            # (a list of names, "harvard, apalike, chicago" or "'<' or '>'", is one run: a
            # translation would set its commas, and the words of two letters it never translates,
            # without the spaces around them)
            out[-1] = (before_start, max(before_end, last + 1))
        else:
            out.append((first, last + 1))
    return out


_SEPARATOR = re.compile(r"\s*[,/|]\s*|\s+[A-Za-z]{1,2}\s+")


_OPENING = "([{\u201c\u2018\"'"
_CLOSING = ".,;:!?)]}\u201d\u2019\"'"


def _glued(c):
    return c.box is not None and type(c.box) is tuple and not c.char.isspace()


def _mono_glyph(c):
    return isinstance(c.span, dict) and velmora_styles.is_mono(c.span)


# A box behind inline code (a browser's grey background) holds one line of it, a little
# taller and wider than its glyphs.
_BOX_MARGIN = 0.8  # of the run's height, at most, around its glyphs on each side
_LIGHTEST = 0.985  # a fill this near white on every channel is the page's own, not a box


def run_style(chars):
    """What a code run is set again with besides its glyphs: the colour of its first glyph."""
    inked = next((c for c in chars if c.box is not None and not c.char.isspace() and isinstance(c.span, dict)), None)
    return {"color": int(inked.span.get("color", 0) or 0)} if inked is not None else {}


def fills(drawings):
    """[(rect, rgb, box)] of the filled paths of a page's drawings no taller than a few lines; box:
    what a code run keeps of the path (see attach_boxes)."""
    out = []
    for drawing in drawings:
        fill = drawing.get("fill")
        rect = drawing.get("rect")
        if fill is None or rect is None or drawing.get("type") not in ("f", "fs") or not 2.0 < rect.height < 40.0:
            continue
        if len(fill) >= 3 and min(fill[:3]) > _LIGHTEST:
            continue
        stroke = drawing.get("color") if drawing.get("type") == "fs" else None
        box = {"rect": [rect.x0, rect.y0, rect.x1, rect.y1], "fill": [float(v) for v in fill[:3]],
               "stroke": [float(v) for v in stroke[:3]] if stroke and len(stroke) >= 3 else None,
               "width": float(drawing.get("width") or 0.0),
               # A translucent shadow is taken away with its run, not drawn again.
               "shown": float(drawing.get("fill_opacity", 1.0) or 0.0) >= 0.99}
        out.append(((rect.x0, rect.y0, rect.x1, rect.y1), tuple(box["fill"]), box))
    return out


_GREY = 0.06  # channels this close together make a grey
_DARKEST = 0.7  # a grey box of code is lighter than this


def mark_boxed(segments, page_fills):
    """Sets `boxed` on each segment with some, not all, of its glyphs on a grey box drawn
    tightly behind them: inline code as a browser prints it, whatever face it is set in. (A
    table cell's fill holds all of its text; a highlight is not grey.)"""
    boxes = [rect for rect, rgb, box in page_fills
             if box["shown"] and max(rgb) - min(rgb) <= _GREY and min(rgb) >= _DARKEST]
    if not boxes:
        return
    for segment in segments:
        if segment.bbox is None:
            continue
        sx0, sy0, sx1, sy1 = segment.bbox
        near = [b for b in boxes if b[0] < sx1 and sx0 < b[2] and b[1] < sy1 and sy0 < b[3]
                and b[3] - b[1] <= (1 + 2 * _BOX_MARGIN) * max(sy1 - sy0, 1.0)]
        if not near:
            continue
        boxed = set()
        for i, c in enumerate(segment.chars):
            if c.box is None or c.char.isspace():
                continue
            x, y = (c.box[0] + c.box[2]) / 2, (c.box[1] + c.box[3]) / 2
            if any(b[0] <= x <= b[2] and b[1] <= y <= b[3] for b in near):
                boxed.add(i)
        if boxed and len(boxed) < len(segment.inked):
            segment.boxed = boxed


def held_code_runs(units):
    """The held code runs (velmora_math.HeldRun) of `units` (velmora_units.ReadUnit) that carry
    their facts."""
    for unit in units:
        for obj in unit.objects:
            if obj.kind == "code" and obj.facts is not None:
                yield obj


def attach_boxes(units, page_fills, line_boxes=()):
    """Gives each code run of `units` the filled boxes drawn tightly behind it (its "boxes", of
    fills; one a name where a list of names is one run), which go with the run where the
    translation sets it. A box that runs on past a run that ends or opens its line (of
    `line_boxes`, the page's text lines) is the part of a code box that a browser broke with
    the line: it is cut to the run, and the whole of it ("source") taken away."""
    if not page_fills:
        return
    for obj in held_code_runs(units):
        x0, y0, x1, y1 = obj[:4]
        height = max(y1 - y0, 1.0)
        margin, middle = _BOX_MARGIN * height, (y0 + y1) / 2
        # Within the run's glyphs from end to end, a little past them at most, and over their
        # middle, a little taller or shorter than their boxes (a face's boxes may reach past it).
        found = []
        for (bx0, by0, bx1, by1), _, box in page_fills:
            if not (bx0 < x1 and x0 < bx1 and by0 <= middle <= by1 and 0.6 * height <= by1 - by0 <= height + 2 * margin):
                continue
            if x0 - margin <= bx0 and bx1 <= x1 + margin:
                found.append(box)
            elif _broken_with_line(x0, x1, bx0, bx1, margin, middle, line_boxes):
                # (cut as far past the run as it reaches on its other side)
                pad = max(0.0, x0 - bx0) if bx1 > x1 + margin else max(0.0, bx1 - x1)
                found.append(dict(box, rect=[max(bx0, x0 - pad), by0, min(bx1, x1 + pad), by1], source=box["rect"]))
        if found:
            obj.facts["boxes"] = found


def _broken_with_line(x0, x1, bx0, bx1, margin, middle, line_boxes):
    """Whether a box reaching past a run on one side only (by more than `margin`) does so where
    the run ends or opens its line: no text of the line stands in the box beyond the run."""
    right, left = bx1 > x1 + margin, bx0 < x0 - margin
    if right == left or not (bx0 >= x0 - margin or bx1 <= x1 + margin):
        return False
    on_line = [b for b in line_boxes if b[1] <= middle <= b[3] and b[0] < bx1 and bx0 < b[2]]
    if not on_line:
        return False
    return all(b[2] <= x1 + margin for b in on_line) if right else all(b[0] >= x0 - margin for b in on_line)


def boxes_of(placed):
    """The boxes behind the code runs of placed (unit, ...) entries, which the glyph removal
    takes out with the glyphs (a stroked box with its stroke)."""
    out = []
    for unit, *_ in placed:
        for obj in unit.objects:
            for box in obj.facts.get("boxes", ()) if obj.facts is not None else ():
                x0, y0, x1, y1 = box.get("source") or box["rect"]
                grow = box["width"] / 2 if box["stroke"] else 0.0
                out.append((x0 - grow, y0 - grow, x1 + grow, y1 + grow))
    return out


def box_ops(obj, x, y, scale, to_pdf):
    """Operators (outside BT) drawing a code run's boxes where the run is set with its left end
    at x on the baseline y, scaled by `scale`; none for a run without any."""
    ax, ay = obj.x0, obj.baseline
    out = []
    for box in obj.facts.get("boxes", ()) if obj.facts is not None else ():
        if not box["shown"]:
            continue
        bx0, by0, bx1, by1 = box["rect"]
        a = (x + scale * (bx0 - ax), y + scale * (by0 - ay))
        b = (x + scale * (bx1 - ax), y + scale * (by1 - ay))
        (px0, py0), (px1, py1) = [(to_pdf[0] * px + to_pdf[2] * py + to_pdf[4],
                                   to_pdf[1] * px + to_pdf[3] * py + to_pdf[5]) for px, py in (a, b)]
        shape = "%.3f %.3f %.3f %.3f re" % (min(px0, px1), min(py0, py1), abs(px1 - px0), abs(py1 - py0))
        fill = "%.4g %.4g %.4g rg" % tuple(box["fill"])
        if box["stroke"]:
            out.append("q %s %.4g %.4g %.4g RG %.3f w %s B Q" % ((fill,) + tuple(box["stroke"])
                                                                   + (box["width"] * scale, shape)))
        else:
            out.append("q %s %s f Q" % (fill, shape))
    return out


def colour_of(obj):
    """The colour (sRGB as an int) a code run's glyphs are set in, None for other runs."""
    return obj.facts.get("color") if obj.facts is not None else None


def spaced(text, marks, is_object):
    """A translation's laid-out text (held runs as object characters, `is_object` telling them)
    and its marks, with a space between a held run and a Latin letter or digit right beside it:
    a Chinese translation puts the runs back without the spaces around them, and a word the
    model left in English ("for loops") would run into the code ("forloops")."""
    out, out_marks = [], []
    for i, ch in enumerate(text):
        if i and (is_object(ch) and _latin(text[i - 1]) or _latin(ch) and is_object(text[i - 1])):
            out.append(" ")
            out_marks.append(None)
        out.append(ch)
        out_marks.append(marks[i])
    return "".join(out), out_marks


def _latin(ch):
    return ch.isascii() and ch.isalnum()


def joined_by_rules(segment, rules):
    """Whether a segment is one word whose underscores are drawn as rules: an identifier
    ("asn1_der_decoding" as a texinfo heading)."""
    if not rules or any(ch.isspace() for ch in segment.text):
        return False
    drawn = {(round(x0, 2), round(x1, 2)) for x0, x1, _ in rules}
    return any(c.char == "_" and c.box is not None and (round(c.box[0], 2), round(c.box[2], 2)) in drawn
               for c in segment.chars)


_PROMPT = re.compile(r"(?:\$|#|%|>>>)\s+[A-Za-z./~_-]")
_PLAIN_PROMPT = re.compile(r"(?:\$|>>>)\s+[A-Za-z./~_-]")  # "# " and "% " also open prose
# "-v, --verbose", "-o FILE", "--color[=WHEN]", "-I[FMT]"; typesetters also set the dashes as
# minus signs.
_OPTION_WORD = (r"[-\u2010\u2011\u2212]{1,2}(?:[\w?](?:[\w\-\u2010\u2011\u2212.]*\w)?|[#:])"
                r"(?:\[?=[^\s,]*[^\s,.]|\[[\w\-\u2010\u2011\u2212]+\]|\s<[^<>]+>|\s\[[^\[\]]+\]"
                r"|\s[A-Z][A-Z0-9_\-]*(?=[\s,]|$))?")
OPTION = re.compile(r"%s(?:,\s*%s)*" % (_OPTION_WORD, _OPTION_WORD))
_URL = re.compile(r"[<(\[]?(?:(?:https?|ftp|file)://|www\.)\S+?[>)\]]?[.,;:]?")
_EMAIL = re.compile(r"[<(]?[\w.+-]+@[\w-]+(?:\.[\w-]+)+[>)]?[.,;:]?")
# A token that reads as code: snake_case, scope and arrow operators, calls, paths, assignments,
# dotted names ("Example.Group.id", "fooBar.baz") and file names ("libtasn1.h").
IDENTIFIER = re.compile(r"\S*(?:%s)\S*" % "|".join([
    r"\w_\w", r"::", r"->", r"\(\)", r"\w/\w", r"^/\w", r"\\\w", r"\w=\S",
    r"\w\.\w+\.", r"[a-z][a-z0-9]*[A-Z]\w*\.\w", r"\w\.[a-z]{1,4}$"]))
# An API's call signature standing alone, as a reference's heading sets it ("new URL(input[, base])",
# "buf.readDoubleBE([offset])", "open(file, mode='r')"): a name and its parameters, no prose.
_CALL_SIGNATURE = re.compile(r"(new\s+)?([A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*)\(([\w$.,\[\]\s=*'\"<>|:/{}-]*)\)")


def call_signature(text):
    """Whether a line is a call signature alone: its name reads as code (dotted, snake or camel
    case, after "new"), or its parameters do (brackets, commas, defaults) or there are none,
    unlike a word with a letter in parentheses ("API(s)")."""
    found = _CALL_SIGNATURE.fullmatch(" ".join(text.split()))
    if not found:
        return False
    new, name, params = found.groups()
    return bool(new) or bool(re.search(r"[._$]|[a-z][A-Z]", name)) or bool(re.search(r"[\[,=]", params)) \
        or not params.strip()


_PROSE_OPENING = re.compile(r"\s[A-Z][a-z]{3,}\s")  # "amscd Provides a ...": a sentence, no declaration
_DECLARATION = re.compile(r"[A-Za-z_][\w*\s]*?[\w*]\s+\**[A-Za-z_]\w*\s*\([^)]*\)?\s*[;,{]?")


_LETTER_OPTION = re.compile(r"[A-Za-z]{1,2}(?=\s)")


def letter_option(segment):
    """The end of an option without a dash at the start of a segment: one or two bold letters
    and the words in italics after them ("p pidlist", "t ttylist", as ps(1) sets them); or
    None (a bold word alone is no option)."""
    letters = _LETTER_OPTION.match(segment.text)
    if not letters:
        return None
    offset = len(segment.raw) - len(segment.raw.lstrip())
    if not all(velmora_styles.span_style(c.span)[0] for c in segment.chars[offset:offset + letters.end()]):
        return None
    end = OptionHead(segment, letters.end()).end()
    return end if end > letters.end() else None


class OptionHead:
    """An option at the start of a line with the words set in italics after it, its arguments
    as a manual page sets them ("-o file", "--accept list")."""

    def __init__(self, segment, end):
        text = segment.text
        offset = len(segment.raw) - len(segment.raw.lstrip())
        head = end
        for word in re.finditer(r"\S+", text[head:]):
            start, stop = head + word.start(), head + word.end()
            chars = segment.chars[offset + start:offset + stop]
            letters = [c for c in chars if c.char.isalpha()]
            if not (OPTION.fullmatch(word.group()) or letters and all(velmora_styles.is_italic(c.span) for c in letters)
                    or word.group() in (";", "+", "{}")):
                break
            end = stop
        self._end = end

    def end(self):
        return self._end


_HEADING_RATIO = 1.15  # a line this much larger than the page's body is set as a heading
_SHOWN_COMMAND = re.compile(r"[a-z][\w.+\-]*(?: [\w./<>\[\]=:+\-]+){1,4}")
QUOTED = re.compile(r"\"[^\"]*\"|'[^']*'|\u2019[^\u2019]*\u2019|\u2018[^\u2019]*\u2019")
_ASSIGNMENT = re.compile(r"[A-Za-z_][\w.\-]*\s*=\s*(?:\"[^\"]*\"|'[^']*'|[^\s\"']+)[;,]?")
_NOT_COMMANDS = {"can", "will", "is", "are", "be", "this", "that", "it", "you", "not", "when", "if", "then", "which",
                 "used", "was", "has", "have", "also", "but", "so", "all", "any", "each", "no", "may", "must",
                 "should", "option", "options", "like", "with", "without"} - {"all"}


def _command_line(text):
    """A command as a manual's example gives it ("curl --cert file https://example.com",
    "info <name>"): a command name, then options, metavariables, paths and addresses, and
    fewer plain words than those, none of them words of a sentence."""
    words = QUOTED.sub('"q"', text).split()
    if len(words) < 2 or not _COMMAND_NAME.fullmatch(words[0]) or words[0] in FUNCTION_WORDS | _NOT_COMMANDS:
        return False
    if text.endswith((".", ",", ":", ";")) and not text.endswith("..."):
        return False
    coded = plain = 0
    for word in words[1:]:
        if word[0] in "-\u2212\u2010<[{|'\"" or any(m in word for m in ("://", "/", "=", "@", "*", "$")) \
                or _CAPITALS.fullmatch(word) or word.replace(".", "").isdigit():
            coded += word[0] in "-\u2212\u2010<[" or "://" in word or "/" in word or "=" in word
            continue
        if word.lower() in FUNCTION_WORDS or word.lower() in _NOT_COMMANDS or not re.fullmatch(r"[\w.:\-]+", word):
            return False
        if re.search(r"\w[.:]\w", word):
            coded += 1  # a host or file name, "name:password"
        else:
            plain += 1
    return coded > 0 and plain <= coded


def code_line(segment, open_parens, body=None):
    """Whether a segment is a line of code or a command, judged by its fonts and its form;
    `open_parens`: the parentheses a declaration in the row above left open; `body`: the page's
    body size, where known."""
    text = segment.text
    if open_parens > 0:
        segment.open_parens = open_parens + text.count("(") - text.count(")")
        return True
    if bare_address(text):
        return True
    faces = {id(span): velmora_styles.is_mono(span) for span in segment.spans}
    # A line in a code font, like commands, options and addresses, never goes on a paragraph:
    # joined to one, the code would be laid out again as prose.
    segment.inline = False
    if faces and all(faces.values()):
        return True
    # Words (two letters or more) set in a text font make it prose with inline code. (Without a
    # glyph in a code font, no word is code.)
    prose_words = 0
    if any(faces.values()):
        prose_words, mono_letters = _prose_words(segment.inked, faces)
        if mono_letters and not prose_words:
            return True
    opens_mono = bool(segment.inked) and faces[id(segment.inked[0].span)]
    if (_PROMPT.match(text) and opens_mono) or (_PLAIN_PROMPT.match(text) and not text.endswith(".")):
        return True
    # (Prose words in a text face beside code in a code face: a sentence, whose code is held.)
    if OPTION.fullmatch(text) or _ASSIGNMENT.fullmatch(text) or (_command_line(text) and not prose_words):
        return True
    option = OPTION.match(text)
    if option and OptionHead(segment, option.end()).end() == len(text) and len(text.split()) <= 5:
        return True
    if letter_option(segment) == len(text):
        return True
    # (Set larger than the page's body, the bold line is a heading: "dlopen constants", "system
    # calls" ending a heading wrapped.)
    if _SHOWN_COMMAND.fullmatch(text) and not _reads_as_prose(text.split()) \
            and all(velmora_styles.span_style(c.span).bold for c in segment.inked if c.char.isalpha()) \
            and (body is None or segment.top_size <= _HEADING_RATIO * body):
        return True  # a command a manual page shows on a line of its own, in bold ("info tar")
    if _synopsis(text):
        return True
    if opens_mono and "(" in text and _DECLARATION.fullmatch(text) and not _PROSE_OPENING.search(text):
        segment.open_parens = text.count("(") - text.count(")")
        return True
    return False


def _prose_words(inked, faces):
    """How many words of a line's glyphs are set mostly in a text face (`faces`: whether each
    span, by id, is in a code face), and how many letters in a code face."""
    word, prose_words, mono_letters = [], 0, 0  # (whether each letter of the word is in a code face)
    for c in inked:
        is_mono = faces[id(c.span)]
        if c.char.isalpha() and word and word[-1] != is_mono:
            # (spaces are not inked: a word ends where the face changes too)
            prose_words += _prose_word(word)
            word = []
        if c.char.isalpha():
            word.append(is_mono)
            mono_letters += is_mono
        else:
            prose_words += _prose_word(word)
            word = []
    return prose_words + _prose_word(word), mono_letters


def _prose_word(word):
    return len(word) >= 2 and word.count(False) * 2 > len(word)


_COMMAND_NAME = re.compile(r"[a-z][a-z0-9_+\-]*(?:\.[a-z0-9]+)*")
FUNCTION_WORDS = {"a", "an", "and", "as", "at", "be", "by", "for", "from", "in", "into", "is", "of", "on", "or",
                   "see", "the", "to", "use", "with"}
_PROSE_WORD = re.compile(r"[A-Za-z][a-z]+[,.;:]?")
_CAPITALS = re.compile(r"[A-Z0-9_\-\u2212.\u2026\[\]{}|]*[A-Z]{2}[A-Z0-9_\-\u2212.\u2026\[\]{}|]*[,;]?")


def _reads_as_prose(words):
    """Whether the words of a short bold line read as a title or a heading's last line ("bc
    Command Manual", "package are:") rather than a command and its arguments: a verb or pronoun
    of a sentence, or a capitalised word after the first."""
    if words[0] in FUNCTION_WORDS | _NOT_COMMANDS:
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
    if first > 2 or any(not _COMMAND_NAME.fullmatch(w) or w in FUNCTION_WORDS for w in words[: 1 + first]):
        return False
    return not any(_PROSE_WORD.fullmatch(w) for w, c in zip(words[1 + first:], coded[first:]) if not c)


# A page set mostly in a code face (a plain-text printout, typewriter prose) has its prose in that
# face too: there a line is code only where it reads as code.
_BODY_MONO = 0.85  # of a page's inked glyphs, at least, in a code face
_CODE_SIGNS = set("{}[]();=<>|&\\$*#@^~`")
_SIGN_SHARE = 0.1  # of a line's inked characters: more of these signs make code
_CODE_OPENING = re.compile(r"(?:#include|#define|#!|//|/\*|\*/|\}|import\s|from\s+\S+\s+import\s|def\s|class\s|"
                           r"return\b|(?:const|let|var)\s+\w+\s*=|(?:if|for|while|switch|elif)\s*\()")
_CODE_ENDING = re.compile(r"(?:[{}]|\)\s*[;:{]|\*/|['\")\]]\s*;)$")
_CALL = re.compile(r"[A-Za-z_][\w.]*\(.*\)[;,]?")  # print("Be careful"), foo(bar);
# the entries of one name of an index, a row of its columns, with maybe a word of the other
# column (a letter's heading, a name of no pages): "P basewidth ..... 39, 42"
_NAME_ENTRY = re.compile(r"(?:\S+\s+)?(?:\S+\s*\.{3,}\s*\d[\d,\u2013\s-]*)+(?:\S+)?")
_SESSION = re.compile(r"(?:>>>|\.\.\.)\s+\S")  # an interpreter's prompt before any statement: >>> 17 // 3


def reads_as_code(text):
    """Whether a line in a code face reads as code by the signs the lines in any face are told
    by (a prompt, options, an assignment, a command, a synopsis, a declaration, an address,
    names of code), by an opening or ending of code, or by many signs of code."""
    text = text.strip()
    inked = [c for c in text if not c.isspace()]
    if not inked:
        return True
    if not any(c.isalpha() for c in inked):
        return True  # rules, numbers: nothing to read
    if _SESSION.match(text) or _NAME_ENTRY.fullmatch(text):
        return True
    if _PROMPT.match(text) or OPTION.fullmatch(text) or _ASSIGNMENT.fullmatch(text) or _command_line(text) \
            or _synopsis(text) or bare_address(text) or _CODE_OPENING.match(text) or _CODE_ENDING.search(text) or _CALL.fullmatch(text):
        return True
    words = text.split()
    if "(" in text and _DECLARATION.fullmatch(text) and not _PROSE_OPENING.search(text) and not _wordy(words):
        return True
    if sum(1 for c in inked if c in _CODE_SIGNS) > max(1.0, _SIGN_SHARE * len(inked)) and not _wordy(words):
        return True
    names = sum(1 for w in words if IDENTIFIER.fullmatch(unquoted(w)) and not bare_address(w))
    return 3 * names > len(words) or len(words) == 1 and bool(IDENTIFIER.fullmatch(unquoted(text)))


def _wordy(words):
    """Whether a line is mostly words of prose, whatever its signs (a sentence with an
    aside in parentheses and a quoted prompt: "primary prompt, ``>>>``.  (It shouldn't ...")."""
    prose = sum(1 for w in words if _PROSE_WORD.fullmatch(w.strip("(\"'`‘’“”)")))
    return prose >= _WORDY_COUNT and prose >= _WORDY_SHARE * len(words)


_WORDY_COUNT = 5
_WORDY_SHARE = 0.6


def mark_mono_prose(blocks, drawings=list, height=None):
    """On a page that is a plain-text printout (printout), the rows of it that read as prose
    have their spans read as text of no code face, in place: a row wholly in a code face that
    does not read as code, unless the rows with words just above and below it do (a comment or
    a word inside an example), or it is part of an indented example. A row is the lines of the
    page on one baseline, left to right. `drawings`: gives the page's drawings; `height`: the
    page's."""
    lines = [l for b in blocks if b.get("type") == 0 for l in b.get("lines", ()) if l.get("spans")]
    if not printout(lines, drawings, height):
        return
    rows = []  # [baseline, size, lines]
    for line in sorted(lines, key=lambda l: (l["spans"][0]["origin"][1], l["bbox"][0])):
        base, size = line["spans"][0]["origin"][1], float(line["spans"][0].get("size", 10.0))
        if rows and abs(rows[-1][0] - base) < 0.3 * max(size, rows[-1][1]):
            rows[-1][2].append(line)
        else:
            rows.append([base, size, [line]])
    texts = [" ".join("".join(c["c"] for s in l["spans"] for c in s.get("chars", ()))
                      for l in sorted(row, key=lambda l: l["bbox"][0])) for _, _, row in rows]
    code = [not all(velmora_styles.is_mono(s) for l in row for s in l["spans"]) or reads_as_code(text)
            for (_, _, row), text in zip(rows, texts)]
    statements = [c and _statement(text) for c, text in zip(code, texts)]
    _examples_are_code(rows, texts, statements, code)
    _listings_are_code(rows, texts, statements, code)
    # (a rule of signs under a title is no code around it)
    worded = [any(c.isalpha() for c in text) for text in texts]
    for i, (base, size, row) in enumerate(rows):
        if code[i] or 0 < i < len(rows) - 1 and all(
                code[j] and worded[j] and abs(rows[j][0] - base) <= _EXAMPLE_GAP * size for j in (i - 1, i + 1)):
            continue
        for line in row:
            for span in line["spans"]:
                span["_mono"] = False
                span["_prose_face"] = True  # (its name says code: velmora_units reads it as none)
                span["flags"] = int(span.get("flags", 0)) & ~velmora_styles.MONOSPACED_FLAG


def printout(lines, drawings=list, height=None):
    """Whether a page's `lines` are a plain-text printout: its body in a code face (most of its
    inked glyphs; on a page of a few rows, a printout's last, the running header and footer in
    the page's margins above and below them aside), no words in another face at the body's
    size among the body's rows (a manual's prose around its examples; a printout numbers its
    lines so), and no filled box behind rows of it (a listing's shading). `height`: the page's."""
    inked = mono = 0
    sizes = collections.Counter()
    rows = [l["spans"][0]["origin"][1] for l in lines if all(velmora_styles.is_mono(s) for s in l["spans"])]
    if height and rows and max(rows) - min(rows) < _FEW_ROWS * height:
        first, last = min(rows), max(rows)
        lines = [l for l in lines if not (l["bbox"][3] < first and l["bbox"][3] < _FURNITURE * height or
                                          l["bbox"][1] > last and l["bbox"][1] > (1 - _FURNITURE) * height)]
    for line in lines:
        for span in line["spans"]:
            count = sum(1 for c in span.get("chars", ()) if c["c"].strip())
            inked += count
            if velmora_styles.is_mono(span):
                mono += count
                sizes[round(float(span.get("size", 10.0)), 1)] += count
    if not inked or mono < _BODY_MONO * inked:
        return False
    size = sizes.most_common(1)[0][0]
    body = [l for l in lines if all(velmora_styles.is_mono(s) for s in l["spans"])]
    top = min(l["spans"][0]["origin"][1] for l in body)
    bottom = max(l["spans"][0]["origin"][1] for l in body)
    for line in lines:
        base = line["spans"][0]["origin"][1]
        # (a sheet of two printed pages turned sideways has their headers across its rows)
        if abs(line.get("dir", (1.0, 0.0))[1]) < 0.01 and top < base < bottom and any(
                not velmora_styles.is_mono(s) and any(c["c"].isalpha() for c in s.get("chars", ()))
                and abs(float(s.get("size", 10.0)) - size) <= _BODY_SIZE * size for s in line["spans"]):
            return False
    for drawing in drawings():
        fill, rect = drawing.get("fill"), drawing.get("rect")
        if fill is None or rect is None or len(fill) >= 3 and min(fill[:3]) > _LIGHTEST:
            continue
        held = sum(1 for l in body if rect.x0 <= l["bbox"][0] and l["bbox"][2] <= rect.x1
                   and rect.y0 <= l["spans"][0]["origin"][1] <= rect.y1)
        if held >= _BOXED_ROWS:
            return False
    return True


_BODY_SIZE = 0.15  # of the body's size: a face this near it sets body text
_FURNITURE = 0.12  # of the page's height: a running header or footer stands inside it
_FEW_ROWS = 0.25  # of the page's height: the rows of a page of a few rows stand inside it
_BOXED_ROWS = 2  # rows of the body, at least, on one fill make a shaded listing


def _statement(text):
    """Whether a line reads as a statement of code or a prompt (not only by its signs, which a
    notice's "<name of author>" has too)."""
    text = text.strip()
    return bool(_SESSION.match(text) or _PROMPT.match(text) or _ASSIGNMENT.fullmatch(text)
                or _CODE_OPENING.match(text) or _CODE_ENDING.search(text) or _CALL.fullmatch(text)
                or "(" in text and _DECLARATION.fullmatch(text) and not _PROSE_OPENING.search(text)
                and not _wordy(text.split()))


def _examples_are_code(rows, texts, statements, code):
    """Sets `code` on every row of an example: a run of rows indented past the page's margin,
    one of which is a statement of code (`statements`): an interpreter's session with its
    output, a listing's comments."""
    # (where its first glyph is inked: a printout sets its indent as spaces)
    starts = [min((c["bbox"][0] for l in row for s in l["spans"] for c in s.get("chars", ()) if c["c"].strip()),
                  default=float("inf")) for _, _, row in rows]
    worded = [k for k, text in enumerate(texts) if any(c.isalpha() for c in text)]
    if not worded:
        return
    # The page's margin: where most of its rows with words start (a printout's header may start
    # left of it, a licence's headings right of it).
    margin = collections.Counter(round(starts[k]) for k in worded).most_common(1)[0][0]
    run = []
    for k, (base, size, _) in enumerate(rows):
        indented = starts[k] > margin + _INDENT * size
        near = run and base - rows[run[-1]][0] <= _EXAMPLE_GAP * max(size, rows[run[-1]][1])
        if indented and (near or not run):
            run.append(k)
            continue
        _mark_run(run, statements, code)
        run = [k] if indented else []
    _mark_run(run, statements, code)


def _listings_are_code(rows, texts, statements, code):
    """Sets `code` on every row of a listing: rows set one under the other (no blank row
    between), at least a third of those with words statements of code."""
    if not rows:
        return
    run = [0]
    for k in range(1, len(rows) + 1):
        if k < len(rows) and rows[k][0] - rows[k - 1][0] <= _LISTING_PITCH * max(rows[k][1], rows[k - 1][1]):
            run.append(k)
            continue
        worded = [j for j in run if any(c.isalpha() for c in texts[j])]
        if len(worded) > 1 and 3 * sum(1 for j in worded if statements[j]) >= len(worded):
            for j in run:
                code[j] = True
        run = [k]


def _mark_run(run, statements, code):
    if any(statements[k] for k in run):
        for k in run:
            code[k] = True


_LISTING_PITCH = 1.6  # of the size: rows this close are set one under the other
_INDENT = 1.0  # of the size: a row starting this far past the page's margin is indented
_EXAMPLE_GAP = 2.6  # of the size: rows of an example are at most this far apart (a blank row between)


def unquoted(text):
    return text.strip("\"'\u201c\u201d\u2018\u2019()<>[],.;:")


def bare_address(text):
    """A URL or a mail address alone, maybe quoted or bracketed."""
    core = unquoted(text.strip())
    return bool(core) and (_URL.fullmatch(core) is not None or _EMAIL.fullmatch(core) is not None)


def comments_of_code(rows):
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
