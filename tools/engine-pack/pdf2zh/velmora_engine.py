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
written to the scratch folder. The source is opened with its turned pages set upright
(velmora_rotation) before anything reads it: units, boxes and placements are in the space of
the page as the reader sees it, where PyMuPDF 1.21 both reports text boxes and places text;
a page left turned (with annotations or fields, or printed sideways) is read and set in its
own unturned space.
"""

import functools
import gc
import marshal
import os
import sys
import threading
import time
import traceback
from typing import NamedTuple

import fitz

from . import velmora_fonts, velmora_hooks, velmora_layout_cache, velmora_pool, velmora_render, velmora_rotation
from . import velmora_state, velmora_units
from .velmora_marks import PLACEHOLDER
from .velmora_units import collect_page_units

ENGINE_VERSION = "velmora-dev-engine-1"
_PERSISTENT_LAYOUT_CACHE_SCHEMA = velmora_layout_cache.SCHEMA
persistent_layout_model_signature = velmora_layout_cache.persistent_layout_model_signature
ENGINE_REVISION = 1
# A page makes and drops some hundred thousand objects, and holds few cycles: a young collection
# only once 100,000 more objects live than at the last one (by default 700, some 10% of a page's
# time) leaves the collector nearly idle, and memory where it was.
_GC_THRESHOLDS = (100000, 20, 20)
_NOT_READ_AHEAD = velmora_pool.ReadAhead(None, None, None)
_WIRE_KEYS = ("unitId", "pageNumber", "orderOnPage", "sourceText", "sourceChars", "kind", "requiresTranslation")
CAPABILITIES = [
    "authoritative-render-slots",
    "durable-layout-cache",
    "partial-page-accounting",
    "reusable-prepared-run",
]


class PreparedRun:
    """A window as prepareRun left it, held for its renders until it is freed."""

    def __init__(self, run_id, source, options, layout, state, engine):
        self.run_id = run_id
        self.source = source
        self.page_count = layout.page_count
        self.pages = layout.pages
        self.units = layout.units  # velmora_units.Unit
        self.failed = layout.failed  # page number: why the prepare could not read it (its render says so)
        self.options = options
        self.fonts = engine.fonts  # the fonts the renders set translations in
        self._pool = engine.pool
        # What the renders take of the prepare's state (velmora_state.PrepareState): the source
        # as it opened it, each page's text blocks as it read them (until the page's render),
        # what it read ahead for the renders (take_read_ahead) and its velmora_pool.Layouts,
        # where helpers read pages.
        self._doc = state.doc
        self.text_blocks = state.text_blocks
        self.read_ahead = state.read_ahead
        self.helped = state.helped
        self.reads = velmora_render.RunReads()  # what its pages' renders share of the source

    def take_text_blocks(self, page_number):
        """The text blocks the prepare read of a page, once; None where the render reads them."""
        return self.text_blocks.pop(page_number - 1, None)

    def take_read_ahead(self, page_number):
        """The page's velmora_pool.ReadAhead (its text lines, its content as the glyph removal
        reads it, the room its units have: velmora_render.page_room) as a helper read it on after
        the prepare (or this thread while it waited for the helpers), once; each part None where
        the render reads it itself."""
        lines, content, room = (self.helped.extra(page_number - 1) if self.helped is not None else None) or \
            _NOT_READ_AHEAD
        lines = None if lines is None else velmora_render.unpacked_lines(marshal.loads(lines))
        room = None if room is None else marshal.loads(room)
        # A page this thread read: its lines and room, where it read them ahead itself.
        own_lines, _, own_room = self.read_ahead.pop(page_number - 1, None) or _NOT_READ_AHEAD
        return velmora_pool.ReadAhead(own_lines or lines, content, own_room or room)

    def removal_helper(self, page_number):
        """velmora_removal_job.start_removal's `hand` for a page: to the helpers, where there are."""
        return functools.partial(self._pool.removal, self.source, page_number - 1) if self._pool is not None else None

    def source_doc(self):
        """The source, opened once for every page the run renders (each opening reads its
        whole page tree and outline again)."""
        if self._doc is None or self._doc.is_closed:
            self._doc = velmora_rotation.upright(fitz.open(self.source))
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

    def add(self, make):
        """The run make(run id) gives, held under a new id."""
        with self._lock:
            self._count += 1
            run = make("vrun-%d-%d" % (os.getpid(), self._count))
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


class Layout(NamedTuple):
    """What a prepare found of its window."""

    page_count: int  # the source's
    pages: list  # the window's page numbers, in its order
    units: list  # the window's units, in its pages' order
    failed: dict  # page number: why its layout failed
    cache_hit: bool  # whether the units came from the persistent layout cache


class Engine:
    """The engine of this process: its prepared runs, its page helpers (velmora_pool, where the
    worker has them) and the fonts translations are set in. The worker's calls below are its
    methods."""

    def __init__(self, pool=None, fonts=None):
        self.runs = RunTable()
        self.pool = pool
        if fonts is None:
            fonts = velmora_fonts.FontSet(helper=pool.subsets if pool is not None else None)
        self.fonts = fonts

    def start(self):
        """The worker's start: the page helpers, once, where the machine has CPUs for them (they
        start while the worker goes on), and the fonts warmed up."""
        if self.pool is None:
            count = velmora_pool.helper_count()
            if count:
                self.pool = velmora_pool.Pool(count)
                self.fonts = velmora_fonts.FontSet(helper=self.pool.subsets)
        warm_up(self.fonts)

    def prepare(self, source, pages, lang_in, lang_out, options, hooks=None):
        """`hooks`: the velmora_hooks.PrepareHooks its phases are run in."""
        options = dict(options or {})
        hooks = hooks or velmora_hooks.NO_HOOKS
        with hooks.phase("fontAssets"):
            download_remote_fonts(options)
        with hooks.phase("prepareDocument"):
            doc = prepare_pdf_document(source)
        state = velmora_state.PrepareState(doc, hooks=hooks)
        try:
            layout = self._layout(state, source, pages, lang_in, options)
        except BaseException:
            state.doc.close()
            if state.helped is not None:
                state.helped.close(failed=True)
            raise
        if state.helped is not None:
            state.helped.close()
        run = self.runs.add(lambda run_id: PreparedRun(run_id, source, options, layout, state, self))
        return {
            "preparedRunId": run.run_id,
            "sourcePageCount": layout.page_count,
            "pages": layout.pages,
            "unitCount": len(layout.units),
            "sourceChars": sum(u.source_chars for u in layout.units),
            "persistentLayoutCacheHit": layout.cache_hit,
            "langIn": lang_in,
            "langOut": lang_out,
        }

    def _layout(self, state, source, pages, lang_in, options):
        """The window's units: those the persistent layout cache holds for it, or read of its
        pages (and kept there, when every page could be read: the next prepare tries a failed
        page again)."""
        cache_dir = str(options.get("persistentLayoutCacheDir") or "").strip()
        fingerprint = str(options.get("persistentSourceFingerprint") or "")
        page_count = state.doc.page_count
        window = _window_pages(pages, page_count)
        manifest = velmora_layout_cache.manifest(options, ENGINE_VERSION, fingerprint, window, page_count) \
            if cache_dir and options.get("modelPath") else None
        cached = velmora_layout_cache.load(cache_dir, manifest) if manifest else None
        if cached is not None and cached.page_count == page_count:
            return Layout(page_count, window, cached.units, {}, True)
        failed = {}
        units = self._read_window(state, source, window, lang_in, options, failed)
        if manifest and not failed:
            try:
                velmora_layout_cache.store(cache_dir, manifest, units)
            except OSError as error:
                sys.stderr.write("[velmora-engine] layout cache not written: %s\n" % error)
        return Layout(page_count, window, units, failed, False)

    def _read_window(self, state, source, window, lang_in, options, failed):
        """The units of the window's pages, in its order, read here and, where there are, by the
        page helpers; a page that fails is noted in `failed` (its render reports it)."""
        for page_number in window:
            try:
                too_large = _image_over_limit(state.doc, page_number)
            except Exception:
                too_large = None  # its reading below reports what is wrong with the page
            if too_large is not None:
                failed[page_number] = too_large
        readable = [page_number for page_number in window if page_number not in failed]
        state.window = {page_number - 1 for page_number in readable}
        ahead = None  # the Layouts whose wait reads ahead for the pages read here, until it is done
        if self.pool is not None and len(readable) > 1:
            ahead = state.helped = self.pool.layouts(source, [page_number - 1 for page_number in readable],
                                                     lang_in, {"layoutImgsz": options.get("layoutImgsz")})
            # Its own pages give their nearby text from their blocks (velmora_units), as a
            # helper's own do: another's would be read twice.
            state.window = ahead.own
        # This thread's pages first (the helpers read the others meanwhile), the units in the
        # window's order.
        by_page = {page_number: [] for page_number in window}
        for page_number in sorted(readable, key=lambda p: ahead is not None and p - 1 not in ahead.own):
            if ahead is not None and page_number - 1 not in ahead.own:
                _read_own_ahead(state, [u for found in by_page.values() for u in found])
                ahead = None
            by_page[page_number] = _page_units(state, page_number, lang_in, options, failed)
        return [u for page_number in window for u in by_page[page_number]]

    def collect_units(self, run_id):
        return [_wire_unit(u) for u in self.runs.get(run_id).units]

    def reset(self, run_id):
        """Every render starts from a fresh copy of the source, so a held run only has to be alive."""
        run = self.runs.get(run_id)
        if not os.path.isfile(run.source):
            raise FileNotFoundError("source PDF is gone: " + run.source)
        run.close()  # the next render opens the source as it is now

    def dispose(self, run_id):
        run = self.runs.pop(run_id)
        if run is not None:
            run.close()
            if self.pool is not None:
                self.pool.forget(run.source)  # a deleted job's file is not kept open

    def render(self, run_id, translations, output_dir, pages, on_page_result):
        run = self.runs.get(run_id)
        wanted = run.pages if pages is None else list(pages)
        results = []
        for page_number in wanted:
            if page_number not in run.pages:
                raise ValueError("page %r is not part of prepared run %s" % (page_number, run_id))
            results.append(_page_result(run, page_number, translations, output_dir))
            if on_page_result is not None:
                on_page_result(results[-1])
        return results


# The process's engine. (Built with the module; the worker's start starts its helpers.)
ENGINE = Engine()


# --- start-up ---------------------------------------------------------------------------------


def prewarm(options):
    started = time.monotonic()
    model = (options or {}).get("modelPath") or ""
    if model and not os.path.isfile(model):
        raise FileNotFoundError("layout model not found: " + model)
    ENGINE.start()
    return {
        "contractVersion": 2,
        "engineRevision": ENGINE_REVISION,
        "capabilities": list(CAPABILITIES),
        "engineVersion": ENGINE_VERSION,
        "timingsMs": {"syntheticLayoutPrediction": int((time.monotonic() - started) * 1000)},
    }


def warm_up(fonts):
    """Loads the carried fonts and subsets a line once, so the first page does not pay for them."""
    for face in range(len(fonts.faces)):
        fonts.face(face)
    doc = fitz.open()
    fonts.embed(doc, "预热 warm-up").finish()
    doc.close()
    # What the start-up made (modules, the loaded faces) lives as long as the process: out of
    # the collector's sight, so no later collection walks it.
    gc.freeze()
    gc.set_threshold(*_GC_THRESHOLDS)


# --- the phases prepareRun goes through -------------------------------------------------------


def download_remote_fonts(options):
    """The fonts translations are set in are carried in the pack: nothing to download."""
    return []


def build_layout_mask(state, page_index, lang_in, call_options=None):
    """The units of one page of a prepare (`state`: its velmora_state.PrepareState), as
    velmora_units reads them: where a helper read the page, as it read it (the wait for it is
    this page's layout time)."""
    found = state.helped.take(page_index) if state.helped is not None else None
    if found is None:
        return velmora_units.build_layout_mask(state, page_index, lang_in, call_options)
    return found


def prepare_pdf_document(source):
    doc = fitz.open(source)
    if doc.needs_pass:
        doc.close()
        raise ValueError("the PDF is encrypted")
    return velmora_rotation.upright(doc)


def _read_own_ahead(state, units):
    """While the helpers still read their pages, what they read ahead for theirs is read here
    for the pages this thread read (their units are in `units`), a page at a time."""
    doc, helped, ahead, texts = state.doc, state.helped, state.read_ahead, state.text_blocks
    for page_index in sorted(helped.own):
        if not helped.waiting():
            break
        text = texts.get(page_index)
        if text is None:
            continue
        try:
            lines = velmora_render.unpacked_lines(velmora_render.packed_lines(text))
            reading = velmora_render.reading_page(doc, page_index + 1)
            own = [u for u in units if u.page_number == page_index + 1]
            room = velmora_render.page_room(reading, own, lines, reading) if reading is not None and own else None
        except Exception:  # the render reads it itself, and fails there
            continue
        ahead[page_index] = velmora_pool.ReadAhead(lines, None, room)


# --- prepared runs ----------------------------------------------------------------------------


# The most an image may decode to, as the worker's own check holds a page's content: a small
# file can hold an image that inflates to gigabytes (and every reading of the page would decode
# it). A scan of a whole A4 page at 600 dpi in colour stays below both.
_MAX_IMAGE_BYTES = 128 << 20
_MAX_IMAGE_PIXELS = 64 << 20
_COMPONENTS = {"DeviceGray": 1, "CalGray": 1, "Indexed": 1, "Separation": 1, "DeviceCMYK": 4}


def _image_over_limit(doc, page_number):
    """Why the page's images are too large to read, from their dictionaries alone (nothing is
    decoded); None when they are not."""
    for image in doc[page_number - 1].get_images(full=True):
        width, height, bits, space = max(image[2], 0), max(image[3], 0), max(image[4], 1), image[5]
        components = _COMPONENTS.get(space, 1 if not space else 3)
        decoded = (width * components * bits + 7) // 8 * height
        if decoded > _MAX_IMAGE_BYTES or width * height > _MAX_IMAGE_PIXELS:
            return "第 %d 页的图片过大（%d×%d 像素，解压后约 %d MiB），超过 %d MiB 或 %d 万像素的上限，这一页保留原文。" % (
                page_number, width, height, decoded >> 20, _MAX_IMAGE_BYTES >> 20, _MAX_IMAGE_PIXELS // 10000)
    return None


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
    wire = velmora_units.unit_to_record(unit)
    return {k: wire[k] for k in _WIRE_KEYS}


def _page_units(state, page_number, lang_in, options, failed):
    """The units of one page of a prepare; none where its layout fails (noted in `failed`: that
    page's failure alone, which its render reports)."""
    call_options = {"layoutImgsz": options.get("layoutImgsz")}
    try:
        with state.hooks.phase("layout", page_number - 1, call_options):
            blocks = build_layout_mask(state, page_number - 1, lang_in, call_options)
        with state.hooks.phase("unitCollection"):
            return collect_page_units(page_number, blocks)
    except Exception as error:
        failed[page_number] = _page_failure("layout", page_number, error)
        return []


# --- what the worker calls --------------------------------------------------------------------


def prepareRun(source, pages, lang_in, lang_out, options, hooks=None):
    return ENGINE.prepare(source, pages, lang_in, lang_out, options, hooks)


def collectUnits(run_id):
    return ENGINE.collect_units(run_id)


def resetRun(run_id):
    ENGINE.reset(run_id)


def disposeRun(run_id):
    ENGINE.dispose(run_id)


def renderPages(run_id, translations, output_dir, pages=None, onPageResult=None):
    return ENGINE.render(run_id, translations or {}, output_dir, pages, onPageResult)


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


def _page_result(run, page_number, translations, output_dir):
    """The page rendered, or its failure: whatever goes wrong on a page is that page's failure
    (it keeps its source), and the other pages are rendered."""
    if page_number in run.failed:
        return _failed_page(page_number, run.failed[page_number])
    try:
        return _render_page(run, page_number, translations, output_dir)
    except Exception as error:
        return _failed_page(page_number, _page_failure("render", page_number, error))
