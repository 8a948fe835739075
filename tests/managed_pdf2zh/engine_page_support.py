"""What the engine tests that translate one page of a PDF made at test time share: the page
translated, and its glyphs read back."""

import fitz

from pdf2zh import velmora_engine as engine
from pdf2zh.velmora_units import unit_to_record


def translated_page(test, source, out_dir, answer):
    """(source page, rendered page, units) of page 1 of `source` translated with
    `answer(source text)`; `test` (a TestCase) closes and disposes of what it opened."""
    prepared = engine.prepareRun(source, [1], "en", "zh", {})
    run_id = prepared["preparedRunId"]
    test.addCleanup(engine.disposeRun, run_id)
    units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
    translations = {u["unitId"]: answer(u["sourceText"]) for u in units if u["requiresTranslation"]}
    result = engine.renderPages(run_id, translations, out_dir)[0]
    test.assertNotEqual(result["status"], "failed", result.get("error"))
    src, out = fitz.open(source), fitz.open(result["artifactPath"])
    test.addCleanup(src.close)
    test.addCleanup(out.close)
    return src[0], out[0], units


def glyphs(page):
    """(character, its box, its origin) of every inked glyph of `page`."""
    return [(c["c"], fitz.Rect(c["bbox"]), c["origin"]) for b in page.get_text("rawdict")["blocks"]
            for l in b.get("lines", []) for s in l["spans"] for c in s["chars"] if c["c"].strip()]
