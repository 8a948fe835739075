"""The engine module of the development engine pack, on PyMuPDF.

It does what the carried worker script asks of an engine, for simple documents:
- prepareRun reads the text blocks of each page of a window (boxes, font sizes, colours) in
  reading order (full-width blocks in turn, side-by-side columns left before right), marks the
  units that need no translation (numbers-only, formulas, code-like runs) and keeps the layout in
  a persistent cache (manifest.json + layout.npz) that a later prepare of the same window reuses;
- renderPages writes one single-page PDF per page from a fresh copy of the source page
  (velmora_render): the glyphs of the translated units are taken out of the page's content
  (images, drawings and every other glyph stay, which the page's text is checked for), and each
  translation is laid out in its unit's box with CJK line breaking, in subset-embedded fonts
  carried with the pack, at the source size where it fits. A unit whose translation is empty,
  breaks the unit's placeholders, cannot fit or cannot have its source removed cleanly keeps
  its source text and counts as a fallback.
Page numbers are 1-based; unit ids ("p<page>-u<order>") are unique within a window. Nothing is
written to the scratch folder. Coordinates are the page's unrotated ones, as PyMuPDF 1.21 both
reports text boxes and places text boxes in them.
"""

import hashlib
import io
import json
import os
import re
import sys
import threading
import time
import unicodedata

import fitz
import numpy

from . import velmora_fonts, velmora_render

ENGINE_VERSION = "velmora-dev-engine-1"
_PERSISTENT_LAYOUT_CACHE_SCHEMA = 1
ENGINE_REVISION = 1
CAPABILITIES = [
    "authoritative-render-slots",
    "durable-layout-cache",
    "partial-page-accounting",
    "reusable-prepared-run",
]

_KIND_CODES = {"text": 0, "number": 1, "formula": 2, "code": 3}
_KIND_NAMES = {v: k for k, v in _KIND_CODES.items()}
_PLACEHOLDER = re.compile(r"\{v\d+\}")
_NUMBERS_ONLY = re.compile(r"[\d\s.,:;%\-\u2013\u2014+/()\[\]#\u00b0$\u20ac\u00a3\u00a5*]*")
_MATH_CHARS = set("=<>\u00b1\u00d7\u00f7\u2211\u222b\u221a\u221e\u2248\u2260\u2264\u2265^_\u2202\u2206\u03c0\u03b8\u03bb\u03bc\u03c3\u2208\u2200\u2203\u2192")
_MATH_FONTS = ("cmmi", "cmsy", "cmex", "math", "symbol", "stix")
_MONO_FONTS = ("mono", "courier", "consol", "code", "cmtt")
_MONOSPACED_FLAG = 8

_runs = {}
_runs_lock = threading.Lock()
_next_run = [0]
_this = sys.modules[__name__]


class PreparedRun:
    def __init__(self, run_id, source, page_count, pages, units, options):
        self.run_id = run_id
        self.source = source
        self.page_count = page_count
        self.pages = pages
        self.units = units  # dicts with the wire keys plus "bbox", "fontSize", "color"
        self.options = options


# --- start-up ---------------------------------------------------------------------------------


def prewarm(options):
    started = time.monotonic()
    model = (options or {}).get("modelPath") or ""
    if model and not os.path.isfile(model):
        raise FileNotFoundError("layout model not found: " + model)
    # Load the carried fonts and subset a line once, so the first page does not pay for them.
    fonts = velmora_fonts.shared()
    doc = fitz.open()
    fonts.embed(doc, "预热 warm-up")
    doc.close()
    return {
        "contractVersion": 2,
        "engineRevision": ENGINE_REVISION,
        "capabilities": list(CAPABILITIES),
        "engineVersion": ENGINE_VERSION,
        "timingsMs": {"syntheticLayoutPrediction": int((time.monotonic() - started) * 1000)},
    }


def persistent_layout_model_signature(model_path):
    """The layout model's identity: its size and SHA-256, as text (it goes through JSON)."""
    if not model_path or not os.path.isfile(model_path):
        raise ValueError("layout model not found: %r" % (model_path,))
    digest = hashlib.sha256()
    with open(model_path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return "%d:sha256:%s" % (os.path.getsize(model_path), digest.hexdigest())


# --- the phases prepareRun goes through (called through the module, so they can be timed) -----


def download_remote_fonts(options):
    """The fonts translations are set in are carried in the pack: nothing to download."""
    return []


def prepare_pdf_document(source):
    doc = fitz.open(source)
    if doc.needs_pass:
        doc.close()
        raise ValueError("the PDF is encrypted")
    return doc


def _reading_order(blocks, width):
    """Blocks top to bottom; where narrow blocks stand side by side, the left column first.

    A narrow block counts as part of a column only when some block on the other half of the
    page overlaps it vertically; otherwise (a page number, a lone caption) it is read in turn.
    """
    middle = width / 2.0
    tolerance = width * 0.02

    def side(block):
        x0, _, x1, _ = block["bbox"]
        if x1 <= middle + tolerance:
            return "left"
        if x0 >= middle - tolerance:
            return "right"
        return None

    def has_partner(block, own):
        _, y0, _, y1 = block["bbox"]
        return any(
            side(other) not in (None, own) and other["bbox"][1] < y1 and other["bbox"][3] > y0 for other in blocks
        )

    ordered, band = [], []

    def flush():
        by_position = lambda b: (b["bbox"][1], b["bbox"][0])
        ordered.extend(sorted((b for b in band if side(b) == "left"), key=by_position))
        ordered.extend(sorted((b for b in band if side(b) == "right"), key=by_position))
        band.clear()

    for block in sorted(blocks, key=lambda b: (b["bbox"][1], b["bbox"][0])):
        own = side(block)
        if own is not None and has_partner(block, own):
            band.append(block)
        else:
            flush()
            ordered.append(block)
    flush()
    return ordered


def build_layout_mask(doc, page_index, lang_in, call_options=None):
    """The text blocks of one page (0-based index), in reading order, with their styles."""
    page = doc[page_index]
    blocks = []
    for block in page.get_text("dict", sort=True)["blocks"]:
        if block.get("type") != 0:
            continue
        lines, sizes, fonts, flags, color, horizontal = [], [], [], [], None, True
        for line in block.get("lines", []):
            if abs(line.get("dir", (1, 0))[1]) > 1e-3:
                horizontal = False
            text = "".join(span.get("text", "") for span in line.get("spans", []))
            for span in line.get("spans", []):
                if span.get("text", "").strip():
                    sizes.append(float(span.get("size", 10)))
                    fonts.append(str(span.get("font", "")).lower())
                    flags.append(int(span.get("flags", 0)))
                    if color is None:
                        color = span.get("color", 0)
            lines.append(text)
        text = _join_lines(lines)
        if not text.strip():
            continue
        blocks.append(
            {
                "bbox": [float(v) for v in block["bbox"]],
                "text": text,
                "fontSize": max(sizes) if sizes else 10.0,
                "fonts": fonts,
                "flags": flags,
                "color": int(color or 0),
                "horizontal": horizontal,
            }
        )
    return _reading_order(blocks, page.rect.width if page.rotation % 180 == 0 else page.rect.height)


def _join_lines(lines):
    out = ""
    for line in (l.strip() for l in lines):
        if not line:
            continue
        if not out:
            out = line
        elif out.endswith("-") and line[:1].islower():
            out = out[:-1] + line  # a word broken at the line end
        elif _is_cjk(out[-1]) or _is_cjk(line[0]):
            out += line
        else:
            out += " " + line
    return out


def _is_cjk(ch):
    return unicodedata.east_asian_width(ch) in ("W", "F")


def classify(text, fonts, flags, horizontal):
    stripped = text.strip()
    if not horizontal:
        return "code", False  # vertical runs stay as they are
    if _NUMBERS_ONLY.fullmatch(stripped) or not any(ch.isalpha() for ch in stripped):
        return "number", False
    math = sum(1 for ch in stripped if ch in _MATH_CHARS)
    if (fonts and all(any(m in f for m in _MATH_FONTS) for f in fonts)) or math / max(1, len(stripped)) > 0.15:
        return "formula", False
    if fonts and all(any(m in f for m in _MONO_FONTS) for f in fonts) or (flags and all(f & _MONOSPACED_FLAG for f in flags)):
        return "code", False
    return "text", True


def collect_page_units(page_number, blocks):
    units = []
    for order, block in enumerate(blocks):
        kind, requires = classify(block["text"], block["fonts"], block["flags"], block["horizontal"])
        units.append(
            {
                "unitId": "p%d-u%d" % (page_number, order),
                "pageNumber": page_number,
                "orderOnPage": order,
                "sourceText": block["text"],
                "sourceChars": len(block["text"]),
                "kind": kind,
                "requiresTranslation": requires,
                "bbox": block["bbox"],
                "fontSize": block["fontSize"],
                "color": block["color"],
            }
        )
    return units


# --- the persistent layout cache --------------------------------------------------------------


def _cache_manifest(options, source_fingerprint, pages, page_count):
    return {
        "schemaVersion": _PERSISTENT_LAYOUT_CACHE_SCHEMA,
        "engineVersion": ENGINE_VERSION,
        "sourceFingerprint": source_fingerprint,
        "model": persistent_layout_model_signature(options.get("modelPath") or ""),
        "layoutFile": "layout.npz",
        "cacheKey": str(options.get("persistentLayoutCacheKey") or ""),
        "pages": pages,
        "sourcePageCount": page_count,
    }


def _cache_identity(manifest):
    return {k: manifest.get(k) for k in ("schemaVersion", "engineVersion", "sourceFingerprint", "model", "layoutFile", "cacheKey", "pages")}


def _load_layout_cache(folder, expected):
    try:
        with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        if _cache_identity(manifest) != _cache_identity(expected):
            return None
        with numpy.load(os.path.join(folder, "layout.npz"), allow_pickle=False) as data:
            # Each lookup of an npz member decompresses it again: take every array once.
            arrays = {name: data[name] for name in ("page", "order", "kind", "requires", "bbox", "font_size", "color", "texts")}
        texts = json.loads(bytes(arrays["texts"]).decode("utf-8"))
        units = []
        for i, text in enumerate(texts):
            page = int(arrays["page"][i])
            order = int(arrays["order"][i])
            units.append(
                {
                    "unitId": "p%d-u%d" % (page, order),
                    "pageNumber": page,
                    "orderOnPage": order,
                    "sourceText": text,
                    "sourceChars": len(text),
                    "kind": _KIND_NAMES[int(arrays["kind"][i])],
                    "requiresTranslation": bool(arrays["requires"][i]),
                    "bbox": [float(v) for v in arrays["bbox"][i]],
                    "fontSize": float(arrays["font_size"][i]),
                    "color": int(arrays["color"][i]),
                }
            )
        return int(manifest.get("sourcePageCount") or 0), units
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _write_atomically(path, data):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _store_layout_cache(folder, manifest, units):
    os.makedirs(folder, exist_ok=True)
    count = len(units)
    buffer = io.BytesIO()
    numpy.savez_compressed(
        buffer,
        page=numpy.array([u["pageNumber"] for u in units], dtype=numpy.int32).reshape(count),
        order=numpy.array([u["orderOnPage"] for u in units], dtype=numpy.int32).reshape(count),
        kind=numpy.array([_KIND_CODES[u["kind"]] for u in units], dtype=numpy.int8).reshape(count),
        requires=numpy.array([u["requiresTranslation"] for u in units], dtype=numpy.bool_).reshape(count),
        bbox=numpy.array([u["bbox"] for u in units], dtype=numpy.float64).reshape(count, 4),
        font_size=numpy.array([u["fontSize"] for u in units], dtype=numpy.float64).reshape(count),
        color=numpy.array([u["color"] for u in units], dtype=numpy.int32).reshape(count),
        texts=numpy.frombuffer(json.dumps([u["sourceText"] for u in units], ensure_ascii=False).encode("utf-8"), dtype=numpy.uint8),
    )
    # The layout first: a manifest is only ever next to the layout it describes.
    _write_atomically(os.path.join(folder, "layout.npz"), buffer.getvalue())
    _write_atomically(os.path.join(folder, "manifest.json"), json.dumps(manifest, ensure_ascii=False, indent=2).encode("utf-8"))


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
    _this.download_remote_fonts(options)
    cache_dir = str(options.get("persistentLayoutCacheDir") or "").strip()
    fingerprint = str(options.get("persistentSourceFingerprint") or "")
    cache_hit = False
    doc = _this.prepare_pdf_document(source)
    try:
        page_count = doc.page_count
        window = _window_pages(pages, page_count)
        manifest = _cache_manifest(options, fingerprint, window, page_count) if cache_dir and options.get("modelPath") else None
        cached = _load_layout_cache(cache_dir, manifest) if manifest else None
        if cached is not None and cached[0] == page_count:
            units = cached[1]
            cache_hit = True
        else:
            units = []
            for page_number in window:
                blocks = _this.build_layout_mask(doc, page_number - 1, lang_in, {"layoutImgsz": options.get("layoutImgsz")})
                units.extend(_this.collect_page_units(page_number, blocks))
            if manifest:
                try:
                    _store_layout_cache(cache_dir, manifest, units)
                except OSError as error:
                    sys.stderr.write("[velmora-engine] layout cache not written: %s\n" % error)
    finally:
        doc.close()
    with _runs_lock:
        _next_run[0] += 1
        run_id = "vrun-%d-%d" % (os.getpid(), _next_run[0])
        _runs[run_id] = PreparedRun(run_id, source, page_count, window, units, options)
    return {
        "preparedRunId": run_id,
        "sourcePageCount": page_count,
        "pages": window,
        "unitCount": len(units),
        "sourceChars": sum(u["sourceChars"] for u in units),
        "persistentLayoutCacheHit": cache_hit,
        "langIn": lang_in,
        "langOut": lang_out,
    }


def _run(run_id):
    with _runs_lock:
        run = _runs.get(run_id)
    if run is None:
        raise KeyError("unknown prepared run: %s" % run_id)
    return run


def collectUnits(run_id):
    return [_wire_unit(u) for u in _run(run_id).units]


def resetRun(run_id):
    """Every render starts from a fresh copy of the source, so a held run only has to be alive."""
    run = _run(run_id)
    if not os.path.isfile(run.source):
        raise FileNotFoundError("source PDF is gone: " + run.source)


def disposeRun(run_id):
    with _runs_lock:
        _runs.pop(run_id, None)


# --- rendering --------------------------------------------------------------------------------


def _render_page(run, page_number, translations, output_dir):
    return velmora_render.render_page(run, page_number, translations, output_dir, _PLACEHOLDER)


def renderPages(run_id, translations, output_dir, pages=None, onPageResult=None):
    run = _run(run_id)
    wanted = run.pages if pages is None else list(pages)
    results = []
    for page_number in wanted:
        if page_number not in run.pages:
            raise ValueError("page %r is not part of prepared run %s" % (page_number, run_id))
        try:
            result = _render_page(run, page_number, translations or {}, output_dir)
        except (RuntimeError, ValueError, OSError) as error:
            result = {
                "pageNumber": page_number,
                "status": "failed",
                "sourceUnitCount": 0,
                "translatedUnitCount": 0,
                "sourceChars": 0,
                "translatedChars": 0,
                "emptyTranslationCount": 0,
                "placeholderMismatchCount": 0,
                "error": "%s: %s" % (type(error).__name__, error),
            }
        results.append(result)
        if onPageResult is not None:
            onPageResult(result)
    return results
