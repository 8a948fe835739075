"""One TrueType face as the fonts (velmora_fonts) use it: its tables, glyph locations and
horizontal metrics, and subsets of it that keep the face's glyph ids."""

import functools
import hashlib
import struct
from typing import NamedTuple

import fitz
import numpy

# The subsets carry outlines without their hinting instructions (half of a hinted face's
# glyph bytes; viewers draw PDF text unhinted or auto-hinted anyway), so the hinting programs
# go too.
_KEPT_TABLES = (b"gasp", b"OS/2")
_NAME_IDS = (0, 1, 2, 3, 4, 5, 6)  # copyright, names and version: the notices travel with the subset


class SubsetProgram(NamedTuple):
    data: bytes  # the font program
    kept: list  # the glyph ids it holds, ascending


class _Table(NamedTuple):
    offset: int
    length: int


class _Component(NamedTuple):
    """A glyph a composite glyph refers to."""

    offset: int  # of its glyph id field in the composite
    gid: int


class _NameRecord(NamedTuple):
    platform: int
    encoding: int
    language: int
    name_id: int
    text: bytes


class _CmapSegment(NamedTuple):
    start: int
    end: int
    delta: int


def _checksum(data):
    words = numpy.frombuffer(data + b"\0" * (-len(data) % 4), dtype=">u4")
    return int(words.sum(dtype=numpy.uint64)) & 0xFFFFFFFF


class TrueType:
    """One TrueType face: its tables, glyph locations and horizontal metrics."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        count = struct.unpack_from(">H", data, 4)[0]
        self.tables = {}
        for i in range(count):
            tag, _, offset, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
            self.tables[tag] = _Table(offset, length)
        head = self.table(b"head")
        self.units_per_em = struct.unpack_from(">H", head, 18)[0]
        long_loca = struct.unpack_from(">h", head, 50)[0] == 1
        self.glyph_count = struct.unpack_from(">H", self.table(b"maxp"), 4)[0]
        loca = self.table(b"loca")
        n = self.glyph_count + 1
        # Read as arrays (a CJK face has some 65,000 glyphs: unpacking them one by one is most
        # of a worker's warm-up), kept as lists of ints.
        if long_loca:
            self.loca = numpy.frombuffer(loca, ">u4", n).tolist()
        else:
            self.loca = (numpy.frombuffer(loca, ">u2", n).astype(numpy.int64) * 2).tolist()
        self.glyf_offset = self.tables[b"glyf"].offset
        metrics = struct.unpack_from(">H", self.table(b"hhea"), 34)[0]
        hmtx = self.table(b"hmtx")
        pairs = numpy.frombuffer(hmtx, ">u2", 2 * metrics).reshape(metrics, 2)
        advances = numpy.concatenate([pairs[:, 0], numpy.repeat(pairs[-1:, 0], self.glyph_count - metrics)])
        lsbs = numpy.concatenate([pairs[:, 1], numpy.frombuffer(hmtx, ">u2", self.glyph_count - metrics, 4 * metrics)])
        self.advances = advances.tolist()
        self.lsbs = lsbs.astype(">i2").tolist()
        # The metrics as the subset writes them: its hmtx keeps only the kept glyphs' rows.
        self._metrics = numpy.stack([advances, lsbs], axis=1).astype(">u2")
        self.font = fitz.Font(fontbuffer=data)  # its cmap: character to glyph
        self.postscript_name = self._postscript_name()
        digest = hashlib.sha256(data).digest()
        self.subset_tag = "".join(chr(65 + b % 26) for b in digest[:6])
        # Names the face file in its added fonts' descriptors: copies with one mark unite.
        self.mark = "%s-%s" % (self.postscript_name, digest[:8].hex())
        # Of each glyph a page embedded: its subset outline and the glyphs it is made of, and
        # its /W entry (pages set the same glyphs again and again).
        self._outlines = {}
        self._parts = {}
        self._pdf_widths = {}

    def table(self, tag):
        offset, length = self.tables[tag]
        return self.data[offset:offset + length]

    def glyph(self, gid):
        start, end = self.loca[gid], self.loca[gid + 1]
        return self.data[self.glyf_offset + start:self.glyf_offset + end]

    def unhinted_glyph(self, gid):
        """The glyph's outline without its hinting instructions."""
        data = self.glyph(gid)
        if len(data) < 10:
            return data
        contours = struct.unpack_from(">h", data, 0)[0]
        if contours >= 0:
            at = 10 + 2 * contours
            length = struct.unpack_from(">H", data, at)[0]
            return data[:at] + b"\0\0" + data[at + 2 + length:]
        components = self.components(data)
        flags_at = components[-1].offset - 2
        flags = struct.unpack_from(">H", data, flags_at)[0]
        if not flags & 0x100:
            return data
        pos = flags_at + 4 + (4 if flags & 0x1 else 2)
        pos += 2 if flags & 0x8 else 4 if flags & 0x40 else 8 if flags & 0x80 else 0
        out = bytearray(data[:pos])
        struct.pack_into(">H", out, flags_at, flags & ~0x100)
        return bytes(out)

    def outline(self, gid):
        """unhinted_glyph(gid) padded to 4 bytes, as the subset's glyf holds it."""
        found = self._outlines.get(gid)
        if found is None:
            found = self.unhinted_glyph(gid)
            found = self._outlines[gid] = found + b"\0" * (-len(found) % 4)
        return found

    def parts(self, gid):
        """The glyph ids the glyph refers to (none but a composite's)."""
        found = self._parts.get(gid)
        if found is None:
            found = self._parts[gid] = tuple(c.gid for c in self.components(self.glyph(gid)))
        return found

    def pdf_width(self, gid):
        """The glyph's advance as its font's /W gives it (in thousandths of the em)."""
        found = self._pdf_widths.get(gid)
        if found is None:
            found = self._pdf_widths[gid] = "%g" % round(self.advances[gid] * (1000.0 / self.units_per_em), 3)
        return found

    @functools.cached_property
    def default_width(self):
        """The advance most of the face's glyphs have (a CJK face's ideographs', a monospace
        face's every glyph), as pdf_width gives it: its fonts' /DW, which their /W leaves out.
        One for the face, so that the pages' /W arrays of it unite."""
        most = int(numpy.bincount(numpy.asarray(self.advances, dtype=numpy.int64)).argmax())
        return "%g" % round(most * (1000.0 / self.units_per_em), 3)

    def components(self, data):
        """The glyph ids a composite glyph refers to, with the offsets of their fields."""
        out = []
        if len(data) < 10 or struct.unpack_from(">h", data, 0)[0] >= 0:
            return out
        pos = 10
        while True:
            flags, gid = struct.unpack_from(">HH", data, pos)
            out.append(_Component(pos + 2, gid))
            pos += 4 + (4 if flags & 0x1 else 2)
            pos += 2 if flags & 0x8 else 4 if flags & 0x40 else 8 if flags & 0x80 else 0
            if not flags & 0x20:
                return out

    def _postscript_name(self):
        for record in self._names():
            if record.name_id == 6:
                raw = record.text.decode("utf-16-be" if record.platform in (0, 3) else "latin-1", "replace")
                return "".join(ch for ch in raw if ch.isalnum() or ch in "-_") or "Font"
        return "Font"

    def _names(self):
        if b"name" not in self.tables:
            return []
        table = self.table(b"name")
        count, strings = struct.unpack_from(">HH", table, 2)
        out = []
        for i in range(count):
            platform, encoding, language, name_id, length, offset = struct.unpack_from(">6H", table, 6 + 12 * i)
            text = table[strings + offset:strings + offset + length]
            out.append(_NameRecord(platform, encoding, language, name_id, text))
        return out

    def subset(self, gids, extent):
        """A TrueType font holding .notdef and `gids` (with their components) at their own glyph
        ids, every other glyph empty, its line metrics set to `extent` (an Extent).

        Glyph ids, the glyph count and the tables around the outlines are the face's on every
        page, so the merged export can unite the pages' copies of one face into one font
        program. Returns a SubsetProgram.
        """
        kept = self._closure(gids)
        count = self.glyph_count
        outline = self.outline
        outlines = [outline(gid) for gid in kept]
        # (In 32 bits, as the long loca holds them: numpy's 64-bit running sum takes some fifty
        # times as long.)
        lengths = numpy.zeros(count + 1, dtype=numpy.uint32)
        lengths[numpy.array(kept, dtype=numpy.int64) + 1] = [len(data) for data in outlines]
        glyf = b"".join(outlines)
        loca = numpy.cumsum(lengths, dtype=numpy.uint32).astype(">u4")
        # Unused glyphs get no metrics either: the widths readers use are the font's /W.
        hmtx = numpy.zeros((count, 2), dtype=">u2")
        hmtx[kept] = self._metrics[kept]
        head = bytearray(self.table(b"head"))
        struct.pack_into(">I", head, 8, 0)
        struct.pack_into(">h", head, 50, 1)
        hhea = bytearray(self.table(b"hhea"))
        # Readers box a line by its font's line metrics: set to the ink of every face on the
        # page, the boxes of all faces agree and hold the glyphs.
        y_max = round(extent.top * self.units_per_em)
        y_min = round(extent.bottom * self.units_per_em)
        struct.pack_into(">hhh", hhea, 4, y_max, y_min, 0)
        struct.pack_into(">H", hhea, 34, count)
        tables = {
            b"head": bytes(head),
            b"hhea": bytes(hhea),
            b"maxp": self.table(b"maxp"),
            b"hmtx": hmtx.tobytes(),
            b"loca": loca.tobytes(),
            b"glyf": glyf,
            b"post": struct.pack(">IIhhIIIII", 0x00030000, 0, 0, 0, 0, 0, 0, 0, 0),
            # Codes are glyph ids (Identity): no reader looks characters up in the font, and
            # one empty cmap keeps the pages' copies alike.
            b"cmap": _format4_cmap({}),
            b"name": self._subset_names(),
        }
        for tag in _KEPT_TABLES:
            if tag in self.tables:
                tables[tag] = self.table(tag)
        if b"OS/2" in tables and len(tables[b"OS/2"]) >= 78:
            os2 = bytearray(tables[b"OS/2"])
            struct.pack_into(">hhhHH", os2, 68, y_max, y_min, 0, max(0, y_max), max(0, -y_min))
            tables[b"OS/2"] = bytes(os2)
        return SubsetProgram(_sfnt(tables), kept)

    def _closure(self, gids):
        """.notdef and `gids` with the glyphs their composites are made of, in order."""
        kept = {0}
        pending = [g for g in set(gids) if 0 <= g < self.glyph_count]
        while pending:
            gid = pending.pop()
            if gid in kept:
                continue
            kept.add(gid)
            pending.extend(c for c in self.parts(gid) if c not in kept and c < self.glyph_count)
        return sorted(kept)

    def _subset_names(self):
        records = [r for r in self._names() if r.name_id in _NAME_IDS and r.platform == 3]
        strings, entries = bytearray(), []
        for platform, encoding, language, name_id, text in sorted(records, key=lambda r: r[:4]):
            entries.append(struct.pack(">6H", platform, encoding, language, name_id, len(text), len(strings)))
            strings += text
        return struct.pack(">HHH", 0, len(entries), 6 + 12 * len(entries)) + b"".join(entries) + bytes(strings)


def _format4_cmap(chars):
    """A (3,1) cmap for the kept characters of the Basic Multilingual Plane, one segment each."""
    codes = sorted(c for c in chars if c < 0xFFFF)
    segments = [_CmapSegment(c, c, (chars[c] - c) & 0xFFFF) for c in codes] + [_CmapSegment(0xFFFF, 0xFFFF, 1)]
    n = len(segments)
    search = 1
    while search * 2 <= n:
        search *= 2
    body = struct.pack(">HHHH", 2 * n, 2 * search, search.bit_length() - 1, 2 * n - 2 * search)
    body += struct.pack(">%dH" % n, *(s.end for s in segments)) + b"\0\0"
    body += struct.pack(">%dH" % n, *(s.start for s in segments))
    body += struct.pack(">%dH" % n, *(s.delta for s in segments))
    body += b"\0\0" * n
    sub = struct.pack(">HHH", 4, 6 + len(body), 0) + body
    return struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub


def _sfnt(tables):
    """The font file of `tables`, its head's checkSumAdjustment set from the whole file's
    checksum (the tables' own sums and the directory's, every table padded to 4 bytes; the
    directory keeps head's sum as it came)."""
    tags = sorted(tables)
    n = len(tags)
    search = 1
    while search * 2 <= n:
        search *= 2
    directory = [struct.pack(">IHHHH", 0x00010000, n, search * 16, search.bit_length() - 1, n * 16 - search * 16)]
    offset = 12 + 16 * n
    total = 0
    for tag in tags:
        data = tables[tag]
        checksum = _checksum(data)
        total += checksum
        directory.append(struct.pack(">4sIII", tag, checksum, offset, len(data)))
        offset += len(data) + (-len(data) % 4)
    directory = b"".join(directory)
    total = (total + _checksum(directory)) & 0xFFFFFFFF
    # One join: the font is some hundred kilobytes (the CJK face's loca and hmtx), and every
    # copy of it costs as much as the rest of the writing.
    parts = [directory]
    for tag in tags:
        data = tables[tag]
        if tag == b"head":
            data = data[:8] + struct.pack(">I", (0xB1B0AFBA - total) & 0xFFFFFFFF) + data[12:]
        parts += [data, b"\0" * (-len(data) % 4)]
    return b"".join(parts)
