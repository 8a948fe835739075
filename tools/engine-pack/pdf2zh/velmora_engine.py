"""The engine module of the development engine pack, on PyMuPDF.

It does what the carried worker script asks of an engine, for simple documents:
- prepareRun reads the text units of each page of a window (velmora_units) and keeps the layout
  in a persistent cache (velmora_layout_cache) that a later prepare of the same window reuses;
- renderPages writes one single-page PDF per page from a fresh copy of the source page
  (velmora_render): the glyphs of the translated units are taken out of the page's content
  (images, drawings and every other glyph stay, which the page's text is checked for), and each
  translation is laid out in its unit's box with CJK line breaking, in subset-embedded fonts
  carried with the pack, at the source size where it fits, each placeholder as its source's own
  glyphs in their own fonts. A unit whose translation is empty,
  breaks the unit's placeholders, cannot fit or cannot have its source removed cleanly keeps
  its source text and counts as a fallback.
Page numbers are 1-based; unit ids ("p<page>-u<order>") are unique within a window. Nothing is
written to the scratch folder. Coordinates are the page's unrotated ones, as PyMuPDF 1.21 both
reports text boxes and places text boxes in them.
"""

import functools
import gc
import marshal
import os
import sys
import threading
import time
import traceback

import fitz

from . import velmora_fonts, velmora_layout_cache, velmora_pool, velmora_render, velmora_units
# The layout phases prepareRun calls by their names in this module (collect_page_units, and
# build_layout_mask below), where the worker's timing wrappers replace them for one prepare.
from .velmora_marks import PLACEHOLDER
from .velmora_units import RAW_BLOCKS, TEXT_BLOCKS, WINDOW, collect_page_units

ENGINE_VERSION = "velmora-dev-engine-1"
_PERSISTENT_LAYOUT_CACHE_SCHEMA = velmora_layout_cache.SCHEMA
persistent_layout_model_signature = velmora_layout_cache.persistent_layout_model_signature
ENGINE_REVISION = 1
# A page makes and drops some hundred thousand objects, and holds few cycles: a young collection
# only once 100,000 more objects live than at the last one (by default 700, some 10% of a page's
# time) leaves the collector nearly idle, and memory where it was.
_GC_THRESHOLDS = (100000, 20, 20)
CAPABILITIES = [
    "authoritative-render-slots",
    "durable-layout-cache",
    "partial-page-accounting",
    "reusable-prepared-run",
]


class PreparedRun:
    def __init__(self, run_id, source, page_count, pages, units, options, doc=None):
        self.run_id = run_id
        self.source = source
        self.page_count = page_count
        self.pages = pages
        self.units = units  # dicts with the wire keys plus "bbox", "fontSize", "color"
        self.options = options
        self._doc = doc  # the source as the prepare opened it, kept for the renders
        self.text_blocks = {}  # page index: its text blocks as the prepare read them, until its render
        self.read_ahead = {}  # page index: what the prepare read ahead for its render (take_read_ahead)
        self.helped = None  # the velmora_pool.Layouts of the prepare, where helpers read pages
        self.failed = {}  # page number: why the prepare could not read it (its render says so)
        self.reads = velmora_render.RunReads()  # what its pages' renders share of the source

    def take_text_blocks(self, page_number):
        """The text blocks the prepare read of a page, once; None where the render reads them."""
        return self.text_blocks.pop(page_number - 1, None)

    def take_read_ahead(self, page_number):
        """(the page's text lines, its content as the glyph removal reads it, the room its units
        have: velmora_render.page_room) as a helper read them on after the prepare (or this thread
        while it waited for the helpers), once; each None where the render reads it itself."""
        lines, content, room = (self.helped.extra(page_number - 1) if self.helped is not None else None) or \
            (None, None, None)
        lines = None if lines is None else velmora_render.unpacked_lines(marshal.loads(lines))
        room = None if room is None else marshal.loads(room)
        # A page this thread read: its lines and room, where it read them ahead itself.
        own_lines, _, own_room = self.read_ahead.pop(page_number - 1, None) or (None, None, None)
        return own_lines or lines, content, own_room or room

    def removal_helper(self, page_number):
        """velmora_text_removal.start_removal's `hand` for a page: to the helpers, where there are."""
        return functools.partial(_pool[0].removal, self.source, page_number - 1) if _pool else None

    def source_doc(self):
        """The source, opened once for every page the run renders (each opening reads its
        whole page tree and outline again)."""
        if self._doc is None or self._doc.is_closed:
            self._doc = fitz.open(self.source)
        return self._doc

    def close(self):
        self.text_blocks = {}
        self.read_ahead = {}
        if self.helped is not None:
            self.helped.discard()
            self.helped = None
        if self._doc is not None and not self._doc.is_closed:
            self._doc.close()
        self._doc = None


class RunTable:
    """The prepared runs of this process by id; the worker's thread and the engine's own page
    threads look runs up at once."""

    def __init__(self):
        self._runs = {}
        self._lock = threading.Lock()
        self._count = 0

    def add(self, source, page_count, pages, units, options, doc):
        with self._lock:
            self._count += 1
            run = PreparedRun("vrun-%d-%d" % (os.getpid(), self._count), source, page_count, pages, units, options,
                              doc)
            self._runs[run.run_id] = run
        return run

    def get(self, run_id):
        with self._lock:
            run = self._runs.get(run_id)
        if run is None:
            raise KeyError("unknown prepared run: %s" % run_id)
        return run

    def pop(self, run_id):
        """The run taken out of the table, None when it holds none of that id."""
        with self._lock:
            return self._runs.pop(run_id, None)


runs = RunTable()


# --- start-up ---------------------------------------------------------------------------------


def prewarm(options):
    started = time.monotonic()
    model = (options or {}).get("modelPath") or ""
    if model and not os.path.isfile(model):
        raise FileNotFoundError("layout model not found: " + model)
    warm_up()
    if not _pool:
        count = velmora_pool.helper_count()
        if count:
            _pool.append(velmora_pool.Pool(count))  # they start while the worker goes on
            velmora_fonts.shared().helper = _pool[0].subsets
    return {
        "contractVersion": 2,
        "engineRevision": ENGINE_REVISION,
        "capabilities": list(CAPABILITIES),
        "engineVersion": ENGINE_VERSION,
        "timingsMs": {"syntheticLayoutPrediction": int((time.monotonic() - started) * 1000)},
    }


def warm_up():
    """Loads the carried fonts and subsets a line once, so the first page does not pay for them."""
    fonts = velmora_fonts.shared()
    for face in range(len(fonts.faces)):
        fonts.face(face)
    doc = fitz.open()
    fonts.embed(doc, "预热 warm-up").finish()
    doc.close()
    # What the start-up made (modules, the loaded faces) lives as long as the process: out of
    # the collector's sight, so no later collection walks it.
    gc.freeze()
    gc.set_threshold(*_GC_THRESHOLDS)


_pool = []  # the page helpers (velmora_pool), started by prewarm (the worker's start)
# The attribute of an open source that holds, for one prepare, its velmora_pool.Layouts.
_HELPED = "_velmora_helped"
# The attribute of an open source that holds, for one prepare, what _read_own_ahead read.
_READ_AHEAD = "_velmora_read_ahead"


# --- the phases prepareRun goes through (called by their names here, so they can be timed) ----


def download_remote_fonts(options):
    """The fonts translations are set in are carried in the pack: nothing to download."""
    return []


def build_layout_mask(doc, page_index, lang_in, call_options=None):
    """The units of one page of a prepare, as velmora_units reads them: where a helper read the
    page, as it read it (the wait for it is this page's layout time)."""
    helped = doc.__dict__.get(_HELPED)
    found = helped.take(page_index) if helped is not None else None
    if found is None:
        return velmora_units.build_layout_mask(doc, page_index, lang_in, call_options)
    return found


def prepare_pdf_document(source):
    doc = fitz.open(source)
    if doc.needs_pass:
        doc.close()
        raise ValueError("the PDF is encrypted")
    return doc


def _read_own_ahead(doc, helped, units):
    """While the helpers still read their pages, what they read ahead for theirs is read here
    for the pages this thread read (their units are in `units`), a page at a time."""
    ahead = doc.__dict__.setdefault(_READ_AHEAD, {})
    texts = doc.__dict__.get(TEXT_BLOCKS, {})
    for page_index in sorted(helped.own):
        if not helped.waiting():
            break
        text = texts.get(page_index)
        if text is None:
            continue
        try:
            lines = velmora_render.unpacked_lines(velmora_render.packed_lines(text))
            reading = velmora_render.reading_page(doc, page_index + 1)
            own = [dict(u) for u in units if u["pageNumber"] == page_index + 1]  # (the render marks the run's)
            room = velmora_render.page_room(reading, own, lines, reading) if reading is not None and own else None
        except Exception:  # the render reads it itself, and fails there
            continue
        ahead[page_index] = (lines, None, room)


# --- prepared runs ----------------------------------------------------------------------------


def _window_pages(pages, page_count):
    if pages is None:
        return list(range(1, page_count + 1))
    out = []
    for page in pages:
        if isinstance(page, bool) or not isinstance(page, int) or page < 1 or page > page_count:
            raise ValueError("page %r is outside 1..%d" % (page, page_count))
        if page not in out:
            out.append(page)
    return out


def _wire_unit(unit):
    return {k: unit[k] for k in ("unitId", "pageNumber", "orderOnPage", "sourceText", "sourceChars", "kind", "requiresTranslation")}


def prepareRun(source, pages, lang_in, lang_out, options):
    options = dict(options or {})
    download_remote_fonts(options)
    cache_dir = str(options.get("persistentLayoutCacheDir") or "").strip()
    fingerprint = str(options.get("persistentSourceFingerprint") or "")
    cache_hit = False
    failed = {}  # page number: why its layout failed
    doc = prepare_pdf_document(source)
    try:
        page_count = doc.page_count
        window = _window_pages(pages, page_count)
        manifest = velmora_layout_cache.manifest(options, ENGINE_VERSION, fingerprint, window, page_count) \
            if cache_dir and options.get("modelPath") else None
        cached = velmora_layout_cache.load(cache_dir, manifest) if manifest else None
        if cached is not None and cached[0] == page_count:
            units = cached[1]
            cache_hit = True
        else:
            units = []
            doc.__dict__[WINDOW] = {page_number - 1 for page_number in window}
            ahead = None  # the Layouts whose wait reads ahead for the pages read here, until it is done
            if _pool and len(window) > 1:
                ahead = doc.__dict__[_HELPED] = _pool[0].layouts(source, [page_number - 1 for page_number in window],
                                                                 lang_in, {"layoutImgsz": options.get("layoutImgsz")})
                # Its own pages give their nearby text from their blocks (velmora_units), as a
                # helper's own do: another's would be read twice.
                doc.__dict__[WINDOW] = ahead.own
            # This thread's pages first (the helpers read the others meanwhile), the units in
            # the window's order.
            by_page = {}
            for page_number in sorted(window, key=lambda p: ahead is not None and p - 1 not in ahead.own):
                if ahead is not None and page_number - 1 not in ahead.own:
                    _read_own_ahead(doc, ahead, [u for found in by_page.values() for u in found])
                    ahead = None
                try:
                    blocks = build_layout_mask(doc, page_number - 1, lang_in,
                                               {"layoutImgsz": options.get("layoutImgsz")})
                    by_page[page_number] = collect_page_units(page_number, blocks)
                except Exception as error:  # that page's failure alone: its render reports it
                    failed[page_number] = _page_failure("layout", page_number, error)
                    by_page[page_number] = []
            units = [u for page_number in window for u in by_page[page_number]]
            # A layout with a failed page is not kept: the next prepare tries the page again.
            if manifest and not failed:
                try:
                    velmora_layout_cache.store(cache_dir, manifest, units)
                except OSError as error:
                    sys.stderr.write("[velmora-engine] layout cache not written: %s\n" % error)
    except BaseException:
        doc.close()
        helped = doc.__dict__.pop(_HELPED, None)
        if helped is not None:
            helped.close(failed=True)
        raise
    helped = doc.__dict__.pop(_HELPED, None)
    if helped is not None:
        helped.close()
    for held in ("_velmora_texts", RAW_BLOCKS, WINDOW):
        doc.__dict__.pop(held, None)
    run = runs.add(source, page_count, window, units, options, doc)
    run.text_blocks = doc.__dict__.pop(TEXT_BLOCKS, {})
    run.read_ahead = doc.__dict__.pop(_READ_AHEAD, {})
    run.helped = helped
    run.failed = failed
    return {
        "preparedRunId": run.run_id,
        "sourcePageCount": page_count,
        "pages": window,
        "unitCount": len(units),
        "sourceChars": sum(u["sourceChars"] for u in units),
        "persistentLayoutCacheHit": cache_hit,
        "langIn": lang_in,
        "langOut": lang_out,
    }


def collectUnits(run_id):
    return [_wire_unit(u) for u in runs.get(run_id).units]


def resetRun(run_id):
    """Every render starts from a fresh copy of the source, so a held run only has to be alive."""
    run = runs.get(run_id)
    if not os.path.isfile(run.source):
        raise FileNotFoundError("source PDF is gone: " + run.source)
    run.close()  # the next render opens the source as it is now


def disposeRun(run_id):
    run = runs.pop(run_id)
    if run is not None:
        run.close()
        for pool in _pool:
            pool.forget(run.source)  # a deleted job's file is not kept open


# --- rendering --------------------------------------------------------------------------------


def _render_page(run, page_number, translations, output_dir):
    return velmora_render.render_page(run, page_number, translations, output_dir, PLACEHOLDER)


def _page_failure(step, page_number, error):
    """The reason a page failed, with its traceback on standard error (the worker's log)."""
    sys.stderr.write("[velmora-engine] %s of page %d failed:\n%s" % (
        step, page_number, "".join(traceback.format_exception(type(error), error, error.__traceback__, limit=8))))
    return "%s: %s" % (type(error).__name__, error)


def _failed_page(page_number, reason):
    return {
        "pageNumber": page_number,
        "status": "failed",
        "sourceUnitCount": 0,
        "translatedUnitCount": 0,
        "sourceChars": 0,
        "translatedChars": 0,
        "emptyTranslationCount": 0,
        "placeholderMismatchCount": 0,
        "error": reason,
    }


def renderPages(run_id, translations, output_dir, pages=None, onPageResult=None):
    run = runs.get(run_id)
    wanted = run.pages if pages is None else list(pages)
    results = []
    for page_number in wanted:
        if page_number not in run.pages:
            raise ValueError("page %r is not part of prepared run %s" % (page_number, run_id))
        if page_number in run.failed:
            result = _failed_page(page_number, run.failed[page_number])
        else:
            # Whatever goes wrong on a page is that page's failure: it keeps its source, and
            # the other pages are rendered.
            try:
                result = _render_page(run, page_number, translations or {}, output_dir)
            except Exception as error:
                result = _failed_page(page_number, _page_failure("render", page_number, error))
        results.append(result)
        if onPageResult is not None:
            onPageResult(result)
    return results
