"""The persistent layout cache of a window: manifest.json beside layout.npz in the folder the
application names. A manifest is only ever written next to the layout it describes, and a
layout is reused only when the manifest names the same schema, engine, source, model, window
and key."""

import hashlib
import io
import json
import os
from typing import NamedTuple

import numpy

from .velmora_math import held_runs_of
from .velmora_styles import STYLES
from .velmora_units import unit_from_record

# What each schema version changed in the units a layout holds:
#   2  units follow the lines of a block
#   3  their boxes the lines' height; identifiers joined by rules
#   4  text as read; styles
#   5  list items apart from a heading and from their bullets; bold titles as text
#   6  a list item wrapped under its bullet is one unit with the bullet's corner notched out
#   7  displayed formulas apart; inline math, marks and code names as placeholders with their
#      glyphs' boxes; table cells; whole references
#   8  code in a code face as placeholders, with the colour and box of its run; centred
#      titles over lines
#   9  fills read inside their clips; cells of a lone row and fields side by side in one
#      frame apart; list items apart at their numbers; pages whose text runs up them turned
#  10  a cell's heading apart from the text under it; a frame as wide as a page's text
#      read as a page
#  11  a short tag apart from the description set on its line
#  12  scans' units marked; prose in a code face (its ragged lines one paragraph) and text
#      before clipped backgrounds read
#  13  a bold line set above the page's body size a heading, not a command; a heading naming
#      a call kept; one-word lines and a bold term under a sentence units apart; a
#      printout's last rows read under its header and footer; stroked labels no rules
SCHEMA = 13

_KIND_CODES = {"text": 0, "number": 1, "formula": 2, "code": 3}
_KIND_NAMES = {v: k for k, v in _KIND_CODES.items()}


class StoredLayout(NamedTuple):
    page_count: int  # the source's, as the layout was stored
    units: list


def persistent_layout_model_signature(model_path):
    """The layout model's identity: its size and SHA-256, as text (it goes through JSON)."""
    if not model_path or not os.path.isfile(model_path):
        raise ValueError("layout model not found: %r" % (model_path,))
    digest = hashlib.sha256()
    with open(model_path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return "%d:sha256:%s" % (os.path.getsize(model_path), digest.hexdigest())


def manifest(options, engine_version, source_fingerprint, pages, page_count):
    """The manifest a window's layout is stored and looked up under."""
    return {
        "schemaVersion": SCHEMA,
        "engineVersion": engine_version,
        "sourceFingerprint": source_fingerprint,
        "model": persistent_layout_model_signature(options.get("modelPath") or ""),
        "layoutFile": "layout.npz",
        "cacheKey": str(options.get("persistentLayoutCacheKey") or ""),
        "pages": pages,
        "sourcePageCount": page_count,
    }


def _identity(manifest):
    return {k: manifest.get(k) for k in ("schemaVersion", "engineVersion", "sourceFingerprint", "model", "layoutFile", "cacheKey", "pages")}


def load(folder, expected):
    """The StoredLayout in `folder` under the manifest `expected`, or None where there is none
    that can be used."""
    try:
        with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
            stored = json.load(f)
        if _identity(stored) != _identity(expected):
            return None
        with open(os.path.join(folder, "layout.npz"), "rb") as f, numpy.load(f, allow_pickle=False) as data:
            # Each lookup of an npz member decompresses it again: take every array once.
            arrays = {name: data[name] for name in ("page", "order", "kind", "requires", "bbox", "notch", "font_size", "color", "style", "texts", "objects")}
        texts = json.loads(bytes(arrays["texts"]).decode("utf-8"))
        objects = json.loads(bytes(arrays["objects"]).decode("utf-8"))
        units = []
        for i, text in enumerate(texts):
            page = int(arrays["page"][i])
            order = int(arrays["order"][i])
            units.append(unit_from_record(
                {
                    "unitId": "p%d-u%d" % (page, order),
                    "pageNumber": page,
                    "orderOnPage": order,
                    "sourceText": text,
                    "sourceChars": len(text),
                    "kind": _KIND_NAMES[int(arrays["kind"][i])],
                    "requiresTranslation": bool(arrays["requires"][i]),
                    "bbox": [float(v) for v in arrays["bbox"][i]],
                    "notch": None if numpy.isnan(arrays["notch"][i][0]) else [float(v) for v in arrays["notch"][i]],
                    "fontSize": float(arrays["font_size"][i]),
                    "color": int(arrays["color"][i]),
                    "style": {name: bool(int(arrays["style"][i]) >> bit & 1) for bit, name in enumerate(STYLES)},
                    "inlineMarks": bool(int(arrays["style"][i]) >> len(STYLES) & 1),
                    "centredLines": bool(int(arrays["style"][i]) >> (len(STYLES) + 1) & 1),
                    "scan": bool(int(arrays["style"][i]) >> (len(STYLES) + 2) & 1),
                    "objects": held_runs_of(objects[i]),
                }
            ))
        return StoredLayout(int(stored.get("sourcePageCount") or 0), units)
    except Exception:  # a damaged file fails in the zip, zlib or npy readers' own ways
        return None  # a layout that cannot be read is none: the window is laid out again


def _write_atomically(path, data):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def store(folder, manifest, units):
    os.makedirs(folder, exist_ok=True)
    count = len(units)
    buffer = io.BytesIO()
    numpy.savez_compressed(
        buffer,
        page=numpy.array([u.page_number for u in units], dtype=numpy.int32).reshape(count),
        order=numpy.array([u.order_on_page for u in units], dtype=numpy.int32).reshape(count),
        kind=numpy.array([_KIND_CODES[u.kind] for u in units], dtype=numpy.int8).reshape(count),
        requires=numpy.array([u.requires_translation for u in units], dtype=numpy.bool_).reshape(count),
        bbox=numpy.array([u.bbox for u in units], dtype=numpy.float64).reshape(count, 4),
        notch=numpy.array([u.notch or [numpy.nan] * 2 for u in units], dtype=numpy.float64).reshape(count, 2),
        font_size=numpy.array([u.font_size for u in units], dtype=numpy.float64).reshape(count),
        color=numpy.array([u.color for u in units], dtype=numpy.int32).reshape(count),
        style=numpy.array([sum(bool(u.style.get(name)) << bit for bit, name in enumerate(STYLES))
                           + (bool(u.inline_marks) << len(STYLES))
                           + (bool(u.centred_lines) << (len(STYLES) + 1))
                           + (bool(u.scan) << (len(STYLES) + 2)) for u in units], dtype=numpy.int8).reshape(count),
        texts=numpy.frombuffer(json.dumps([u.source_text for u in units], ensure_ascii=False).encode("utf-8"), dtype=numpy.uint8),
        objects=numpy.frombuffer(json.dumps([[o.stored() for o in u.objects] for u in units]).encode("utf-8"), dtype=numpy.uint8),
    )
    # The layout first: a manifest is only ever next to the layout it describes.
    _write_atomically(os.path.join(folder, "layout.npz"), buffer.getvalue())
    _write_atomically(os.path.join(folder, "manifest.json"), json.dumps(manifest, ensure_ascii=False, indent=2).encode("utf-8"))
