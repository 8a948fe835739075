"""The fonts translations are set in, measured and embedded as per-page TrueType subsets.

TrueType fonts carried with the pack (a system copy stands in when the engine runs from the
source tree): a CJK font for ideographs, kana, hangul and full-width forms, and Latin faces
(sans, serif and monospace, regular, bold and italic) for everything else, a unit's Latin face
chosen by its source's style, each character going to the first of its Latin face, the sans face
of that weight and the CJK font that has its glyph (DejaVu Serif lacks symbols DejaVu Sans has).
Widths come from the fonts' own metrics, so what the layout measures is what viewers set.

`FontSet.embed(doc, chars)` writes, for the glyphs of `chars` only, one Type0 font per face
(Identity-H, CIDToGIDMap Identity over a subset that keeps the face's glyph ids, with /W and
/ToUnicode), and returns a `PageFonts` that turns a run of text into the operands of a Tj. Each
subset's descriptor names its face file under /VelmoraFace: the merged export unites the
pages' copies of one face into one font program. Everything is built in memory: no temporary
files, no scratch documents.
"""

import concurrent.futures
import functools
import itertools
import operator
import os
import struct
import threading
import time
import unicodedata
import zlib
from typing import NamedTuple

from . import velmora_truetype

_HERE = os.path.dirname(os.path.abspath(__file__))
# (file name, the folders it is looked up in: the pack's own copy first)
_DROID = (os.path.join(_HERE, "fonts"), "/usr/share/fonts/truetype/droid")
_DEJAVU = (os.path.join(_HERE, "fonts"), "/usr/share/fonts/truetype/dejavu")
_FACES = (
    ("DroidSansFallbackFull.ttf", _DROID),
    ("DejaVuSans.ttf", _DEJAVU),
    ("DejaVuSans-Bold.ttf", _DEJAVU),
    ("DejaVuSans-Oblique.ttf", _DEJAVU),
    ("DejaVuSerif.ttf", _DEJAVU),
    ("DejaVuSerif-Bold.ttf", _DEJAVU),
    ("DejaVuSerif-Italic.ttf", _DEJAVU),
    ("DejaVuSansMono.ttf", _DEJAVU),
    ("DejaVuSansMono-Bold.ttf", _DEJAVU),
)
CJK, LATIN = 0, 1
RESOURCE_NAMES = ("VelmoraCJK", "VelmoraLatin", "VelmoraLatinBold", "VelmoraLatinItalic", "VelmoraSerif",
                  "VelmoraSerifBold", "VelmoraSerifItalic", "VelmoraMono", "VelmoraMonoBold")
# The Latin face a unit's style is set in: (family, bold, italic) -> face. There is no bold
# italic face (bold wins) and no italic monospace one (upright); CJK text has one face, which
# is emboldened where the style is bold (CJK_BOLD_STROKE).
_LATIN_FACES = {
    ("sans", False, False): 1, ("sans", True, False): 2, ("sans", False, True): 3, ("sans", True, True): 2,
    ("serif", False, False): 4, ("serif", True, False): 5, ("serif", False, True): 6, ("serif", True, True): 5,
    ("mono", False, False): 7, ("mono", True, False): 8, ("mono", False, True): 7, ("mono", True, True): 8,
}
_SANS_OF = {4: 1, 5: 2, 6: 3, 7: 1, 8: 2}  # serif and monospaced faces: the sans face of their weight
# The FontDescriptor key that marks a font program as one of these subsets (see _write_type0).
FACE_MARK_KEY = "VelmoraFace"
CJK_BOLD_STROKE = 0.035  # of the size: the outline drawn around a CJK glyph to embolden it


def latin_face(style):
    """The Latin face for a unit's style ({"bold", "italic", "mono", "serif"}, all optional)."""
    style = style or {}
    family = "mono" if style.get("mono") else "serif" if style.get("serif") else "sans"
    return _LATIN_FACES[(family, bool(style.get("bold")), bool(style.get("italic")))]
_HELD_WIDTHS = 1 << 16  # measured pieces held, all faces together
# The line metrics count the ink of these on every page, so lines of one size box alike
# whatever their text; only the glyphs a page sets are embedded.
_LATIN_BASE = "".join(chr(c) for c in range(0x20, 0x7F)) + (
    "\u2013\u2014\u2018\u2019\u201c\u201d\u2022\u2026\u20ac\u2122"
)


class Glyph(NamedTuple):
    """How a character is set: in which face, as which glyph, how far it advances (in em)."""

    face: int
    gid: int  # 0 where neither face has it
    advance: float


class Extent(NamedTuple):
    """The ink of a text, in em above the baseline (bottom below it is negative)."""

    top: float
    bottom: float


class LineBox(NamedTuple):
    """The box readers give a line, in em: ascent and descent add up to one."""

    ascent: float
    descent: float


class SubsetSize(NamedTuple):
    """A subset as a page helper first answers for it: its program's length and glyphs."""

    length: int
    kept: list


class MadeSubset(NamedTuple):
    """A face's subset for a page, as its fonts are written."""

    length: int  # of the font program (its Length1)
    kept: list  # the glyph ids it holds, ascending
    deflated: object  # a function giving the program deflated


class _SubsetKey(NamedTuple):
    face: int
    gids: object  # the glyph ids asked for (a frozenset where it is a key, a sorted list where it is sent)
    extent: Extent


def font_path(index):
    name, folders = _FACES[index]
    for folder in folders:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            return path
    raise FileNotFoundError("font not found: %s (looked in %s)" % (name, ", ".join(folders)))


_KEPT, _DROPPED, _UNSETTABLE = range(3)  # what settable does with a character


def _is_wide(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")


class FontSet:
    """The faces, each loaded when first asked for, and what is looked up in them (held). A
    process holds one (the engine's, a page helper's): loading a face is the expensive part."""

    def __init__(self, helper=None):
        self._loaded = [None] * len(_FACES)
        self._glyphs = {}
        self._widths = {}
        self._settable = {}  # character: what settable does with it
        self._inks = {}  # character: _glyph_ink
        self._prefetched = {}  # (face, glyph ids, extent): a prefetched subset (see subset)
        # Hands a page's subsets ((face, glyph ids, extent) each) to another process: functions
        # giving, in their order, [(program's length, kept glyph ids)] and the programs deflated
        # (each None where it could not make them), or None where none is free. The worker's
        # page helpers (velmora_pool.Pool.subsets), where it has them.
        self.helper = helper
        # Large font programs are deflated on a thread of its own (see _deflated), started at
        # its first job.
        self._deflating = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="velmora-deflate")
        self._extents = {}  # text: extent(text)
        self._last_by_face = None  # ((chars, runs), _by_face of them)
        self._lock = threading.Lock()
        self._base = {ch for ch in _LATIN_BASE if self.glyph(ch).face == LATIN and self.glyph(ch).gid}
        self._base_extent = self._ink(self._base, Extent(0.0, 0.0))

    @property
    def faces(self):
        """The faces by index, each loaded when first asked for."""
        return _Faces(self)

    def face(self, index):
        found = self._loaded[index]
        if found is None:
            found = velmora_truetype.TrueType(font_path(index))
            with self._lock:
                self._loaded[index] = found
        return found

    def glyph(self, ch, latin=LATIN):
        """The Glyph of one character, in the Latin face `latin` or the CJK one."""
        found = self._glyphs.get((ch, latin))
        if found is None:
            # A serif or monospaced face without the glyph falls back on the sans face of its
            # weight (DejaVu Sans draws far more symbols), and that on the CJK face.
            latins = (latin, _SANS_OF.get(latin, latin))
            order = (CJK,) + latins if _is_wide(ch) else latins + (CJK,)
            found = None
            for face in order:
                gid = self.faces[face].font.has_glyph(ord(ch))
                if gid:
                    found = Glyph(face, gid, self.faces[face].advances[gid] / self.faces[face].units_per_em)
                    break
            if found is None:
                face = order[0]
                found = Glyph(face, 0, self.faces[face].advances[0] / self.faces[face].units_per_em)
            with self._lock:
                self._glyphs[(ch, latin)] = found
        return found

    def settable(self, text):
        """`text` as it can be set: without format and control characters (but line breaks)
        and without combining marks neither face draws; None when some other character has
        no glyph in either face, as it would show as a box."""
        dropped = set()
        kinds = self._settable
        for ch in set(text):
            kind = kinds.get(ch)
            if kind is None:
                kind = self._settable_kind(ch)
                with self._lock:
                    kinds[ch] = kind
            if kind == _UNSETTABLE:
                return None
            if kind != _KEPT:
                dropped.add(ch)
        return "".join([ch for ch in text if ch not in dropped]) if dropped else text

    def _settable_kind(self, ch):
        category = unicodedata.category(ch)
        if ch in "\n\t" or ch.isspace():
            return _KEPT
        if category in ("Cc", "Cf"):
            return _DROPPED
        if self.glyph(ch).gid:
            return _KEPT
        return _UNSETTABLE if category not in ("Mn", "Me") else _DROPPED

    def width(self, text, latin=LATIN):
        """The advance of `text` at size 1 (held: a fit measures the same pieces at every size
        step)."""
        key = (text, latin)
        found = self._widths.get(key)
        if found is None:
            glyph = self.glyph
            found = sum(glyph(ch, latin).advance for ch in text)
            with self._lock:
                if len(self._widths) >= _HELD_WIDTHS:
                    self._widths.clear()
                self._widths[key] = found
        return found

    def widths(self, style):
        """The width function of text set in a unit's style."""
        latin = latin_face(style)
        return lambda text: self.width(text, latin)

    def widths_for(self, unit):
        return self.widths(unit.style)

    def extent(self, chars):
        """The Extent of the ink of `chars` and of the Latin base set over both faces (held for
        the last few texts: a page asks it of its text for its layout, its links and its fonts)."""
        found = self._extents.get(chars)
        if found is None:
            found = self._ink(set(chars) - self._base, self._base_extent)
            with self._lock:
                if len(self._extents) >= 8:
                    self._extents.clear()
                self._extents[chars] = found
        return found

    def _ink(self, chars, start):
        top, bottom = start
        inks = self._inks
        for ch in chars:
            ink = inks.get(ch, False)
            if ink is False:
                ink = self._glyph_ink(ch)
                with self._lock:
                    inks[ch] = ink
            if ink is not None:
                bottom = min(bottom, ink.bottom)
                top = max(top, ink.top)
        return Extent(top, bottom) if top > bottom else Extent(0.8, -0.2)

    def _glyph_ink(self, ch):
        """The Extent of the glyph `ch` is set with, None when it has no outline."""
        face, gid, _ = self.glyph(ch)
        data = self.faces[face].glyph(gid) if gid else b""
        if len(data) < 10:
            return None
        em = float(self.faces[face].units_per_em)
        return Extent(struct.unpack_from(">h", data, 8)[0] / em, struct.unpack_from(">h", data, 4)[0] / em)

    def line_box(self, chars):
        """The LineBox readers give a line set from `chars`: one em, split in the proportion of
        the line metrics `embed` writes for the same characters."""
        top, bottom = self.extent(chars)
        return LineBox(top / (top - bottom), -bottom / (top - bottom))

    def embed(self, doc, chars, runs=None):
        """Subset fonts for `chars`, written into `doc`; a PageFonts to set text with them.
        `runs` ((text, Latin face) pairs) says which Latin faces the text goes in; without them
        it is all in the regular one."""
        return PageFonts(self, doc, self._by_face(chars, runs), self.extent(chars))

    def prefetch(self, chars, runs=None):
        """Makes the subsets embed(doc, chars, runs) will make and starts deflating them on the
        deflating thread, while a page is laid out. An embed that asks for other subsets makes
        its own."""
        extent = self.extent(chars)
        keys = [_SubsetKey(face, frozenset(cmap.values()), extent) for face, cmap in self._by_face(chars, runs).items()]
        # Made by a helper process where one is free, while the layout runs here.
        helped = self.helper([key._replace(gids=sorted(key.gids)) for key in keys]) \
            if self.helper is not None and keys else None
        if helped is not None:
            # One answer of each for all the page's faces.
            programs, deflated = (functools.lru_cache(maxsize=None)(waiter) for waiter in helped)
            made = {key: functools.partial(_made_apart, programs, deflated, i, functools.partial(self._made, *key))
                    for i, key in enumerate(keys)}
        else:
            made = {key: self._made(*key) for key in keys}
            # One job for the page's programs: each hand-over to the thread costs a switch or two.
            deflated = self._deflated_apart([program.data for program in made.values()])
            made = {key: MadeSubset(len(program.data), program.kept, deflate)
                    for (key, program), deflate in zip(made.items(), deflated)}
        with self._lock:
            self._prefetched = made  # (those of an earlier page, never asked for, are dropped)

    def subset(self, face, cmap, extent):
        """The MadeSubset of a face for the glyphs of `cmap`, the prefetched one where there is
        one."""
        with self._lock:
            found = self._prefetched.pop(_SubsetKey(face, frozenset(cmap.values()), extent), None)
        if callable(found):
            found = found()
        if found is None:
            program = self._made(face, cmap.values(), extent)
            found = MadeSubset(len(program.data), program.kept, self._deflated(program.data))
        return found

    def _deflated(self, data):
        """A function giving zlib.compress(data, 6). A large font program (the CJK face's is some
        hundred kilobytes: a tenth of a page's time) is deflated on a thread of its own while the
        page's text is written: a compressor object lets go of the interpreter meanwhile (the
        one-call form does not), and gives the same bytes."""
        if len(data) < _DEFLATE_APART:
            return lambda: zlib.compress(data, 6)
        return self._deflated_apart([data])[0]

    def _deflated_apart(self, programs):
        """For each of `programs`, a function giving it deflated (as _deflated does), all deflated
        in turn by one job on the deflating thread."""
        future = self._deflating.submit(lambda: [_deflate(data) for data in programs])
        time.sleep(0)  # lets the thread take the interpreter and start, rather than at the next switch
        return [functools.partial(lambda i: future.result()[i], i) for i in range(len(programs))]

    def make_subsets(self, faces):
        """The velmora_truetype.SubsetProgram of each of `faces` as the helper is handed them
        ((face, glyph ids, extent) each), made with these fonts (a page helper's side of it)."""
        return [self._made(*face) for face in faces]

    def _made(self, face, gids, extent):
        return self.faces[face].subset(gids, extent)

    def _by_face(self, chars, runs):
        """{face: {code point: glyph id}} of the characters of `runs` (a face's glyph of a
        character is one, whichever run asks for it); the last one held, which a page's embed
        asks for again after its prefetch."""
        key = (chars, None if runs is None else tuple(runs))
        with self._lock:
            last = self._last_by_face
        if last is not None and last.key == key:
            return last.by_face
        by_face = self._faces_of(chars, runs)
        with self._lock:
            self._last_by_face = _LastFaces(key, by_face)
        return by_face

    def _faces_of(self, chars, runs):
        pairs = set()
        for text, latin in runs if runs is not None else [(chars, LATIN)]:
            pairs.update(zip(text, itertools.repeat(latin)))
        by_face = {}
        for ch, latin in pairs:
            face, gid, _ = self.glyph(ch, latin)
            by_face.setdefault(face, {})
            if gid:
                by_face[face].setdefault(ord(ch), gid)
        return by_face


class PageFonts:
    """The fonts of one page. Their font programs are written into the document by finish(),
    which the page's writer calls before it saves: meanwhile a large one is deflated apart."""

    def __init__(self, fonts, doc, by_face, extent):
        self.fonts = fonts
        self.xrefs = {}
        self.maps = {}
        self._codes = {}  # (character, Latin face): its face and code on this page
        self._doc = doc
        self._programs = []  # the _ProgramStream of each font
        for face, cmap in sorted(by_face.items()):
            subset = fonts.subset(face, cmap, extent)
            self.xrefs[face], program = _write_type0(doc, fonts.faces[face], subset, cmap, extent)
            self._programs.append(program)
            self.maps[face] = {gid: gid for gid in subset.kept}

    def finish(self):
        """Writes the font programs into their streams."""
        for program in self._programs:
            _fill_stream(self._doc, program.xref, program.deflated(), program.extra)
        self._programs = []

    def runs(self, text, latin=LATIN):
        """`text` as (resource name, hex string of new glyph ids) runs, one per face."""
        known = self._codes
        found = [known.get((ch, latin)) or self._code(ch, latin) for ch in text]
        return [(RESOURCE_NAMES[face], "".join([code.code for code in run]))
                for face, run in itertools.groupby(found, key=operator.itemgetter(0))]

    def _code(self, ch, latin):
        """The _Code of a character on this page, noted."""
        face, gid, _ = self.fonts.glyph(ch, latin)
        found = self._codes[(ch, latin)] = _Code(face, "%04x" % self.maps[face].get(gid, 0))
        return found


class _Code(NamedTuple):
    """A character's face and code (its glyph id, as hex) on a page."""

    face: int
    code: str


class _LastFaces(NamedTuple):
    key: tuple  # (chars, runs)
    by_face: dict


class _Faces:
    def __init__(self, fonts):
        self._fonts = fonts

    def __getitem__(self, index):
        return self._fonts.face(index)

    def __len__(self):
        return len(_FACES)


_DEFLATE_APART = 1 << 16  # bytes: a font program this large is deflated on a thread of its own


def _deflate(data):
    compressor = zlib.compressobj(6)
    return compressor.compress(data) + compressor.flush()


def _made_apart(programs, deflated, i, remake):
    """Subset `i` of what a helper made (FontSet.helper), as FontSet.subset gives it; None
    where it could not. remake(): the velmora_truetype.SubsetProgram made here, where the helper
    made the program but could not deflate it."""
    made = programs()
    if made is None or i >= len(made):
        return None

    def deflate():
        done = deflated()
        return done[i] if done is not None and i < len(done) else _deflate(remake().data)
    return MadeSubset(made[i].length, made[i].kept, deflate)


def deflate_programs(programs):
    return [_deflate(program.data) for program in programs]


class _WidthRun(NamedTuple):
    """Glyphs of consecutive ids in a font's /W."""

    first: int
    widths: list


class _ProgramStream(NamedTuple):
    """A font program's stream, left empty until PageFonts.finish fills it."""

    xref: int
    deflated: object  # a function giving the program deflated
    extra: str  # its Length1 entry


def _widths_array(face, kept):
    """The /W of a subset holding the glyphs `kept`: those whose width is not the face's /DW."""
    runs = []
    default = face.default_width
    for gid in kept:
        width = face.pdf_width(gid)
        if width == default:
            continue
        if runs and runs[-1].first + len(runs[-1].widths) == gid:
            runs[-1].widths.append(width)
        else:
            runs.append(_WidthRun(gid, [width]))
    return "".join("%d[%s]" % (run.first, " ".join(run.widths)) for run in runs)


def _write_type0(doc, face, subset, cmap, extent):
    """The Type0 font's xref for a face's MadeSubset `subset`, and the _ProgramStream of its
    font program."""
    # The same subset name and face mark on every page: the merged export unites the font
    # programs that carry one mark (their glyph ids are the face's own) into one.
    name = "%s+%s" % (face.subset_tag, face.postscript_name)
    scale = 1000.0 / face.units_per_em
    w = _widths_array(face, subset.kept)
    head = face.table(b"head")
    x_min, y_min, x_max, y_max = (round(v * scale) for v in struct.unpack_from(">hhhh", head, 36))
    ascent, descent = round(extent.top * 1000), round(extent.bottom * 1000)

    file_xref = _new_object(doc, "<<>>")
    descriptor = _new_object(
        doc,
        "<</Type/FontDescriptor/FontName/%s/Flags 4/FontBBox[%d %d %d %d]/ItalicAngle 0/Ascent %d/Descent %d"
        "/CapHeight %d/StemV 80/FontFile2 %d 0 R/%s/%s>>"
        % (name, x_min, y_min, x_max, y_max, ascent, descent, ascent, file_xref, FACE_MARK_KEY, face.mark),
    )
    cid_font = _new_object(
        doc,
        "<</Type/Font/Subtype/CIDFontType2/BaseFont/%s/CIDSystemInfo<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>"
        "/FontDescriptor %d 0 R/DW %s/W[%s]/CIDToGIDMap/Identity>>" % (name, descriptor, face.default_width, w),
    )
    to_unicode = _new_stream(doc, "<<>>", zlib.compress(_to_unicode(set(subset.kept), cmap), 6))
    font = _new_object(
        doc,
        "<</Type/Font/Subtype/Type0/BaseFont/%s/Encoding/Identity-H/DescendantFonts[%d 0 R]/ToUnicode %d 0 R>>"
        % (name, cid_font, to_unicode),
    )
    return font, _ProgramStream(file_xref, subset.deflated, "Length1 %d" % subset.length)


def _to_unicode(kept, cmap):
    """Glyph id (the code) to the first character, by code point, that the face draws with it."""
    first = {}
    for code, gid in sorted(cmap.items()):
        if gid in kept and gid not in first:
            first[gid] = code
    lines = [
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
        "/CIDSystemInfo<</Registry(Adobe)/Ordering(UCS)/Supplement 0>> def",
        "/CMapName/Adobe-Identity-UCS def /CMapType 2 def",
        "1 begincodespacerange <0000><FFFF> endcodespacerange",
    ]
    items = sorted(first.items())
    for start in range(0, len(items), 100):
        chunk = items[start:start + 100]
        lines.append("%d beginbfchar" % len(chunk))
        for gid, code in chunk:
            lines.append("<%04x><%s>" % (gid, chr(code).encode("utf-16-be").hex()))
        lines.append("endbfchar")
    lines.append("endcmap CMapName currentdict /CMap defineresource pop end end")
    return "\n".join(lines).encode("ascii")


def _new_object(doc, text):
    xref = doc.get_new_xref()
    doc.update_object(xref, text)
    return xref


def _new_stream(doc, text, compressed, extra=""):
    """A stream object holding already deflated bytes."""
    xref = _new_object(doc, text)
    _fill_stream(doc, xref, compressed, extra)
    return xref


def _fill_stream(doc, xref, compressed, extra=""):
    doc.update_stream(xref, compressed, compress=0)
    doc.xref_set_key(xref, "Filter", "/FlateDecode")
    if extra:
        key, value = extra.split(" ", 1)
        doc.xref_set_key(xref, key, value)


def add_font_resource(doc, page_xref, name, font_xref):
    """Adds /Font/<name> to a page's resources, following indirect dictionaries on the way."""
    holder, key = page_xref, "Resources"
    for next_key in ("Font", name):
        kind, value = doc.xref_get_key(holder, key)
        if kind == "xref":
            holder, key = int(value.split()[0]), next_key
        else:
            key = key + "/" + next_key
    doc.xref_set_key(holder, key, "%d 0 R" % font_xref)
