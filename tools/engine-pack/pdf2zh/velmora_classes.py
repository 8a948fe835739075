"""What a unit is: prose to translate, or a number, a formula or code that stays as it is.
"""

import re

from . import velmora_code, velmora_math, velmora_styles

_NUMBERS_ONLY = re.compile(r"[\d\s.,:;%\-\u2013\u2014+/()\[\]#\u00b0$\u20ac\u00a3\u00a5*]*")
_MATH_CHARS = set("=<>\u00b1\u00d7\u00f7\u2211\u222b\u221a\u221e\u2248\u2260\u2264\u2265^_\u2202\u2206\u03c0\u03b8\u03bb\u03bc\u03c3\u2208\u2200\u2203\u2192")
_ROMAN = re.compile(r"(?=[mdclxvi])m{0,3}(?:cm|cd|d?c{0,3})(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})\.?"
                    r"|(?=[MDCLXVI])M{0,3}(?:CM|CD|D?C{0,3})(?:XC|XL|L?X{0,3})(?:IX|IV|V?I{0,3})\.?")
_SYMBOL = re.compile(r"(?:[A-Z][a-z]?|[a-z])[\d+\-\u2212]{0,2}")  # an element or a variable alone: "Cu", "K", "l"


def classify(text, fonts, flags, horizontal, line_kind=None, margin=False):
    stripped = text.strip()
    if not horizontal:
        return "code", False  # vertical runs stay as they are
    if line_kind in ("code", "number", "formula"):
        return line_kind, False
    if _NUMBERS_ONLY.fullmatch(stripped) or not any(ch.isalpha() for ch in stripped):
        return "number", False
    if _SYMBOL.fullmatch(stripped) or velmora_code.QUOTED.fullmatch(stripped) and _SYMBOL.fullmatch(stripped[1:-1]):
        return "number", False  # a symbol standing alone: a table's element or variable ("Cu", "K")
    if margin and _ROMAN.fullmatch(stripped):
        return "number", False  # a page number in roman numerals
    math = sum(map(stripped.count, _MATH_CHARS))
    if (fonts and all(velmora_math.math_font(f) for f in fonts)) or math / max(1, len(stripped)) > 0.15:
        return "formula", False
    if fonts and all(velmora_styles.mono_name(f) for f in fonts) \
            or (flags and all(f & velmora_styles.MONOSPACED_FLAG for f in flags)):
        return "code", False
    if " " not in stripped and (velmora_code.bare_address(stripped)
                                or velmora_code.IDENTIFIER.fullmatch(velmora_code.unquoted(stripped))):
        return "code", False  # an address or an identifier standing alone, quoted or not
    if velmora_code.OPTION.fullmatch(stripped):
        return "code", False
    return "text", True
