"""A page's glyph removal as a job: what it takes out (RemovalJob), the removal begun (Removal),
made here or by a helper process (velmora_pool) from its own opening of the source page, and
what crosses to the helper and back (RemovalMessage, RemovalAnswer). The content is read and
rewritten by velmora_text_removal's GlyphRemover.
"""

import dataclasses
import marshal
import typing
import zlib

import fitz

from . import velmora_font_widths
from .velmora_text_removal import GlyphRemover


class RemovalMessage(typing.NamedTuple):
    """A RemovalJob as a helper is handed it: plain values, the characters as marshal's bytes,
    which a pickle carries at once."""

    rects: list  # (x0, y0, x1, y1) each
    sizes: list
    rules: list  # (x0, y0, x1, y1) each
    chars: object  # marshal bytes, or None
    near: list
    content: tuple  # what read_content gave of the page's source, or its length and crc32 alone
    shown: bool  # whether the job reports its Shown
    taken: bool  # whether it reports its taken glyphs


class RemovalAnswer(typing.NamedTuple):
    """What a helper's removal gave."""

    rewritten: object  # the content rewritten, None where no glyph went
    removed: int  # the glyphs removed
    shown: list  # velmora_text_removal.Shown each
    taken: list  # velmora_text_removal.Taken each


@dataclasses.dataclass(slots=True)
class RemovalJob:
    """What a glyph removal takes out of a page (page coordinates), and the lists it reports to.

    No glyph centred in one of `rects` is painted any more. With `sizes` (the text size of each
    rect), short rules that lie wholly inside a rect, no taller than a fifth and no longer than
    one of that size, go as well: TeX draws an underscore as such a rule. So does every path
    painted wholly inside one of `rules` (the underline of a link that moved). `chars`: (origin
    x, origin y, index of the rect its extracted box is centred in or None, centre x, centre y)
    of the page's extracted characters, which decide for the glyphs at their origins. `shown`
    (a list) receives a Shown for each rewritten show operator; `taken` (a list) each removed
    glyph as a Taken; with `near` ((x0, y0, x1, y1) boxes) too, only those whose centre or box
    centre lies in one of them, edges included."""

    rects: list
    sizes: list = None
    rules: list = ()
    chars: list = None
    shown: list = None
    taken: list = None
    near: list = None

    def message(self, content):
        """The job as a helper is handed it, with `content` (RemovalMessage.content)."""
        return RemovalMessage([tuple(r) for r in self.rects], self.sizes, [tuple(r) for r in self.rules],
                              None if self.chars is None else marshal.dumps(self.chars), self.near, content,
                              self.shown is not None, self.taken is not None)

    @classmethod
    def of_message(cls, message):
        """A helper's own job of message(): its own lists to report to."""
        chars = message.chars
        return cls([fitz.Rect(r) for r in message.rects], message.sizes, [fitz.Rect(r) for r in message.rules],
                   None if chars is None else marshal.loads(chars), [] if message.shown else None,
                   [] if message.taken else None, message.near)


class Removal:
    """A removal begun by start_removal: `handed` says whether a helper took it; finish() ends
    it (here, where no helper took it or the helper could not) and gives the glyphs removed."""

    __slots__ = ("_doc", "_page", "_xrefs", "_data", "_job", "_content", "_tables", "_waiter")

    def __init__(self, doc, page, job, content, tables, hand):
        self._doc, self._page, self._job, self._content, self._tables = doc, page, job, content, tables
        self._xrefs = page.get_contents()
        self._data = _content(doc, page, self._xrefs) if job.rects or job.rules else None
        self._waiter = None
        if hand is not None and self._data is not None:
            # Where no helper read the content ahead, the helper reads it (of the same bytes).
            data = self._data
            self._waiter = hand(job.message(content if _of(content, data) else (len(data), zlib.crc32(data), None)))

    @property
    def handed(self):
        return self._waiter is not None

    def finish(self):
        if self._data is None:
            return 0
        doc, page, job = self._doc, self._page, self._job
        answer = self._waiter() if self._waiter is not None else None
        if answer is None:
            rewritten, removed = _removed(doc, page, self._data, job, self._content, self._tables)
        else:
            rewritten, removed = answer.rewritten, answer.removed
            for mine, theirs in ((job.shown, answer.shown), (job.taken, answer.taken)):
                if mine is not None:
                    mine.extend(theirs)
        if rewritten is None:
            return 0
        xrefs = self._xrefs
        doc.update_stream(xrefs[0], rewritten)
        if len(xrefs) > 1:
            doc.xref_set_key(page.xref, "Contents", "%d 0 R" % xrefs[0])
        return removed


def read_content(doc, page, tables=None):
    """What the glyph removal reads of `page`'s content, for a removal from a copy of it: (the
    content's length, its crc32, GlyphRemover.packed() in marshal's bytes); None where it cannot
    be read. `tables`: the velmora_font_widths.WidthTables of the pages the caller reads."""
    data = _content(doc, page)
    if data is None:
        return None
    remover = GlyphRemover(_fonts(doc, page, tables), tuple(page.transformation_matrix), RemovalJob([]))
    try:
        remover.parse(data)
    except (ValueError, TypeError, IndexError, KeyError, ZeroDivisionError):
        return None
    return len(data), zlib.crc32(data), marshal.dumps(remover.packed())


def _fonts(doc, page, tables):
    return (tables or velmora_font_widths.WidthTables()).page_fonts(doc, page.xref)


def _content(doc, page, xrefs=None):
    """The page's content streams (`xrefs`, where the caller has them) as one; None where it
    has none."""
    xrefs = page.get_contents() if xrefs is None else xrefs
    return b"\n".join(doc.xref_stream(x) or b"" for x in xrefs) if xrefs else None


def _of(content, data):
    """Whether `content` (read_content) was read of `data`."""
    return content is not None and content[0] == len(data) and content[1] == zlib.crc32(data)


def remove_glyphs(doc, page, job, content=None, tables=None):
    """Rewrites `page`'s content so that it paints nothing of what `job` (a RemovalJob) takes
    out, and fills its lists. `content`: what read_content() gave of the page's source, used
    where the content is still the one it read; `tables`: the velmora_font_widths.WidthTables of
    the pages the caller reads. Returns the number of glyphs removed."""
    return start_removal(doc, page, job, content, tables=tables).finish()


def start_removal(doc, page, job, content=None, hand=None, tables=None):
    """remove_glyphs(...) begun, as a Removal. With `hand` (velmora_pool.Pool.removal, given the
    page) the glyphs are taken out meanwhile by a helper process, from its own opening of the
    source page where its content is the same, where one is free."""
    job = dataclasses.replace(job, rects=[fitz.Rect(r) for r in job.rects],
                              rules=[fitz.Rect(r) + (-0.5, -0.5, 0.5, 0.5) for r in job.rules])
    return Removal(doc, page, job, content, tables, hand)


def removal_for(doc, page, message, tables=None):
    """A helper's side of start_removal: the RemovalAnswer of `page` of the source for `message`
    (a RemovalMessage); None where its content is not the one the message's is of (its length
    and crc32, and what read_content read of it or None)."""
    data = _content(doc, page)
    if data is None or not _of(message.content, data):
        return None
    job = RemovalJob.of_message(message)
    rewritten, removed = _removed(doc, page, data, job, message.content, tables)
    return RemovalAnswer(rewritten, removed, job.shown or [], job.taken or [])


def _removed(doc, page, data, job, content, tables):
    """(`data` with the glyphs taken out, None where none goes; how many went)."""
    remover = GlyphRemover(_fonts(doc, page, tables), tuple(page.transformation_matrix), job)
    if not _of(content, data) or content[2] is None or not remover.load(content[2]):
        remover.parse(data)
    remover.decide()
    if not remover.edits:
        return None, 0
    return remover.rewritten(data), remover.removed
