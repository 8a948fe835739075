"""The development engine's page helpers (tools/engine-pack/pdf2zh/velmora_pool.py): the pages
of a prepare that helper processes read, what they read ahead for the renders, and the font
subsets and glyph removals they make come out as the worker's thread alone makes them (the same
units, and the same page files when they are rendered), also when a helper ends, cannot read its
pages or is asked for the next prepare before it is done.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "engine-pack"))

import fitz  # noqa: E402

from pdf2zh import velmora_engine as engine  # noqa: E402
from pdf2zh.velmora_units import unit_to_record  # noqa: E402
from pdf2zh import (velmora_fonts, velmora_pool, velmora_removal_job, velmora_render,  # noqa: E402
                    velmora_text_removal, velmora_truetype, velmora_units)

LIBTASN1 = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
WINDOW = list(range(9, 21))  # the function reference: code, names and hyphenated prose


def without_id(path):
    with open(path, "rb") as f:
        data = f.read()
    return re.sub(rb"/ID\s*\[\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*(<[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))\s*\]",
                  b"/ID", data)


def end_when_sent(pool, kind):
    """Makes each helper of `pool` end as it is sent a message of type `kind`."""
    for helper in pool.helpers:
        def send_and_end(message, helper=helper, sent=helper.send):
            if isinstance(message, kind):
                os.kill(helper.pid, signal.SIGKILL)
            return sent(message)

        helper.send = send_and_end


@unittest.skipUnless(os.path.isfile(LIBTASN1), "libtasn1-doc is not installed")
class PageHelpers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.source = os.path.join(cls.tmp.name, "manual.pdf")
        shutil.copy(LIBTASN1, cls.source)
        cls.alone = cls.run_window(cls, "alone")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_window(self, name, pool=None, between=None, subsets=None, translate=None):
        """(the units, the page files, the pages this thread read itself, the pages whose
        content its renders read, the font subsets it made, the glyph removals it made, the
        pages whose room its renders worked out) of
        WINDOW prepared and rendered a page at a time, with `pool` or alone; between(): called
        after the prepare; `subsets`: what makes the font subsets apart in place of the pool's
        helpers; translate(unit): the translation of a unit."""
        was = engine.ENGINE
        engine.ENGINE = engine.Engine(pool, velmora_fonts.FontSet(helper=subsets) if subsets else None)
        here, parsed, subsets, removals = [], [], [], []
        read, parse = velmora_units.build_layout_mask, velmora_text_removal.GlyphRemover.parse
        subset = velmora_truetype.TrueType.subset
        velmora_truetype.TrueType.subset = lambda face, *args: subsets.append(args) or subset(face, *args)
        removed = velmora_removal_job._removed
        velmora_removal_job._removed = lambda *args: removals.append(args[1].number) or removed(*args)
        rooms, room = [], velmora_render.page_room
        velmora_render.page_room = lambda page, units, *args: rooms.append(units[0].page_number) or room(
            page, units, *args)

        def counted(doc, page_index, *args):
            here.append(page_index + 1)
            return read(doc, page_index, *args)

        velmora_units.build_layout_mask = counted
        velmora_text_removal.GlyphRemover.parse = lambda remover, data: parsed.append(data) or parse(remover, data)
        try:
            prepared = engine.prepareRun(self.source, WINDOW, "en", "zh", {})
            if between is not None:
                between()
            run_id = prepared["preparedRunId"]
            units = list(map(unit_to_record, engine.ENGINE.runs.get(run_id).units))
            translate = translate or (lambda unit: "译文：" + unit["sourceText"][:40])
            translations = {u["unitId"]: translate(u) for u in units if u["requiresTranslation"]}
            out = os.path.join(self.tmp.name, name)
            files = [without_id(engine.renderPages(run_id, translations, out, pages=[page])[0]["artifactPath"])
                     for page in WINDOW]
            engine.disposeRun(run_id)
        finally:
            velmora_units.build_layout_mask, velmora_text_removal.GlyphRemover.parse = read, parse
            velmora_truetype.TrueType.subset = subset
            velmora_removal_job._removed = removed
            velmora_render.page_room = room
            engine.ENGINE = was
        return units, files, here, parsed, subsets, removals, rooms

    def pool(self, count=2):
        pool = velmora_pool.Pool(count)
        self.addCleanup(pool.close)
        self.assertEqual(len(pool.ready(60)), count)
        return pool

    def assertSameAsAlone(self, found, alone=None):
        units, files = found[:2]
        alone = alone or self.alone
        self.assertEqual(units, alone[0])
        self.assertEqual(files, alone[1])

    def test_helpers_read_the_pages_this_thread_would(self):
        pool = self.pool()
        found = self.run_window("helped", pool)
        self.assertSameAsAlone(found)
        self.assertLess(len(found[2]), len(WINDOW) // 2)  # the helpers read the rest
        self.assertLess(len(found[3]), len(self.alone[3]) // 2)  # and the contents of their pages
        self.assertLess(len(found[6]), len(self.alone[6]) // 2)  # and the room of their units
        # The next prepare finds them idle, with the file they hold still the one on disk.
        self.assertSameAsAlone(self.run_window("again", pool))

    def test_every_page_is_read_ahead_for_its_render(self):
        # Helpers slower than this thread: while it waits for them, it works out the room of its
        # own pages' units, and the helpers read their lines and content after their own; so
        # every page's render finds all three.
        found_ahead = []
        waiting, take = velmora_pool.Layouts.waiting, engine.PreparedRun.take_read_ahead
        velmora_pool.Layouts.waiting = lambda layouts: True
        engine.PreparedRun.take_read_ahead = lambda run, page: (
            lambda held: found_ahead.append(tuple(part is not None for part in held)) or held)(take(run, page))
        try:
            found = self.run_window("own-ahead", self.pool())
        finally:
            velmora_pool.Layouts.waiting, engine.PreparedRun.take_read_ahead = waiting, take
        self.assertSameAsAlone(found)
        self.assertEqual(found_ahead, [(True, True, True)] * len(WINDOW))

    def test_font_subsets_and_glyph_removals_are_made_by_an_idle_helper_or_here(self):
        for name, kind, made_here in (("subsets", velmora_pool.SubsetsJob, 4), ("removal", velmora_pool.RemovalJob, 5)):
            with self.subTest(name):
                pool = self.pool(3)
                found = self.run_window(name, pool)
                self.assertSameAsAlone(found)
                self.assertLess(len(found[made_here]), len(self.alone[made_here]) // 2)
                # Helpers that end when they are sent one: this thread makes it.
                end_when_sent(pool, kind)
                self.assertSameAsAlone(self.run_window(name + "-ended", pool))

    def test_a_removal_begun_before_the_layout_is_not_taken_where_the_layout_drops_a_unit(self):
        # The first unit of each page too long to fit: what the helpers began for every unit
        # is not the page's removal.
        def translate(unit):
            return "译文" * (2000 if unit["orderOnPage"] == 0 else 10)

        alone = self.run_window("long-alone", translate=translate)
        self.assertSameAsAlone(self.run_window("long", self.pool(3), translate=translate), alone)

    def test_subsets_a_helper_made_but_could_not_deflate_are_deflated_here(self):
        def stand_in(faces):  # answers as a helper would, with no deflated programs
            made = [velmora_fonts.SubsetSize(len(program.data), program.kept)
                    for program in velmora_fonts.FontSet().make_subsets(faces)]
            return (lambda: made), (lambda: None)

        self.assertSameAsAlone(self.run_window("undeflated", subsets=stand_in))

    def test_a_prepare_asked_for_before_the_last_one_is_read_ahead_leaves_the_rest_to_the_renders(self):
        pool = self.pool()

        def next_one():  # at once: the helpers drop what they had still to read ahead
            engine.disposeRun(engine.prepareRun(self.source, [1, 2, 3, 4], "en", "zh", {})["preparedRunId"])

        self.assertSameAsAlone(self.run_window("hurried", pool, between=next_one))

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
                    if isinstance(message, velmora_pool.LayoutJob):
                        fault(doomed)
                    return sent(message)

                doomed.send = send_and_fail
                try:
                    found = self.run_window(name, pool)
                finally:
                    os.replace(os.path.join(self.tmp.name, "kept.pdf"), self.source)
                self.assertSameAsAlone(found)
                self.assertGreater(len(found[2]), len(WINDOW) // 4)  # the first helper's share came back here


def _state(pid):
    """The process's state letter, None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class SharedStart(unittest.TestCase):
    def test_the_helpers_are_forked_from_the_first_and_all_end_with_the_pool(self):
        pool = velmora_pool.Pool(3)
        self.addCleanup(pool.close)
        helpers = pool.ready(60)
        self.assertEqual(len(helpers), 3)
        first = helpers[0].pid
        self.assertEqual(helpers[0].pid, helpers[0].process.pid)
        for helper in helpers[1:]:
            with open("/proc/%d/stat" % helper.pid) as f:
                self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), first)  # its parent
        pids = [helper.pid for helper in helpers]
        pool.close()
        deadline = time.monotonic() + 30
        while any(_state(pid) is not None for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([_state(pid) for pid in pids], [None] * 3)  # none left behind, not even unreaped


class HelperFailures(unittest.TestCase):
    def test_what_a_helper_cannot_do_it_answers_none_and_logs_with_its_trace(self):
        missing = os.path.join(tempfile.gettempdir(), "velmora-no-such-%d.pdf" % os.getpid())
        with tempfile.TemporaryFile() as log:
            kept = os.dup(2)
            os.dup2(log.fileno(), 2)  # the helper's standard error, as the worker's log is
            try:
                pool = velmora_pool.Pool(1)
            finally:
                os.dup2(kept, 2)
                os.close(kept)
            self.addCleanup(pool.close)
            [helper] = pool.ready(60)
            job = velmora_removal_job.RemovalJob([fitz.Rect(0, 0, 10, 10)])
            self.assertIsNone(pool.removal(missing, 0, job.message((1, 2, None)))())
            pool.close()
            log.seek(0)
            text = log.read().decode()
        self.assertIn("[velmora-engine] page helper %d: opening %s failed:\nTraceback" % (helper.pid, missing),
                      text)
        self.assertIn("FileNotFoundError", text)


ELSDOC = "/usr/share/doc/texlive-doc/latex/elsarticle/elsdoc.pdf"  # (texlive-publishers-doc)
AFRESH = """
import sys
sys.path.insert(0, sys.argv[1])
from pdf2zh import velmora_engine as engine
prepared = engine.prepareRun(sys.argv[2], [5, 7], "en", "zh", {})
engine.resetRun(prepared["preparedRunId"])  # the renders open the source again
units = engine.collectUnits(prepared["preparedRunId"])
for page in (5, 7):
    engine.renderPages(prepared["preparedRunId"], {u["unitId"]: "译文" for u in units}, sys.argv[3], pages=[page])
"""


class SourceOpenedAfresh(unittest.TestCase):
    @unittest.skipUnless(os.path.isfile(ELSDOC), "texlive-publishers-doc is not installed")
    def test_pages_rendered_of_a_source_opened_afresh_leave_the_heap_whole(self):
        # Pages whose forms paint shadings, as the helpers leave them to the renders: the copy's
        # text read before the source's drawings made MuPDF write past the copy's xref table.
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run([sys.executable, "-c", AFRESH, os.path.join(HERE, "..", "..", "tools", "engine-pack"),
                                   ELSDOC, out], env=dict(os.environ, MALLOC_CHECK_="3"), capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])


class ContentReadAhead(unittest.TestCase):
    @unittest.skipUnless(os.path.isfile(LIBTASN1), "libtasn1-doc is not installed")
    def test_a_reading_of_other_content_is_not_taken(self):
        doc = fitz.open(LIBTASN1)
        rects = [fitz.Rect(50, 100, 560, 400)]
        streams = []
        readings = [velmora_removal_job.read_content(doc, doc[k]) for k in (12, 11)]
        for reading in [None] + readings:
            copy = fitz.open()
            copy.insert_pdf(doc, from_page=11, to_page=11)
            removed = velmora_removal_job.remove_glyphs(copy, copy[0], velmora_removal_job.RemovalJob(rects),
                                                        content=reading)
            streams.append((removed, copy[0].read_contents()))
        self.assertGreater(streams[0][0], 0)
        self.assertEqual(streams[1], streams[0])  # page 13's reading, refused
        self.assertEqual(streams[2], streams[0])  # page 12's own, taken
        # A helper's removal of the page (from the source itself) gives what the copy's gave,
        # and none where it is sent the reading of another page.
        job = velmora_removal_job.RemovalJob(rects, shown=[])
        answer = velmora_removal_job.removal_for(doc, doc[11], job.message(readings[1]))
        self.assertEqual((answer.removed, answer.rewritten), streams[0])
        self.assertIsNone(velmora_removal_job.removal_for(doc, doc[11], job.message(readings[0])))


if __name__ == "__main__":
    unittest.main()
