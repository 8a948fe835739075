"""The text of a prepare's pages read by helper processes beside the worker's own thread.

Reading a page's units is Python from end to end, which one interpreter runs on one core at a
time, and a prepare reads every page of its window before any of them can be translated. So a
few helpers (each this engine in a process of its own, started with the worker) read the pages
at the back of a window while the worker's thread reads those at the front, each helper from its
own opening of the source: a page's units come out as the worker's thread reads them. A page a
helper could not read (it failed on it, or ended) is read again by the worker's thread, which
then fails on it as it would have.

The helpers share one start: the first is started as a process and, once it has imported the
engine and loaded its fonts, forks the others, each with a pair of pipes the worker made for it
(the engine is imported and the fonts loaded once, not once a helper). A forked helper says its
process id in its Ready; the first one reaps those it forked as they end, and each ends at the
end of its input, whichever ends first.

A helper reads one message at a time on its input and answers on its output (its standard input
and output for the first; whatever the engine prints goes to standard error); a message is one of
the records below, written by encode() and read by decode() on either side. The worker sends a
LayoutJob (the pages of one prepare a helper reads), a SubsetsJob (a page's font subsets) and a
RemovalJob (a page's glyph removal), which idle helpers make while the worker's thread lays the
page out, and a Drop (a file to let go of); the helper has one handler for each. It says Ready
once, then answers with an Answer under a key of its own kind: a PageKey for each page it was
sent and a ReadAheadKey for each after them, a SubsetSizesKey and then a SubsetProgramsKey for
each page's subsets, and a RemovalKey for each removal. What a helper could not do it answers
with None, and says why on standard error (the worker's log). A helper keeps the last file it
read open while it stays as it was, so that the next prepare of the same document finds its
fonts loaded.
"""

import collections
import dataclasses
import fcntl
import functools
import marshal
import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import time
import traceback
from typing import NamedTuple

_MAX_HELPERS = 4
_READ_SIZE = 1 << 20
_PIPE_SIZE = 1 << 20  # Linux's largest for a process without privileges


# --- the messages -------------------------------------------------------------------------------


class LayoutJob(NamedTuple):
    """The pages of one prepare a helper reads, then reads ahead for the renders of."""

    prepare: int  # the prepare's number
    source: str
    pages: list  # the page indexes it reads
    ahead: list  # page indexes the caller reads, whose renders it reads ahead for after its own
    lang_in: str
    options: dict  # build_layout_mask's call options


class SubsetsJob(NamedTuple):
    """A page's font subsets (velmora_fonts.FontSet.helper)."""

    number: int
    faces: list  # (face, glyph ids, extent) each


class RemovalJob(NamedTuple):
    """A page's glyph removal (velmora_removal_job.start_removal)."""

    number: int
    source: str
    page: int  # its index
    job: object  # the velmora_removal_job.RemovalMessage


class Drop(NamedTuple):
    """A file to let go of."""

    source: str


class Ready(NamedTuple):
    """A helper's first word: it reads pages from now on."""

    pid: int  # its process id


# What an answer is to: a key of one kind a thing asked for, which also says what the answer
# holds. (Keys of different kinds never compare equal.)
_KEY = dataclasses.dataclass(frozen=True, slots=True)


@_KEY
class PageKey:
    """A page's blocks (velmora_units.build_layout_mask's, carried as they are) for a prepare."""

    prepare: int  # the LayoutJob's number
    page: int  # the page index


@_KEY
class ReadAheadKey:
    """A page's ReadAhead, read after the prepare's pages."""

    prepare: int
    page: int


@_KEY
class SubsetSizesKey:
    """A SubsetsJob's programs' lengths and glyphs (velmora_fonts.SubsetSize each)."""

    job: int  # the SubsetsJob's number


@_KEY
class SubsetProgramsKey:
    """A SubsetsJob's programs deflated (velmora_fonts.deflate_programs)."""

    job: int


@_KEY
class RemovalKey:
    """A RemovalJob's velmora_removal_job.RemovalAnswer."""

    job: int  # the RemovalJob's number


_PREPARE_KEYS = (PageKey, ReadAheadKey)


class Answer(NamedTuple):
    key: object  # one of the keys above
    value: object  # what the key's kind holds; None: the helper could not


class ReadAhead(NamedTuple):
    """What a page's render reads before it sets a word (see _read_ahead), each None where it
    was not read."""

    lines: object  # its text lines (marshal bytes, as a helper sends them)
    content: object  # its content as velmora_removal_job.read_content gives it
    room: object  # velmora_render.page_room of its units (marshal bytes, as a helper sends them)


def helper_count():
    """Helpers for this machine: one less than the CPUs this process may run on (the worker's
    thread reads pages too), at most _MAX_HELPERS."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(0, min(_MAX_HELPERS, cpus - 1))


def encode(message):
    """A message's bytes on a pipe: a 4-byte big-endian length and the message's pickle."""
    data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    return struct.pack(">I", len(data)) + data


def _log(text):
    """Says `text` on standard error: the worker's log, which the helpers write to as well."""
    sys.stderr.write("[velmora-engine] %s\n" % text)


def _log_failure(what):
    """Says in the log, with its trace, that `what` failed in this helper (the exception being
    handled); the worker's thread does it again, and says why where it fails too."""
    _log("page helper %d: %s failed:\n%s" % (os.getpid(), what, traceback.format_exc(limit=8).rstrip()))


def _write(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def decode(buffer):
    """The whole messages at the head of `buffer` (a bytearray, of encode()'s bytes), taken out
    of it."""
    out = []
    while len(buffer) >= 4:
        size = struct.unpack_from(">I", buffer)[0]
        if len(buffer) < 4 + size:
            break
        out.append(pickle.loads(bytes(buffer[4:4 + size])))
        del buffer[:4 + size]
    return out


def _start_helpers(count):
    """`count` helpers: the first a process of its own, which forks the others (each with its end
    of two pipes made here) once the engine is imported and its fonts are loaded."""
    pairs, ours = [], []  # the forked helpers' ends (their input, their output) and ours
    try:
        for _ in range(count - 1):
            to_read, to_write = os.pipe()
            from_read, from_write = os.pipe()
            pairs.append((to_read, from_write))
            ours.append((to_write, from_read))
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = package_root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        process = subprocess.Popen(
            [sys.executable, "-c", "from pdf2zh import velmora_pool; velmora_pool.serve(%r)" % (pairs,)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, pass_fds=[fd for pair in pairs for fd in pair])
    except OSError:
        for fd in [fd for pair in pairs + ours for fd in pair]:
            os.close(fd)
        raise
    for pair in pairs:
        for fd in pair:
            os.close(fd)
    return [_Helper(process, process.stdin.fileno(), process.stdout.fileno())] + \
        [_Helper(None, to_write, from_read) for to_write, from_read in ours]


class _Helper:
    """One helper as the worker sees it: where it is written to and read from, and, for the first,
    its process."""

    def __init__(self, process, input_fd, output_fd):
        self.process = process  # the first helper's; None for one it forked
        self.pid = process.pid if process is not None else None  # a forked one's comes with its Ready
        self.input_fd, self.fd = input_fd, output_fd
        self.open = True
        # Room for a share's pages and their text, so that a helper does not wait for the caller
        # (busy with a page of its own) to read before it goes on to its next page; and for a
        # page's removal, so that the caller does not wait for the helper to read it.
        for fd in (self.fd, self.input_fd):
            try:
                fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
            except (AttributeError, OSError):
                pass
        self.buffer = bytearray()
        self.ready = False
        self.owed = set()  # the keys it still has to answer

    @property
    def alive(self):
        return self.open

    def send(self, message):
        try:
            _write(self.input_fd, encode(message))
            return True
        except (OSError, ValueError):
            self.end()
            return False

    def receive(self):
        """The messages that have come; None when the helper has ended."""
        try:
            data = os.read(self.fd, _READ_SIZE)
        except OSError:
            data = b""
        if data:
            self.buffer += data
            try:
                return decode(self.buffer)
            except (pickle.UnpicklingError, EOFError, AttributeError, ImportError, IndexError, TypeError,
                    ValueError):
                _log("page helper %s: its answer could not be read" % self.pid)
        self.end()
        return None

    def end(self, grace=0.0):
        """Lets go of the helper; a forked one ends at the end of its input, the first one's
        process is given `grace` seconds to end so (and to reap those it forked), then killed."""
        if not self.open:
            return
        self.open = False
        self.owed = set()
        process, self.process = self.process, None
        if process is None:
            for fd in (self.input_fd, self.fd):
                try:
                    os.close(fd)
                except OSError:
                    pass
            return
        for stream in (process.stdin, process.stdout):
            try:
                stream.close()
            except OSError:
                pass
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            pass
        try:
            process.kill()
        except OSError:
            pass
        process.wait()


class Pool:
    """The helpers of this process, started once; layouts() hands them a prepare's pages. Every
    answer awaited is known by its key."""

    def __init__(self, count):
        self.helpers = []
        self._prepares = 0
        self._handed = 0  # the messages handed to idle helpers
        self._awaited = {}  # key: the helper that is to answer it
        self._answers = {}  # key: what came (None: the helper could not)
        if count:
            try:
                self.helpers = _start_helpers(count)
            except OSError as error:
                sys.stderr.write("[velmora-engine] page helpers not started: %s\n" % error)

    def live(self):
        return [h for h in self.helpers if h.alive]

    def ready(self, timeout=0.0):
        """The helpers ready to read pages, waiting up to `timeout` seconds for those still
        starting."""
        deadline = time.monotonic() + timeout
        while True:
            starting = [h for h in self.live() if not h.ready]
            if not starting:
                break
            self._listen(starting, max(0.0, deadline - time.monotonic()))
            if time.monotonic() >= deadline:
                break
        return [h for h in self.live() if h.ready]

    def layouts(self, source, window, lang_in, call_options):
        """A Layouts for the pages (0-based indexes, in reading order) of one prepare: those at
        the front go to the helpers that are ready now, the back ones are left to the caller.
        The helpers read ahead for the renders of the caller's pages too, after their own: those
        are rendered last."""
        helpers = self.ready()
        self._prepares += 1
        number = self._prepares
        # The caller's share is an even one, rounded down: it opens the source afresh (its fonts
        # are loaded again) and takes in every page's units after.
        own = max(1, len(window) // (len(helpers) + 1)) if helpers else len(window)
        front, back = window[:len(window) - own], window[len(window) - own:]
        taken = set()
        for k, (helper, pages) in enumerate(zip(helpers, _shares(front, len(helpers)) if helpers else ())):
            ahead = back[k::len(helpers)]
            if pages and helper.send(LayoutJob(number, source, pages, ahead, lang_in, call_options)):
                keys = [PageKey(number, page) for page in pages] + \
                    [ReadAheadKey(number, page) for page in pages + ahead]
                helper.owed.update(keys)
                self._awaited.update((key, helper) for key in keys)
                taken.update(pages)
        return Layouts(self, number, taken, {page for page in window if page not in taken})

    def wait(self, key):
        """The answer of `key`, waited for; None where none is awaited or the helper could not."""
        helper = self._awaited.get(key)
        while helper is not None and key not in self._answers and helper.alive and key in helper.owed:
            self._listen([helper], None)
        self._awaited.pop(key, None)
        return self._answers.pop(key, None)

    def still_to_come(self, keys):
        """Whether the answer of one of `keys` has still to come (what came is taken in, without
        waiting)."""
        self._listen(self.live(), 0)
        return any(key not in self._answers for key in keys)

    def subsets(self, faces):
        """Hands a page's font subsets (velmora_fonts.FontSet.helper) to a helper that has
        nothing else to do: functions giving the programs and then the programs deflated when
        they come, or None where every helper is busy. Only the last page's are awaited."""
        return self._hand((SubsetSizesKey, SubsetProgramsKey), lambda number: SubsetsJob(number, faces))

    def removal(self, source, page, job):
        """Hands the glyph removal of page index `page` of `source` (velmora_removal_job.
        start_removal) to a helper that has nothing else to do: a function giving its answer
        when it comes (None where the helper could not), or None where every helper is busy.
        Only the last page's is awaited."""
        return self._hand((RemovalKey,), lambda number: RemovalJob(number, source, page, job))

    def _hand(self, kinds, message):
        """Sends message(its number) to an idle helper: a function waiting for the answer under
        each of the key types `kinds` it gives (one function where there is one kind), or None
        where no helper is idle. The answers of the last such message alone are awaited."""
        if self.live():
            self._listen(self.live(), 0)  # what has come tells who is done
        idle = [h for h in self.ready() if not h.owed]
        self._drop(lambda key: isinstance(key, kinds))
        if not idle:
            return None
        self._handed += 1
        keys = [kind(self._handed) for kind in kinds]
        if not idle[0].send(message(self._handed)):
            return None
        idle[0].owed.update(keys)
        self._awaited.update((key, idle[0]) for key in keys)
        waiters = tuple(functools.partial(self.wait, key) for key in keys)
        return waiters if len(waiters) > 1 else waiters[0]

    def discard(self, number):
        """Nothing more of prepare `number` is wanted (what comes of it is dropped)."""
        self._drop(lambda key: isinstance(key, _PREPARE_KEYS) and key.prepare == number)

    def _drop(self, unwanted):
        for table in (self._awaited, self._answers):
            for key in [k for k in table if unwanted(k)]:
                del table[key]

    def forget(self, source):
        """Has the helpers let go of `source` (the file of a run that was freed)."""
        for helper in self.ready():
            helper.send(Drop(source))

    def _listen(self, helpers, timeout):
        """Reads what `helpers` said, waiting up to `timeout` seconds for a word (None: until one
        comes)."""
        readable, _, _ = select.select([h.fd for h in helpers], [], [], timeout)
        for helper in helpers:
            if helper.fd not in readable:
                continue
            for message in helper.receive() or ():
                if isinstance(message, Ready):
                    helper.ready = True
                    helper.pid = message.pid
                    continue
                helper.owed.discard(message.key)
                if message.key in self._awaited:
                    self._answers[message.key] = message.value

    def close(self):
        # The forked ones first: the first reaps them as they end, before it ends itself.
        for helper in reversed(self.helpers):
            helper.end(grace=10.0)
        self.helpers = []


def _shares(pages, parts):
    """`pages` cut into `parts` runs in order, as even as can be (the first ones longer)."""
    size, extra = divmod(len(pages), parts)
    out, start = [], 0
    for k in range(parts):
        end = start + size + (1 if k < extra else 0)
        out.append(list(pages[start:end]))
        start = end
    return out


class Layouts:
    """The pages of one prepare that helpers read. `own`: the pages left to the caller."""

    def __init__(self, pool, number, taken, own):
        self.pool, self.number = pool, number
        self.own = own
        self._taken = taken

    def take(self, page):
        """The units of page index `page` (velmora_units.ReadUnit) as a helper read them; None
        where the caller reads the page itself (it was not handed out, or its helper could not
        read it)."""
        from . import velmora_units

        if page not in self._taken:
            return None
        self._taken.discard(page)
        found = self.pool.wait(PageKey(self.number, page))
        return None if found is None else velmora_units.units_from_wire(found)

    def waiting(self):
        """Whether a page a helper reads has still to come (what came is taken in, without
        waiting)."""
        if not self._taken:
            return False
        return self.pool.still_to_come([PageKey(self.number, page) for page in self._taken])

    def extra(self, page):
        """The ReadAhead of page index `page`, as the page's helper read it after the prepare;
        None where the helper could not, or no helper read the page (or it was asked for
        already)."""
        return self.pool.wait(ReadAheadKey(self.number, page))

    def close(self, failed=False):
        """The end of the prepare: the pages not taken are waited for (their answers are not
        wanted any more), so that the next prepare finds the helpers on to it. After a failed
        prepare nothing of it is wanted."""
        for page in list(self._taken):
            self.take(page)
        if failed:
            self.discard()

    def discard(self):
        """Nothing more of the prepare is wanted (what comes of it is dropped)."""
        self.pool.discard(self.number)


# --- the helper's side --------------------------------------------------------------------------


class _FileState(NamedTuple):
    """What tells one state of a file from another."""

    path: str
    device: int
    inode: int
    size: int
    modified_ns: int
    changed_ns: int


def _file_state(path):
    st = os.stat(path)
    return _FileState(path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


class _Held(NamedTuple):
    """The source a helper read last: its velmora_state.PrepareState, kept while the file stays
    as it was (its nearby texts and maker are the same)."""

    file: _FileState
    state: object


def serve(forks=()):
    """A helper's life: reads the pages it is sent until its input ends, or until the worker it
    answers is gone. `forks`: for each further helper its input and output descriptors, forked
    once the engine is loaded."""
    try:
        _serve(forks)
    except (BrokenPipeError, KeyboardInterrupt):
        pass


def _serve(forks):
    channel = os.dup(1)
    os.dup2(2, 1)  # whatever the engine or a library prints goes to standard error
    sys.stdout = sys.stderr
    server = _Server(channel)
    server.warm_up()
    if forks:
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # the ones forked here are reaped as they end
    for k, (input_fd, output_fd) in enumerate(forks):
        if os.fork() == 0:
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            os.dup2(input_fd, 0)
            os.close(channel)
            for fd in {fd for pair in forks for fd in pair} - {output_fd}:
                os.close(fd)
            server.channel = output_fd
            break
    else:
        for fd in {fd for pair in forks for fd in pair}:
            os.close(fd)
        server.run()
        try:
            while True:
                os.wait()  # (until every helper forked here has ended)
        except ChildProcessError:
            pass
        return
    server.run()


class _Server:
    """A helper's side of the pool: each message the worker sends, taken up by its handler."""

    def __init__(self, channel):
        from . import velmora_fonts

        self.channel = channel
        from . import velmora_font_widths

        self.fonts = velmora_fonts.FontSet()
        self.widths = velmora_font_widths.WidthTables()  # of the fonts of the pages this helper reads
        self.held = None  # a _Held: the next prepare of the same file finds its fonts loaded
        self.buffer = bytearray()
        self.pending = collections.deque()  # messages read, not yet taken up
        self.handlers = {LayoutJob: self.layout, SubsetsJob: self.subsets, RemovalJob: self.removal,
                         Drop: self.drop}

    def warm_up(self):
        from . import velmora_engine

        velmora_engine.warm_up(self.fonts)

    def run(self):
        self.say(Ready(os.getpid()))
        while True:
            message = self.next_message()
            if message is None:
                return
            self.handlers[type(message)](message)

    def say(self, message):
        _write(self.channel, encode(message))

    def next_message(self):
        """The next message the worker sent, waited for; None once the worker's side is closed."""
        while True:
            self.pending.extend(decode(self.buffer))
            if self.pending:
                return self.pending.popleft()
            data = os.read(0, _READ_SIZE)
            if not data:
                return None
            self.buffer += data

    def asked(self):
        """Whether the worker has sent another message (read in, without waiting)."""
        if not self.pending and not self.buffer and select.select([0], [], [], 0)[0]:
            self.buffer += os.read(0, _READ_SIZE)
        return bool(self.pending or self.buffer)

    def opened(self, source):
        """The PrepareState of the source, opened where it is not held as it is now; None where
        it cannot be opened (the worker's thread reads its pages then, and says why)."""
        import fitz

        from . import velmora_rotation, velmora_state

        try:
            file = _file_state(source)
            if self.held is not None and self.held.file != file:
                self.held.state.doc.close()
                self.held = None
            if self.held is None:
                self.held = _Held(file, velmora_state.PrepareState(velmora_rotation.upright(fitz.open(source))))
            return self.held.state
        except Exception:
            _log_failure("opening %s" % source)
            self.held = None
            return None

    def drop(self, message):
        if self.held is not None and self.held.file.path == message.source:
            self.held.state.doc.close()
            self.held = None

    def subsets(self, message):
        """The programs' lengths and glyphs first: the worker wants them as soon as its removal
        is done, and the programs (deflated) only when it saves the page."""
        from . import velmora_fonts

        made = deflated = None
        try:
            made = self.fonts.make_subsets(message.faces)
        except Exception:
            _log_failure("a page's font subsets")
        self.say(Answer(SubsetSizesKey(message.number), None if made is None else
                        [velmora_fonts.SubsetSize(len(program.data), program.kept) for program in made]))
        try:
            deflated = None if made is None else velmora_fonts.deflate_programs(made)
        except Exception:
            _log_failure("deflating a page's font subsets")
        self.say(Answer(SubsetProgramsKey(message.number), deflated))

    def removal(self, message):
        from . import velmora_removal_job

        state = self.opened(message.source)
        answer = None
        try:
            doc = state.doc if state is not None else None
            if doc is not None:
                answer = velmora_removal_job.removal_for(doc, doc[message.page], message.job, self.widths)
        except Exception:
            _log_failure("the glyph removal of page %d" % (message.page + 1))
        self.say(Answer(RemovalKey(message.number), answer))

    def layout(self, job):
        state = self.opened(job.source)
        if state is not None:
            # Its own pages, whose blocks it reads anyway, give their nearby text from them;
            # other pages by get_text(), which gives the same text at a third of the cost.
            state.window = set(job.pages)
        done = self.read_pages(state, job)
        self.read_ahead(state, job, done)
        if state is not None:
            # (A page's nearby text is kept: the file is the same.)
            state.raw_blocks, state.text_blocks = {}, {}

    def read_pages(self, state, job):
        """The units of the job's pages ({page index: its velmora_units.ReadUnits}), each sent as it is
        read."""
        from . import velmora_units

        done = {}
        for page in job.pages:
            blocks = None
            if state is not None:  # (else opened() said why)
                try:
                    blocks = done[page] = velmora_units.build_layout_mask(state, page, job.lang_in, job.options)
                except Exception:
                    _log_failure("the layout of page %d" % (page + 1))
            try:
                data = encode(Answer(PageKey(job.prepare, page),
                                     None if blocks is None else velmora_units.units_to_wire(blocks)))
            except Exception:
                _log_failure("sending the layout of page %d" % (page + 1))
                data = encode(Answer(PageKey(job.prepare, page), None))
            _write(self.channel, data)
        return done

    def read_ahead(self, state, job, done):
        """What the pages' renders read before they set a word, while the worker goes on (until
        it asks for something else): their text lines, of the blocks the prepare read where a
        render takes those, their content as the glyph removal reads it (of a copy of the page
        otherwise), and the room their units have."""
        for page in job.pages + job.ahead:
            extra = None
            if state is not None and (page in done or page in job.ahead) and not self.asked():
                try:
                    extra = _read_ahead(state, page, done.get(page), self.widths)
                except Exception:
                    _log_failure("reading ahead on page %d" % (page + 1))
            self.say(Answer(ReadAheadKey(job.prepare, page), extra))


def _read_ahead(state, page, blocks, widths):
    """A page's ReadAhead, each part None where it could not be read. `blocks`: the page's
    blocks, as this helper read them; None for a page the caller read, whose lines are read of
    the page where a render would read them so, and whose room is the caller's."""
    from . import velmora_removal_job, velmora_render, velmora_units

    doc = state.doc
    reading = velmora_render.reading_page(doc, page + 1)
    if blocks is None:
        lines = None if reading is None else velmora_render.packed_lines(None, reading)
    else:
        text = state.text_blocks.get(page)
        lines = None if text is None else velmora_render.packed_lines(text)
    room = None
    if lines is not None and reading is not None and blocks is not None:
        units = velmora_units.collect_page_units(page + 1, blocks)
        room = marshal.dumps(velmora_render.page_room(reading, units, velmora_render.unpacked_lines(lines), reading))
    content = velmora_removal_job.read_content(doc, doc[page], widths)
    return ReadAhead(None if lines is None else marshal.dumps(lines), content, room)
