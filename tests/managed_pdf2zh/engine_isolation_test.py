"""A page the development engine fails on is that page's failure alone
(tools/engine-pack/pdf2zh/velmora_engine.py): its layout or its render raising, in the worker's
thread or after a helper could not read it, gives that page a "failed" result with the reason,
and the other pages of the window are rendered. And the TJ arrays groff's gropdf writes on every
line ("[(a) 1] TJ") are read on the interpreter the pack runs.
"""

import importlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_to_record  # noqa: E402
from pdf2zh import velmora_content, velmora_pool, velmora_render, velmora_units  # noqa: E402
from engine_pool_test import end_when_sent  # noqa: E402

PROSE = ["Paragraph %d of page %d says what the device does when it starts, in plain words."]


def three_pages(path):
    doc = fitz.open()
    for page_number in range(1, 4):
        page = doc.new_page(width=595, height=842)
        for i in range(4):
            page.insert_text((72, 100 + 16 * i), PROSE[0] % (i + 1, page_number), fontsize=11)
    doc.save(path)


def translate_all(path, pages=None, options=None):
    """{page number: its result} of every page of `path` prepared and rendered a page at a time."""
    prepared = engine.prepareRun(path, pages, "en", "zh", options or {})
    run_id = prepared["preparedRunId"]
    try:
        units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
        translations = {u["unitId"]: "译文" + u["unitId"] for u in units if u["requiresTranslation"]}
        out = os.path.join(os.path.dirname(path), "out")
        results = {}
        for page in prepared["pages"]:
            seen = []
            returned = engine.renderPages(run_id, translations, out, pages=[page], onPageResult=seen.append)
            assert seen == returned
            results[page] = returned[0]
        return results
    finally:
        engine.disposeRun(run_id)


def use_engine(test, pool=None):
    """Has the engine's calls go, for the rest of `test`, to an engine of their own whose pages
    are read with `pool`'s helpers (none: here alone)."""
    was = engine.ENGINE
    engine.ENGINE = engine.Engine(pool)
    test.addCleanup(setattr, engine, "ENGINE", was)


class Patched:
    """Makes `owner.name` raise SystemError for page number `page` (its page argument at `at`)."""

    def __init__(self, owner, name, page, at):
        self.owner, self.name, self.page, self.at = owner, name, page, at

    def __enter__(self):
        self.was = getattr(self.owner, self.name)

        def raising(*args):
            page = args[self.at] + (1 if self.name == "build_layout_mask" else 0)
            if page == self.page:
                raise SystemError("The span of capturing group is wrong")
            return self.was(*args)

        setattr(self.owner, self.name, raising)

    def __exit__(self, *exc):
        setattr(self.owner, self.name, self.was)


class OnePageFails(unittest.TestCase):
    def setUp(self):
        use_engine(self)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.source = os.path.join(self.tmp.name, "three.pdf")
        three_pages(self.source)

    def assertOnlyFailed(self, results, page):
        self.assertEqual(sorted(results), [1, 2, 3])
        for number, result in results.items():
            if number == page:
                self.assertEqual(result["status"], "failed")
                self.assertEqual(result["error"], "SystemError: The span of capturing group is wrong")
                self.assertNotIn("artifactPath", result)
            else:
                self.assertEqual(result["status"], "translated", result)
                self.assertGreater(result["translatedUnitCount"], 0)
                self.assertTrue(os.path.isfile(result["artifactPath"]))

    def test_a_layout_or_a_render_raising_fails_that_page_alone(self):
        for owner, name, at, page in ((velmora_units, "build_layout_mask", 1, 2), (engine, "_render_page", 1, 3),
                                      (velmora_render, "render_page", 1, 1)):
            with self.subTest(name=name), Patched(owner, name, page, at):
                self.assertOnlyFailed(translate_all(self.source), page)

    def test_a_page_no_helper_could_read_fails_alone_in_this_thread(self):
        pool = velmora_pool.Pool(2)
        self.addCleanup(pool.close)
        self.assertEqual(len(pool.ready(60)), 2)
        end_when_sent(pool, velmora_pool.LayoutJob)
        use_engine(self, pool)
        with Patched(velmora_units, "build_layout_mask", 1, 1):
            self.assertOnlyFailed(translate_all(self.source), 1)

    def test_a_layout_with_a_failed_page_is_not_kept(self):
        model = os.path.join(self.tmp.name, "model.onnx")
        with open(model, "wb") as f:
            f.write(b"model")
        options = {"persistentLayoutCacheDir": os.path.join(self.tmp.name, "cache"), "modelPath": model,
                   "persistentSourceFingerprint": "fp", "persistentLayoutCacheKey": "key"}
        with Patched(velmora_units, "build_layout_mask", 2, 1):
            self.assertOnlyFailed(translate_all(self.source, options=options), 2)
        # The next prepare reads the page again, and translates it.
        results = translate_all(self.source, options=options)
        self.assertEqual([r["status"] for r in results.values()], ["translated"] * 3)


def groups_in_possessive_parts(parsed, inside=False):
    """The capturing groups of a parsed pattern that lie inside a possessive repeat or an atomic
    group, which CPython 3.11's re mistracks."""
    from re import _constants as c

    found = []
    for op, arg in parsed:
        if op is c.SUBPATTERN and arg[0] is not None and inside:
            found.append(arg[0])
        if op is c.BRANCH:
            for branch in arg[1]:
                found += groups_in_possessive_parts(branch, inside)
            continue
        parts = arg if isinstance(arg, (tuple, list)) else ()
        for part in parts:
            if isinstance(part, re._parser.SubPattern) or (isinstance(part, list) and part and isinstance(part[0], tuple)):
                found += groups_in_possessive_parts(part, inside or op in (c.POSSESSIVE_REPEAT, c.ATOMIC_GROUP))
    return found


def zeros_flate(total, chunk=16 << 20):
    """A zlib stream of `total` zero bytes (a multiple of `chunk`), made without compressing them
    all: after a full flush each chunk compresses to the same bytes, and the checksum of zeros
    is known."""
    import zlib

    c = zlib.compressobj(9)
    block = bytes(chunk)
    first = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    middle = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    end = c.flush()
    return first + middle * (total // chunk - 1) + end[:-4] + (((total % 65521) << 16) | 1).to_bytes(4, "big")


def image_bomb_pdf(path, width, height):
    """Two pages of prose; the second also draws a DeviceRGB image of `width` x `height` pixels,
    all black, whose stream is small and decodes to width * height * 3 bytes."""
    data = zeros_flate(width * 3 * height)
    prose = lambda n: ("BT /F1 11 Tf 72 760 Td (%s) Tj ET" % (PROSE[0] % (1, n))).encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 7 0 R >> >> "
        b"/Contents 4 0 R >>",
        None,
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 7 0 R >> "
        b"/XObject << /Im1 8 0 R >> >> /Contents 6 0 R >>",
        None,
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        None,
    ]
    streams = {4: (b"", prose(1)), 6: (b"", b"q 400 0 0 300 90 300 cm /Im1 Do Q " + prose(2)),
               8: (("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter /FlateDecode " % (width, height)).encode(), data)}
    out, offsets = bytearray(b"%PDF-1.7\n"), []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number
        if body is None:
            extra, stream = streams[number]
            out += b"<< " + extra + b"/Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream"
        else:
            out += body
        out += b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


class ImageBombs(unittest.TestCase):
    """An image is bounded as a page's content is: a page whose image would decode past the
    limits fails alone with why, before anything decodes it, and the worker stays small."""

    def test_a_page_with_an_image_of_a_gigabyte_fails_alone_and_the_engine_stays_small(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bomb.pdf")
            image_bomb_pdf(path, 16384, 24576)  # 1152 MiB decoded
            self.assertLess(os.path.getsize(path), 1_300_000)
            child = (
                "import json, resource, sys\n"
                "sys.path[:0] = [%r, %r]\n"
                "import engine_isolation_test as t\n"
                "t.engine.ENGINE = t.engine.Engine(None)\n"
                "results = t.translate_all(%r)\n"
                "print(json.dumps({'results': {str(k): [v['status'], v.get('error')] for k, v in results.items()},"
                " 'peakKiB': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))\n"
            ) % (HERE, os.path.join(HERE, "..", "..", "tools", "engine-pack"), path)
            done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            import json

            answer = json.loads(done.stdout.strip().splitlines()[-1])
            self.assertEqual(answer["results"]["1"], ["translated", None])
            self.assertEqual(answer["results"]["2"], [
                "failed", "第 2 页的图片过大（16384×24576 像素，解压后约 1152 MiB），超过 128 MiB 或 6710 万像素的上限，这一页保留原文。"])
            self.assertLess(answer["peakKiB"], 1 << 20)

    def test_the_limits_hold_for_pixels_and_decoded_bytes_alike(self):
        for width, height, bits, space, over in [
            (4960, 7016, 8, "DeviceRGB", False),   # A4 at 600 dpi, colour
            (8192, 8192, 1, "DeviceGray", False),  # 64 Mi pixels exactly
            (8193, 8192, 1, "DeviceGray", True),   # more pixels, though 8 MiB decoded
            (6000, 6000, 8, "DeviceCMYK", True),   # 137 MiB decoded
            (6000, 6000, 8, "DeviceRGB", False),
        ]:
            with self.subTest(width=width, height=height, space=space):
                class Page:
                    def get_images(self, full):
                        return [(9, 0, width, height, bits, space, "", "Im1", "FlateDecode", 0)]

                reason = engine._image_over_limit([Page()], 1)
                self.assertEqual(reason is not None, over, reason)


class ArraysOfGropdf(unittest.TestCase):
    def test_no_pattern_of_the_pack_has_a_group_inside_a_possessive_part(self):
        package = os.path.join(HERE, "..", "..", "tools", "engine-pack", "pdf2zh")
        checked = 0
        for name in sorted(os.listdir(package)):
            if not name.endswith(".py") or name.startswith("__"):
                continue
            module = importlib.import_module("pdf2zh." + name[:-3])
            for attr, value in vars(module).items():
                if isinstance(value, re.Pattern):
                    checked += 1
                    with self.subTest(pattern="%s.%s" % (name, attr)):
                        self.assertEqual(groups_in_possessive_parts(re._parser.parse(value.pattern, value.flags)), [])
        self.assertGreater(checked, 10)
        self.assertEqual(groups_in_possessive_parts(re._parser.parse(rb"\[((?:a*+(?:(x)|y))*+)")), [2])

    def test_shown_arrays_with_a_number_after_a_string_are_read(self):
        for content, items in ((b"[(a) 1] TJ", [b"a", 1.0]), (b"[ (Hello) -250 (world) 3 ]TJ", [b"Hello", -250.0, b"world", 3.0]),
                               (b"[(a)1]TJ", [b"a", 1.0]), (b"[<41> .5 (b\\)c)] TJ", [b"A", 0.5, b"b)c"]),
                               (b"[(a) 1 /X] TJ", None)):
            with self.subTest(content=content):
                shown = velmora_content.SHOWN_ARRAY.match(content)
                self.assertEqual(shown and velmora_content.array_items(shown.group(1)), items)

    def test_a_manual_page_set_by_gropdf_is_translated_on_every_page(self):
        source = "/usr/share/man/man1/ls.1.gz"
        path = os.path.join(tempfile.mkdtemp(), "ls.pdf")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", os.path.dirname(path)]))
        made = subprocess.run("zcat %s | groff -man -Tpdf > %s" % (source, path), shell=True, capture_output=True)
        self.assertEqual(made.returncode, 0, "groff makes the page (scripts/setup): %s" % made.stderr)
        with open(path, "rb") as f:
            self.assertIn(b"gropdf", f.read())
        use_engine(self)
        results = translate_all(path)
        self.assertGreater(len(results), 2)
        self.assertEqual({r["status"] for r in results.values()}, {"translated"})
        self.assertTrue(all(r["translatedChars"] > 0 for r in results.values()), results)
        # With helpers, which read the source's pages themselves: its pages hold no resources
        # of their own (the page tree's root has them), and their glyphs come out all the same.
        pool = velmora_pool.Pool(2)
        self.addCleanup(pool.close)
        self.assertEqual(len(pool.ready(60)), 2)
        use_engine(self, pool)
        counts = lambda found: {n: (r["status"], r["fallbackUnitCount"], r["translatedChars"]) for n, r in found.items()}
        self.assertEqual(counts(translate_all(path)), counts(results))


if __name__ == "__main__":
    unittest.main()
