"""What one prepare keeps beside the source it opened (nothing is kept on PyMuPDF's objects).

The worker's thread makes a PrepareState for each prepare (velmora_engine) and hands it to the
phases that read the window's pages; a page helper (velmora_pool) keeps one for the file it holds
open, across the prepares that read it, and empties what belongs to one prepare at its end.
"""

import dataclasses

from . import velmora_hooks

NOT_READ = object()  # a value the state has not read yet


@dataclasses.dataclass(slots=True)
class PrepareState:
    doc: object  # the open source (fitz.Document)
    # The page indexes whose nearby text comes from their blocks (velmora_units): the pages this
    # thread reads (their blocks are read anyway); another's would be read twice.
    window: object = frozenset()
    raw_blocks: dict = dataclasses.field(default_factory=dict)  # page index: its blocks (rawdict), read once
    scanned: set = dataclasses.field(default_factory=set)  # the page indexes that are scans (velmora_scan)
    # page index: its blocks as the render reads the page, kept for the page's first render
    text_blocks: dict = dataclasses.field(default_factory=dict)
    texts: dict = dataclasses.field(default_factory=dict)  # page index: its text, for how words are spelled
    maker_hyphenates: object = NOT_READ  # velmora_producer.hyphenates of the source
    helped: object = None  # the velmora_pool.Layouts of the prepare, where helpers read pages
    # page index: the velmora_pool.ReadAhead this thread read for the page's render
    read_ahead: dict = dataclasses.field(default_factory=dict)
    hooks: object = velmora_hooks.NO_HOOKS  # the velmora_hooks.PrepareHooks its phases are run in
