"""The development engine's page helpers (tools/engine-pack/pdf2zh/velmora_pool.py): the pages
of a prepare that helper processes read come out as the worker's thread alone reads them (the
same units, and the same page files when they are rendered), also when a helper ends or cannot
read its pages.
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh import velmora_pool, velmora_units  # noqa: E402

LIBTASN1 = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
WINDOW = list(range(9, 21))  # the function reference: code, names and hyphenated prose


def without_id(path):
    with open(path, "rb") as f:
        data = f.read()
    return re.sub(rb"/ID\s*\[\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*\]",
                  b"/ID", data)


@unittest.skipUnless(os.path.isfile(LIBTASN1), "libtasn1-doc is not installed")
class PageHelpers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.tmp.name, "manual.pdf")
        shutil.copy(LIBTASN1, cls.source)
        engine._pool[:] = []
        cls.alone = cls.run_window(cls, "alone")

    @classmethod
    def tearDownClass(cls):
        engine._pool[:] = []
        cls.tmp.cleanup()

    def run_window(self, name, pool=None):
        """(the units, the page files) of WINDOW prepared and rendered, with `pool` or alone;
        with the pages this thread read itself."""
        engine._pool[:] = [pool] if pool else []
        here = []
        read = velmora_units.build_layout_mask

        def counted(doc, page_index, *args):
            here.append(page_index + 1)
            return read(doc, page_index, *args)

        velmora_units.build_layout_mask = counted
        try:
            prepared = engine.prepareRun(self.source, WINDOW, "en", "zh", {})
        finally:
            velmora_units.build_layout_mask = read
            engine._pool[:] = []
        run_id = prepared["preparedRunId"]
        units = engine.runs.get(run_id).units
        translations = {u["unitId"]: "译文：" + u["sourceText"][:40] for u in units if u["requiresTranslation"]}
        out = os.path.join(self.tmp.name, name)
        files = [without_id(engine.renderPages(run_id, translations, out, pages=[page])[0]["artifactPath"])
                 for page in WINDOW]
        engine.disposeRun(run_id)
        return units, files, here

    def pool(self, count=2):
        pool = velmora_pool.Pool(count)
        self.addCleanup(pool.close)
        self.assertEqual(len(pool.ready(60)), count)
        return pool

    def assertSameAsAlone(self, found):
        units, files, _ = found
        self.assertEqual(units, self.alone[0])
        self.assertEqual(files, self.alone[1])

    def test_helpers_read_the_pages_this_thread_would(self):
        pool = self.pool()
        found = self.run_window("helped", pool)
        self.assertSameAsAlone(found)
        self.assertLess(len(found[2]), len(WINDOW) // 2)  # the helpers read the rest
        # The next prepare finds them idle, with the file they hold still the one on disk.
        self.assertSameAsAlone(self.run_window("again", pool))

    def test_helpers_still_starting_are_passed_over(self):
        pool = velmora_pool.Pool(2)  # (asked at once: they take a few tenths of a second to start)
        self.addCleanup(pool.close)
        self.assertSameAsAlone(self.run_window("starting", pool))

    def test_pages_a_helper_cannot_read_are_read_here(self):
        cases = {
            # It ends as soon as it has its pages.
            "ended": lambda helper: os.kill(helper.pid, signal.SIGKILL),
            # It cannot open the file: another one stands in its place.
            "unreadable": lambda helper: os.replace(os.path.join(self.tmp.name, "garbage.pdf"), self.source),
        }
        for name, fault in cases.items():
            with self.subTest(name):
                pool = self.pool()
                shutil.copy(self.source, os.path.join(self.tmp.name, "kept.pdf"))
                with open(os.path.join(self.tmp.name, "garbage.pdf"), "wb") as f:
                    f.write(b"not a PDF")
                doomed = pool.helpers[0]
                sent = doomed.send

                def send_and_fail(message, doomed=doomed, sent=sent, fault=fault):
                    if message[0] == "layout":
                        fault(doomed)
                    return sent(message)

                doomed.send = send_and_fail
                try:
                    found = self.run_window(name, pool)
                finally:
                    os.replace(os.path.join(self.tmp.name, "kept.pdf"), self.source)
                self.assertSameAsAlone(found)
                self.assertGreater(len(found[2]), len(WINDOW) // 4)  # the first helper's share came back here


if __name__ == "__main__":
    unittest.main()
