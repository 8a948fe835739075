"""Scanned pages: an image of the page with the OCR's text over it, invisible (render mode 3), as
ocrmypdf and tesseract write them.

The text layer is read as any page's text, whatever face the OCR set it in (tesseract's
GlyphLessFont says it is monospaced: it is no code face). A translation cannot take the place of
glyphs that are the scan's pixels: it is set visibly in its unit's box on a patch of the paper's
colour, sampled around the box, that hides the scan's ink there, in the colour of that ink.
"""

import fitz
import numpy

from . import velmora_styles

_IMAGE_SHARE = 0.5  # of the page's area, at least, that its images cover on a scanned page
_PAD_SIDE = 0.15  # of a unit's line height: the patch reaches this far past its box's sides
_PAD_TOP = 0.15
_PAD_BOTTOM = 0.35  # (the ink of descenders hangs below an OCR box set on the baseline)
_GROW = 1.5  # lines: how far a patch grows past its box's side to take in the ink that touches it
_RING = 3.0  # points: the band around a patch whose colour is the paper's
_ZOOM = 2.0  # the page is looked at at this scale
_INK_STEP = 60  # of 255: a pixel this much darker than the paper is ink


def mark(page, blocks):
    """Whether the page is a scan (every glyph invisible, over images covering most of it);
    its spans are then read as text of no code face, in place."""
    spans = [s for b in blocks if b.get("type") == 0 for l in b.get("lines", ()) for s in l.get("spans", ())]
    if not spans or not _mostly_images(page, blocks):
        return False
    try:
        trace = page.get_texttrace()
    except (RuntimeError, ValueError):
        return False
    if not trace or any(s.get("type") != 3 and s.get("opacity", 1) != 0 for s in trace):
        return False
    for span in spans:
        span["flags"] = int(span.get("flags", 0)) & ~velmora_styles.MONOSPACED_FLAG
        span["_mono"] = False
        span["_prose_face"] = True
    return True


def _mostly_images(page, blocks):
    area = abs(page.rect) or 1.0
    covered = sum(abs(fitz.Rect(b["bbox"]) & page.rect) for b in blocks if b.get("type") == 1)
    if covered < _IMAGE_SHARE * area:
        try:
            covered = sum(abs(fitz.Rect(info["bbox"]) & page.rect) for info in page.get_image_info())
        except (RuntimeError, ValueError):
            return False
    return covered >= _IMAGE_SHARE * area


class PageImage:
    """A scanned page as drawn, rendered once for all its patches."""

    def __init__(self, page):
        self.page, self.pixels = page, None

    def crop(self, rect):
        """(the RGB pixels inside `rect`, pixels a point across, the rect they cover)."""
        if self.pixels is None:
            pix = self.page.get_pixmap(matrix=fitz.Matrix(_ZOOM, _ZOOM), colorspace=fitz.csRGB, alpha=False)
            self.pixels = numpy.frombuffer(pix.samples, dtype=numpy.uint8).reshape(pix.height, pix.width, pix.n)
        rect = fitz.Rect(rect) & self.page.rect
        x0, y0 = (int((v - o) * _ZOOM) for v, o in ((rect.x0, self.page.rect.x0), (rect.y0, self.page.rect.y0)))
        x1, y1 = (int((v - o) * _ZOOM) + 1 for v, o in ((rect.x1, self.page.rect.x0), (rect.y1, self.page.rect.y0)))
        return self.pixels[max(0, y0):y1, max(0, x0):x1], _ZOOM, rect


def patch(image, unit, placement):
    """(the operators, outside BT, of the patch under a scanned unit's translation, the colour
    of the scan's ink there as an int) for the unit of `placement` (velmora_layout.Placement);
    the patch covers the unit's box and the lines set in it. `image`: the PageImage of the
    page."""
    page = image.page
    x0, y0, x1, y1 = unit.bbox
    line = max(1.0, min(y1 - y0, float(unit.font_size or (y1 - y0))))
    rect = fitz.Rect(x0 - _PAD_SIDE * line, y0 - _PAD_TOP * line, x1 + _PAD_SIDE * line, y1 + _PAD_BOTTOM * line)
    size = placement.size
    for x, y in placement.origins:
        rect |= fitz.Rect(x, y - size, placement.right, y + 0.3 * size)
    rect &= page.rect
    rect = _grown(image, rect, line)
    paper, ink = _colours(image, rect)
    to_pdf = ~page.transformation_matrix
    r = rect * to_pdf
    r.normalize()
    ops = "q %.4g %.4g %.4g rg %.3f %.3f %.3f %.3f re f Q" % (tuple(c / 255.0 for c in paper) + (r.x0, r.y0, r.width,
                                                                                                 r.height))
    return [ops], (int(ink[0]) << 16) | (int(ink[1]) << 8) | int(ink[2])


def _grown(image, rect, line):
    """`rect` widened, a point at a time, while ink touches its left or right side (an OCR box
    may end short of its last glyph), by at most _GROW lines a side."""
    reach = _GROW * line
    pixels, per_point, outer = image.crop(fitz.Rect(rect.x0 - reach, rect.y0, rect.x1 + reach, rect.y1))
    if not pixels.size:
        return rect
    grey = pixels.astype(numpy.int16).min(axis=2)
    inked = (numpy.median(grey) - grey > _INK_STEP).any(axis=0)  # of each column
    width = grey.shape[1]
    column = lambda x: min(width - 1, max(0, int((x - outer.x0) * per_point)))
    x0, x1 = rect.x0, rect.x1
    while x0 > outer.x0 + 1 and inked[column(x0 - 1):column(x0) + 1].any():
        x0 -= 1
    while x1 < outer.x1 - 1 and inked[column(x1):column(x1 + 1) + 1].any():
        x1 += 1
    return fitz.Rect(x0, rect.y0, x1, rect.y1)


def _colours(image, rect):
    """(paper, ink) RGB of the scan around and inside `rect`: the paper the median of a band
    around it, the ink the median of the darkest of the pixels inside much darker than the
    paper (black where none are)."""
    pixels, per_point, outer = image.crop(rect + (-_RING, -_RING, _RING, _RING))
    if not pixels.size:
        return [255, 255, 255], [0, 0, 0]
    inside = numpy.zeros(pixels.shape[:2], dtype=bool)
    inside[int((rect.y0 - outer.y0) * per_point):int((rect.y1 - outer.y0) * per_point) + 1,
           int((rect.x0 - outer.x0) * per_point):int((rect.x1 - outer.x0) * per_point) + 1] = True
    ring = pixels[~inside] if (~inside).any() else pixels.reshape(-1, 3)
    paper = numpy.median(ring.reshape(-1, 3), axis=0)
    within = pixels[inside].reshape(-1, 3).astype(numpy.int16)
    dark = within[(paper.astype(numpy.int16) - within).max(axis=1) > _INK_STEP] if len(within) else within
    if not len(dark):
        return [int(round(v)) for v in paper], [0, 0, 0]
    # (the darkest of them: the rest are the glyphs' smoothed edges)
    ink = numpy.median(dark[dark.sum(axis=1) <= numpy.percentile(dark.sum(axis=1), 25)], axis=0)
    return [int(round(v)) for v in paper], [int(round(v)) for v in ink]
