"""Pages turned by /Rotate, set upright in the open source before anything reads them.

MuPDF reads a turned page's text and drawings in the page's unturned space, where a line the
reader sees across the page runs down it. So each such page whose text mostly runs across it
as shown (a landscape page stored portrait) is made, in the opened source, the page the reader
sees: its contents drawn turned inside one q/Q pair, its boxes those of the turned page, its
links moved with it, and no /Rotate. The source file is never written; a translated page is a
copy of this upright page and looks as the source does.

A page not turned whose text mostly runs up or down it (a landscape table a layout set turned
on a portrait page) is turned the other way in the open source: its contents drawn turned, and
a /Rotate that shows it as the source does. Its text then runs across the page as it is
stored, which is read and set as a page printed sideways is; the few lines that run across
the page as shown (a title over the table) are then vertical runs, kept as they are.

A page with annotations or form fields is left turned: their appearances are turned by a
viewer along with the page, and would have to be redrawn. So is a page whose text runs across
the unturned page (a page printed sideways): it is read and set in that frame as it stands.
"""

import os
import re

import fitz

_TURNS = (90, 180, 270)
_ACROSS = 1e-3  # a line whose direction is this close to left to right runs across the page
_NUMBER = re.compile(r"-?\d*\.?\d+")


def upright(doc):
    """Sets every turned page of the open `doc` upright in place, and turns every page whose
    text runs up or down it; returns `doc`."""
    if doc.is_pdf and not doc.needs_pass:
        # Which pages to turn is read of every page's text: once a file, not at every opening
        # of it (each prepare of a window opens the whole document).
        key = _file_key(doc)
        turns = _TURNS_OF_FILE.get(key) if key is not None else None
        if turns is not None:
            for index, turn in turns:
                if turn is None:
                    _set_upright(doc, doc[index])
                else:
                    _set_turned(doc, doc[index], turn)
            return doc
        turns = []
        for page in doc:
            if page.first_annot is not None or page.first_widget is not None:
                continue
            if page.rotation in _TURNS:
                if _runs_across_as_shown(page):
                    _set_upright(doc, page)
                    turns.append((page.number, None))
            elif page.rotation == 0:
                turn = _turn_for_text(page)
                if turn is not None:
                    _set_turned(doc, page, turn)
                    turns.append((page.number, turn))
        if key is not None:
            while len(_TURNS_OF_FILE) >= _FILES_HELD:
                _TURNS_OF_FILE.pop(next(iter(_TURNS_OF_FILE)), None)
            _TURNS_OF_FILE[key] = tuple(turns)
    return doc


# (file key: the pages upright set, in order, each with its turn or None where it was set
# upright), for the files opened last.
_TURNS_OF_FILE = {}
_FILES_HELD = 32


def _file_key(doc):
    """What tells the file `doc` was opened from from another, or from itself rewritten; None
    for a document not opened from a file."""
    try:
        st = os.stat(doc.name)
    except (OSError, TypeError, ValueError):
        return None
    return (os.path.realpath(doc.name), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns,
            doc.page_count)


_MOSTLY = 2.0  # times the characters across: a page's text runs up or down it
_LEAST_TURNED = 40  # characters, at least, running up or down a page that is turned for them


def _turn_for_text(page):
    """The /Rotate that shows the page as it is where its text, turned to run across the page as
    stored, mostly runs up (270) or down (90) it; None for a page read as it stands."""
    up = down = across = 0
    for block in page.get_text("dict", flags=0)["blocks"]:
        for line in block.get("lines", ()):
            chars = sum(len(span["text"].strip()) for span in line["spans"])
            dx, dy = line["dir"]
            if dx > 1 - _ACROSS:
                across += chars
            elif dy < -1 + _ACROSS:
                up += chars
            elif dy > 1 - _ACROSS:
                down += chars
    most = max(up, down)
    if most < _LEAST_TURNED or most < _MOSTLY * across:
        return None
    return 270 if up >= down else 90


def _set_turned(doc, page, rotation):
    """Draws the page's contents turned so that a viewer shows them, with /Rotate `rotation`, as
    the page stood."""
    xref = page.xref
    media = _pdf_box(doc, xref, "MediaBox")
    if media is None:
        return
    x0, y0, x1, y1 = media
    stored = (0, 0, y1 - y0, x1 - x0)  # the turned page's media box
    seen = fitz.Matrix(*_turn(rotation, stored))  # a stored point to where it is seen
    m = fitz.Matrix(1, 0, 0, 1, -x0, -y0) * ~seen  # (a point of the page, to the stored page)
    m = (m.a, m.b, m.c, m.d, m.e, m.f)
    crop = _pdf_box(doc, xref, "CropBox")
    _draw_turned(doc, page, m, stored, crop)
    doc.xref_set_key(xref, "Rotate", str(rotation))


def _draw_turned(doc, page, m, media, crop):
    """The page's contents drawn through `m` inside one q/Q pair, its links moved with them, its
    media box `media` and its crop box `crop` through `m` (or none)."""
    xref = page.xref
    for link in page.get_links():
        if link.get("xref"):
            rect = _pdf_box(doc, link["xref"], "Rect")
            if rect is not None:
                doc.xref_set_key(link["xref"], "Rect", _array(_box(m, rect)))
    stream = doc.get_new_xref()
    doc.update_object(stream, "<<>>")
    doc.update_stream(stream, b"q %g %g %g %g %g %g cm\n" % m + page.read_contents() + b"\nQ\n")
    doc.xref_set_key(xref, "Contents", "%d 0 R" % stream)
    doc.xref_set_key(xref, "MediaBox", _array(media))
    doc.xref_set_key(xref, "CropBox", _array(_box(m, crop)) if crop is not None else "null")
    for key in ("TrimBox", "BleedBox", "ArtBox"):
        doc.xref_set_key(xref, key, "null")


def _runs_across_as_shown(page):
    """Whether more of the page's characters lie on lines read left to right on the page as it
    is shown than on lines read so on the unturned page."""
    turn = page.rotation_matrix
    shown = unturned = 0
    for block in page.get_text("dict", flags=0)["blocks"]:
        for line in block.get("lines", ()):
            chars = sum(len(span["text"].strip()) for span in line["spans"])
            seen = fitz.Point(line["dir"]) * turn - fitz.Point(0, 0) * turn
            shown += chars if seen.x > 1 - _ACROSS else 0
            unturned += chars if line["dir"][0] > 1 - _ACROSS else 0
    return shown > unturned


def _turn(rotation, box):
    """The matrix (a, b, c, d, e, f) taking PDF points of `box` (x0, y0, x1, y1, the page's
    media box in PDF space) to those of the page the reader sees, whose media box starts at 0 0."""
    x0, y0, x1, y1 = box
    if rotation == 90:
        return (0, -1, 1, 0, -y0, x1)
    if rotation == 180:
        return (-1, 0, 0, -1, x1, y1)
    return (0, 1, -1, 0, y1, -x0)


def _box(m, box):
    """`box` (x0, y0, x1, y1) through the matrix `m`."""
    a, b, c, d, e, f = m
    xs = [a * x + c * y + e for x in (box[0], box[2]) for y in (box[1], box[3])]
    ys = [b * x + d * y + f for x in (box[0], box[2]) for y in (box[1], box[3])]
    return min(xs), min(ys), max(xs), max(ys)


def _pdf_box(doc, xref, key):
    """The page's `key` box in PDF space (inherited where the page has none), or None."""
    kind, value = doc.xref_get_key(xref, key)
    while kind == "null":
        kind, parent = doc.xref_get_key(xref, "Parent")
        if kind != "xref":
            return None
        xref = int(parent.split()[0])
        kind, value = doc.xref_get_key(xref, key)
    numbers = [float(n) for n in _NUMBER.findall(value)] if kind == "array" else []
    if len(numbers) != 4:
        return None
    (x0, y0, x1, y1) = numbers
    return min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)


def _array(box):
    return "[%s]" % " ".join("%g" % round(v, 4) for v in box)


def _set_upright(doc, page):
    xref = page.xref
    media = _pdf_box(doc, xref, "MediaBox")
    if media is None:
        return
    m = _turn(page.rotation, media)
    _draw_turned(doc, page, m, _box(m, media), _pdf_box(doc, xref, "CropBox"))
    doc.xref_set_key(xref, "Rotate", "0")
