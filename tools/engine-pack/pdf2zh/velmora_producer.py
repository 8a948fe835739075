"""What the program that made a PDF does to its text, told by the Creator and Producer of its
information dictionary: whether it hyphenates words at line ends. TeX and groff do; browsers and
office programs never do, so a hyphen they leave at a line's end is the word's own
("libpam-gnome-keyring", "re-running")."""

import re

from . import velmora_state

_HYPHENATES = re.compile(r"tex|groff|troff|dvips|texinfo", re.I)
_NEVER_HYPHENATES = re.compile(r"chrom|skia|mozilla|webkit|gecko|firefox|wkhtmltopdf|qt |libreoffice|openoffice|"
                               r"star ?office|writer|calc|impress|microsoft|word|excel|powerpoint|google docs|"
                               r"pages|keynote|abiword|calligra", re.I)


def hyphenates(state):
    """True where the maker of the document of `state` (a velmora_state.PrepareState)
    hyphenates words, False where it never does, None where its information does not say (the
    words themselves decide then). Read once for the state."""
    if state.maker_hyphenates is velmora_state.NOT_READ:
        state.maker_hyphenates = _maker_hyphenates(state.doc)
    return state.maker_hyphenates


def _maker_hyphenates(doc):
    try:
        info = doc.metadata or {}
    except (RuntimeError, ValueError):
        info = {}
    creator, producer = str(info.get("creator") or ""), str(info.get("producer") or "")
    # The creator is the program that set the text; the producer may only have written it
    # out (Ghostscript for groff's PostScript, Cairo for a browser).
    if _HYPHENATES.search(creator):
        return True
    if _NEVER_HYPHENATES.search(creator):
        return False
    if _HYPHENATES.search(producer):
        return True
    if _NEVER_HYPHENATES.search(producer):
        return False
    return None
