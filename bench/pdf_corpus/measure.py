#!/usr/bin/python3
"""Translates the corpus of bench/pdf_corpus/build_corpus.py with the Chinese stand-in and prints,
per producer, what a reader of the translated PDFs would see go wrong. Each PDF goes through the
whole application, as a user's does: velmora-invoke imports it, translates every page with the
development engine and the RWKV batch service stand-in (`rwkv_batch_server --answers chinese`),
and exports it; PyMuPDF then reads the source and the export page by page. Run by hand:

    bench/pdf_corpus/measure.py [--corpus DIR] [--producer NAME ...] [--jobs N] [--json FILE]
                                [--worst N] [PDF ...]

Figures, per producer (a page counts where the run reached it). Prose is text in any face but
math, and in a monospace face only on a printout of plain text (its wordy lines without code's
signs); the rest of the monospace text is code. In the first table:
    failed      pages the run recorded failed by an engine error (a run that failed whole
                counts every page it did not translate)
    untransl    pages with prose in the source and no Chinese in the export
    code kept   characters of code in the source found in a monospace face on the export's page
                (as a share)
    overlap     pairs of glyphs on different lines covering each other where at least one was
                drawn by the engine (math fonts and delimiters aside)
    rule        engine-drawn glyphs across a column rule of the source (one its own text does not cross)
    hidden      engine-drawn glyphs where the source's text lay under paint drawn after it
    lost        the source's digits, monospace and math characters missing on the export's page
    ms/page     the run's time a page (import and export aside)
    size        the exports' bytes against the sources'
in the second:
    covered     the share of the text layer's prose characters (those a reader sees, and an
                invisible OCR layer) that the units hold, sent or kept; sent: that were sent
    uncovered   pages with prose whose units hold less than 80% of it
    english     pages that stay English: no Chinese, or half their prose letters still drawn
                in their place (those a reader sees, of words a translation replaces: names,
                identifiers, paths and addresses aside)
    done+eng    of those, pages recorded translated (or with nothing to translate)
    over eng    engine-drawn glyphs over the source's prose letters that the export still draws
    headings    lines set 15% larger than the page's body text (its prose's), names of code and
                text under later paint aside; head kept: the share drawn in
                Chinese in their place at 90% of their size at least; head eng: left English
                in place; head small: in Chinese, smaller
    links       the source's links; link lost: with no link to the same target on the export's
                page; launch: Launch actions the export has more; link kind: links whose action
                kind changed (URI, Launch, GoTo); border: whose border width or style changed
    scan pages  pages of images with an invisible text layer over them; scan inv: Chinese glyphs
                drawn invisibly on them; on ink: the share of the drawn Chinese glyphs lying on
                the scan's ink (the export rendered without its text); ocr shown: glyphs of the
                OCR layer drawn visibly
and per file with --files; --worst N names the N worst pages of each. The engine is this tree's tools/engine-pack unless --engine names
another folder holding pdf2zh/ (--pack: the one in a built pack archive); the programs are this
tree's build/ unless --build names another.
"""
import argparse, collections, concurrent.futures, glob, json, os, re, shutil, subprocess, sys, tempfile, time, \
    unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.abspath(os.path.join(HERE, "..", ".."))
MONO = re.compile(r"mono|courier|consol|code|cmtt|tt\d+$|nimbusmon|typewriter|inconsolata|menlo|cousine|lmtypewriter",
                  re.I)
MATH = re.compile(r"^(?:[A-Z]{6}\+)?(?:cmmi|cmsy|cmex|cmbsy|cmmib|msam|msbm|eufm|eusm|rsfs|stmary|wasy|lmmath|"
                  r"latinmodern-math|stix|cambria.?math|xits|symbol|mtsy|mtex|rtxmi|txsy|txex|pxsy|pxex|esint|"
                  r"mathematica|euex|eurm|eusb)", re.I)
CJK = re.compile(r"[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]")
DELIMITERS = set("()[]{}|\u2016\u27e8\u27e9\u2308\u2309\u230a\u230b\u221a\u2211\u220f\u222b/\\")
PYTHON = "data/com.velmora.desktop/pdf2zh-sidecar/pack/linux-x64/python/bin/python"
PROSE_WORD = re.compile(r"[A-Za-z]{3,}")


def _engine_module(name):
    import importlib.util
    spec = importlib.util.spec_from_file_location(name, os.path.join(TREE, "tools", "engine-pack", "pdf2zh",
                                                                     name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_clips = _engine_module("velmora_clips")  # fills cut to the clips they show in


# --- driving the application ---------------------------------------------------------------------


class Server:
    """The RWKV batch service stand-in, answering in Chinese, until closed."""

    def __init__(self, build):
        self.process = subprocess.Popen([os.path.join(build, "tests/peers/rwkv_batch_server"), "--answers", "chinese"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"https?://\S+", line)
        if not found:
            raise RuntimeError("the stand-in did not say its address: %r" % line)
        self.url = found.group(0)

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def invoke(build, root, lines, timeout=3600):
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                     ("XDG_CONFIG_HOME", "config")):
        env[var] = os.path.join(root, sub)
    env.update(VELMORA_PDF2ZH_BIN=os.path.join(root, PYTHON), VELMORA_DOCLAYOUT_MODEL=os.path.join(root, "layout.onnx"),
               VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION="0")
    out = subprocess.run([os.path.join(build, "velmora-invoke")], input="".join(json.dumps(l) + "\n" for l in lines),
                         capture_output=True, text=True, env=env, timeout=timeout).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def translate(pdf, build, engine, url, work):
    """The application's run of `pdf`: {status, message, pages (page records), ms, export}."""
    root = tempfile.mkdtemp(prefix=os.path.basename(pdf)[:40] + "-", dir=work)
    python = os.path.join(root, PYTHON)
    os.makedirs(os.path.dirname(python))
    with open(python, "w") as f:
        f.write("#!/bin/sh\nPYTHONPATH='%s' exec /usr/bin/python3 \"$@\"\n" % engine)
    os.chmod(python, 0o755)
    with open(os.path.join(root, "layout.onnx"), "w") as f:
        f.write("model")
    answers = invoke(build, root, [{"cmd": "import_velmora_document_from_path", "args": {"path": pdf}}])
    if not answers or "ok" not in answers[0]:
        return {"status": "import failed", "message": str(answers[:1]), "pages": [], "ms": 0, "export": None}
    job = answers[0]["ok"]["job"]["id"]
    import fitz
    with fitz.open(pdf) as doc:
        count = doc.page_count
    started = time.monotonic()
    answers = invoke(build, root, [{"cmd": "translate_velmora_pdf_pages", "args": {
        "jobId": job, "pageSelection": "1-%d" % count, "targetLang": "zh-CN", "rwkvBaseUrl": url,
        "providerId": "rwkv-lightning-contents", "timeoutMs": 600000}}])
    ms = (time.monotonic() - started) * 1000
    answer = [a for a in answers if "ok" in a or "err" in a]
    progress = [a["payload"].get("message") for a in answers
                if a.get("event") == "velmora-pdf2zh-progress" and a.get("payload", {}).get("message")]
    status = "ok" if answer and "ok" in answer[-1] else "failed"
    message = answer[-1].get("err") if status == "failed" and answer else (progress[-1] if progress else "")
    target = os.path.join(root, "translated.pdf")
    snapshot = invoke(build, root, [
        {"cmd": "export_velmora_translated_pdf", "args": {"jobId": job, "targetLang": "zh-CN", "targetPath": target}},
        {"cmd": "get_velmora_pdf_snapshot", "args": {"jobId": job, "targetLang": "zh-CN"}}])
    pages = snapshot[-1].get("ok", {}).get("pages", {}).get("pages", []) if snapshot else []
    return {"status": status, "message": message or "", "pages": pages, "ms": ms,
            "export": target if os.path.isfile(target) else None, "root": root}


# --- reading the pages -------------------------------------------------------------------------


def shown_space(page):
    """The matrix from a page's own coordinates to those a reader sees (its /Rotate applied),
    or None where they are the same: an export may be written unrotated, its source not."""
    return page.rotation_matrix if page.rotation else None


def seen(rect, matrix):
    """A rectangle (or a point, as a pair) in the coordinates a reader sees."""
    if matrix is None:
        return tuple(rect)
    import fitz
    return tuple(fitz.Point(rect) * matrix) if len(rect) == 2 else tuple(fitz.Rect(rect) * matrix)


def _text_glyphs(page, invisible):
    out, matrix = [], shown_space(page)
    for span in page.get_texttrace():
        if (span["type"] == 3 or span.get("opacity", 1) == 0) != invisible:
            continue
        size = span["size"]
        for c, _, origin, box in span["chars"]:
            ch = chr(c) if c > 0 else ""
            if not ch or ch.isspace():
                continue
            out.append((ch, span["font"], size, seen(box, matrix), seen(origin, matrix), span["seqno"]))
    return out


def glyphs(page):
    """The drawn glyphs of a page: (char, font, size, box, origin, seqno), in the coordinates
    a reader sees."""
    return _text_glyphs(page, False)


def invisible_glyphs(page):
    """The glyphs of a page's invisible text (render mode 3 or no opacity: an OCR layer)."""
    return _text_glyphs(page, True)


def ink(g):
    """The box a glyph's ink takes, about: the em box shrunk to the x-height band around its
    baseline (PyMuPDF's boxes span the font's whole ascent and descent, which lines share)."""
    ch, font, size, box, origin, _ = g
    x0, x1 = box[0], box[2]
    width = max(0.0, x1 - x0)
    return (x0 + 0.1 * width, origin[1] - 0.6 * size, x1 - 0.1 * width, origin[1] - 0.05 * size)


def area(r):
    return max(0.0, r[2] - r[0]) * max(0.0, r[3] - r[1])


def meet(a, b):
    return (max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3]))


def covered_area(box, rects):
    """The area of `box` that the union of `rects` covers."""
    parts = [m for m in (meet(box, r) for r in rects) if area(m) > 0]
    if len(parts) < 2:
        return area(parts[0]) if parts else 0.0
    xs, ys = sorted({v for p in parts for v in (p[0], p[2])}), sorted({v for p in parts for v in (p[1], p[3])})
    return sum((x1 - x0) * (y1 - y0) for x0, x1 in zip(xs, xs[1:]) for y0, y1 in zip(ys, ys[1:])
               if any(p[0] <= x0 and x1 <= p[2] and p[1] <= y0 and y1 <= p[3] for p in parts))


def grid(boxes, cell=20.0):
    cells = collections.defaultdict(list)
    for i, r in enumerate(boxes):
        for gx in range(int(r[0] // cell), int(r[2] // cell) + 1):
            for gy in range(int(r[1] // cell), int(r[3] // cell) + 1):
                cells[gx, gy].append(i)
    return cells


def is_math(g):
    return bool(MATH.search(g[1])) or g[0] in DELIMITERS or "\u2200" <= g[0] <= "\u22ff"


def vertical_rules(page):
    """The source's vertical rules: (x, y0, y1) of thin upright lines and rectangles."""
    rules, matrix = [], shown_space(page)
    for d in page.get_drawings():
        for item in d["items"]:
            if item[0] == "l":
                p, q = seen(item[1], matrix), seen(item[2], matrix)
                if abs(p[0] - q[0]) < 0.8 and abs(p[1] - q[1]) > 8:
                    rules.append((p[0], min(p[1], q[1]), max(p[1], q[1])))
            elif item[0] == "re":
                r = seen(item[1], matrix)
                if r[2] - r[0] < 1.6 and r[3] - r[1] > 8:
                    rules.append(((r[0] + r[2]) / 2, r[1], r[3]))
    return column_rules(rules)


def column_rules(rules):
    """The rules that part columns: taller than two lines of text, or continued above or below
    by another at the same x, as a table's rows continue its rules. The sides of a box around
    a word of inline code are neither, and a translation may run where the source's box stood."""
    kept = []
    for x, y0, y1 in rules:
        if y1 - y0 > 30 or any(abs(x - ox) < 1.0 and (abs(oy0 - y1) < 3 or abs(y0 - oy1) < 3)
                               for ox, oy0, oy1 in rules if (ox, oy0, oy1) != (x, y0, y1)):
            kept.append((x, y0, y1))
    return kept


def crosses(box, rule):
    x, y0, y1 = rule
    return box[0] < x - 0.8 and box[2] > x + 0.8 and box[1] < y1 and box[3] > y0


def hiding_paint(page, source_glyphs):
    """Of the source's glyphs, the ink boxes of those that paint drawn after them covers (filled,
    opaque), and the indices of the others (shown). A fill is taken as its clip shows it (a print
    engine may paint a box's background as the whole page clipped to the box), read from the
    page's content stream as the engine reads it; one still over most of the page (painted in a
    form, where clips are not read) counts as hidden only where the rendered page shows no ink
    in its box. Drawing order is the box log's: a filled and stroked path is one drawing whose
    number is its stroke's, drawn after the text it holds."""
    page_area, matrix = area(tuple(page.rect)), shown_space(page)
    drawn = [d for d in page.get_drawings() if d.get("fill") is not None and (d.get("fill_opacity") or 1) > 0.9]
    rects = _clips.cut(page, [d["rect"] for d in drawn])
    log = page.get_bboxlog() if any("s" in d["type"] for d in drawn) else []
    fills = [(fill_order(d, log), seen(rect, matrix), area(tuple(rect)) >= 0.5 * page_area)
             for d, rect in zip(drawn, rects) if rect.width > 4 and rect.height > 4]
    hidden, shown, unsure = [], [], []
    for k, g in enumerate(source_glyphs):
        box = ink(g)
        over = [large for seqno, rect, large in fills if seqno > g[5] and rect[0] <= box[0] and rect[1] <= box[1]
                and rect[2] >= box[2] and rect[3] >= box[3]]
        if not over:
            shown.append(k)
        elif all(over):
            unsure.append(k)
        else:
            hidden.append(box)
    if unsure:
        import fitz
        zoom = 2.0
        pix = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csGRAY, alpha=False)
        samples, width, height = pix.samples, pix.width, pix.height  # (each read of samples copies them)
        for k in unsure:
            box = ink(source_glyphs[k])
            xs = range(max(0, int(box[0] * zoom)), min(width, int(box[2] * zoom) + 1))
            ys = range(max(0, int(box[1] * zoom)), min(height, int(box[3] * zoom) + 1))
            values = [samples[y * width + x] for y in ys for x in xs]
            if values and max(values) - min(values) > 40:
                shown.append(k)
            else:
                hidden.append(box)
        shown.sort()
    return hidden, shown


def fill_order(drawing, log):
    """A fill's place in the page's drawing order (the text trace's numbers): that of the last
    fill of the drawing's rect in the page's box log `log` at or before its number."""
    seqno = drawing["seqno"]
    if "s" not in drawing["type"]:
        return seqno
    rect = drawing["rect"]
    for i in range(min(seqno, len(log) - 1), -1, -1):
        kind, box = log[i]
        if kind == "fill-path" and all(abs(a - b) <= 0.5 for a, b in zip(box, rect)):
            return i
    return seqno


def shown_lines(source_glyphs, shown):
    """The boxes of the source's shown lines (glyphs of one show on one baseline, side by side):
    a translation of text a reader sees rightly stands there, whatever lies hidden beneath."""
    lines = []
    for k in shown:
        ch, _, size, box, origin, seqno = source_glyphs[k]
        last = lines[-1] if lines else None
        if last is not None and last[4] == seqno and abs(last[5] - origin[1]) < 0.3 * size \
                and box[0] - last[2] < 2.0 * size:
            last[2], last[1], last[3] = max(last[2], box[2]), min(last[1], origin[1] - 0.6 * size), \
                max(last[3], origin[1] - 0.05 * size)
        else:
            lines.append([box[0], origin[1] - 0.6 * size, box[2], origin[1] - 0.05 * size, seqno, origin[1]])
    return [tuple(line[:4]) for line in lines]


def _pair_key(a, b):
    """Two glyphs' characters and the offset between them in ems of the larger: a logo's pair
    set again at its line's smaller size keeps its offset in ems."""
    size = max(a[2], b[2], 1.0)
    dx, dy = (b[4][0] - a[4][0]) / size, (b[4][1] - a[4][1]) / size
    return min((a[0], b[0], dx, dy), (b[0], a[0], -dx, -dy))


def _own_pair(key, own):
    """Whether a pair's key (_pair_key) is one of `own` ({characters: [offsets]}), about."""
    return any(abs(key[2] - dx) <= _PAIR_SLACK and abs(key[3] - dy) <= _PAIR_SLACK for dx, dy in own.get(key[:2], ()))


_PAIR_SLACK = 0.05  # ems: two pairs of glyphs this near the same offset are one pair


def overlapping(glyph_list, wanted):
    """The pairs (i, j) of glyphs on different lines whose ink covers the other's (a third of
    the smaller at least), math aside, for which wanted(i, j)."""
    boxes = [ink(g) for g in glyph_list]
    pairs = set()
    for members in grid(boxes).values():
        for a in range(len(members)):
            i = members[a]
            for b in range(a + 1, len(members)):
                j = members[b]
                key = (min(i, j), max(i, j))
                if key in pairs or not wanted(i, j):
                    continue
                gi, gj = glyph_list[i], glyph_list[j]
                if abs(gi[4][1] - gj[4][1]) < 0.3 * min(gi[2], gj[2]) or is_math(gi) or is_math(gj):
                    continue
                if area(meet(boxes[i], boxes[j])) > 0.3 * min(area(boxes[i]), area(boxes[j])) > 0:
                    pairs.add(key)
    return pairs


def leader_dots(source_glyphs):
    """The indices of the dots of leaders (three or more drawn one after another on a line): a
    translation that is wider than its title has a shorter leader, which loses nothing."""
    out, run = set(), []
    for k, g in enumerate(source_glyphs + [("", "", 1.0, (0, 0, 0, 0), (0, 0), -1)]):
        if g[0] in ".\u00b7\u2024\u2026" and run and abs(source_glyphs[run[-1]][4][1] - g[4][1]) < 0.3 * g[2]:
            run.append(k)
            continue
        if len(run) >= 3:
            out.update(run)
        run = [k] if g[0] in ".\u00b7\u2024\u2026" else []
    return out


MARKS = re.compile(r"</?(?:b|i|code)>")  # inline style marks of a unit's text
PLACEHOLDER = re.compile(r"\{v\d+\}")
_PROSE_TAIL, _PROSE_HEAD = ".,;:!?)\"'", "(\"'"


def stand_in_keeps(token):
    """Whether the Chinese stand-in keeps a word as it is (tests/peers/answers: names in capitals,
    and words holding a mark, a digit or a second hyphen, all in ASCII)."""
    if not token or any(ord(c) >= 0x80 for c in token):
        return False
    if all(c.isalpha() for c in token):
        return token.isupper() and len(token) >= 2
    inner = [i for i, c in enumerate(token) if c == "-" and 0 < i < len(token) - 1]
    return any(not c.isalpha() for i, c in enumerate(token) if i not in inner) or len(inner) > 1


def rewritten_digits(texts):
    """The digits of the prose words of the texts sent (the units a page's window sent to be
    translated) that the stand-in answers with Chinese ("\u2018+000000120\u2019", "0\u201331"): their
    loss is the stand-in's, not the engine's."""
    out = collections.Counter()
    for text in texts:
        for word in MARKS.sub(" ", text).split():
            core = word.rstrip(_PROSE_TAIL).lstrip(_PROSE_HEAD)
            # (groff's minus signs mark options, dates and numbers, which a model keeps)
            if core and "\u2212" not in core and not PLACEHOLDER.fullmatch(core) and not stand_in_keeps(core):
                out.update(c for c in core if c.isdigit())
    return out


def layout_units(root):
    """{page number: [(text, sent)]}: the units of the layouts the engine kept in the run's data
    folder (empty where it kept none), each with whether it was sent to be translated."""
    import numpy
    out = collections.defaultdict(list)
    for path in glob.glob(os.path.join(root or "", "data", "*", "jobs", "*", "pdf-prepare-cache", "v1", "*", "layout.npz")):
        try:
            with numpy.load(path, allow_pickle=False) as data:
                pages, requires, texts = data["page"], data["requires"], json.loads(bytes(data["texts"]).decode("utf-8"))
        except (OSError, ValueError, KeyError):
            continue
        for page, wanted, text in zip(pages.tolist(), requires.tolist(), texts):
            out[page].append((text, bool(wanted)))
    return out


def sent_texts(units):
    """The texts of a page's units sent to be translated."""
    return [text for text, sent in units if sent]


def _chars(text):
    return collections.Counter(c for c in unicodedata.normalize("NFKC", text) if not c.isspace())


def text_layer(page, source_glyphs, code, shown):
    """The characters of a page's text layer a unit should hold and translate: the drawn ones a
    reader sees (`shown`: their indices, those under no later paint), leaders, code (`code`: a
    flag a glyph) and math aside (a unit holds those as placeholders), and the invisible ones
    (an OCR layer)."""
    leader = leader_dots(source_glyphs)
    out = collections.Counter()
    for k in shown:
        if k not in leader and not code[k] and not MATH.search(source_glyphs[k][1]):
            out.update(_chars(source_glyphs[k][0]))
    for g in invisible_glyphs(page):
        out.update(_chars(g[0]))
    return out


def coverage(layer, units):
    """How many of the text layer's characters the units' texts (sent or kept, marks and
    placeholders aside) hold."""
    held = collections.Counter()
    for text, _ in units:
        held.update(_chars(PLACEHOLDER.sub("", MARKS.sub("", text))))
    return sum(min(n, held[c]) for c, n in layer.items())


# A name of code a heading may stand for: an API's call signature ("new URL(input[, base])"), or
# an identifier in camel case ("StreamHandler", "eventName"). A translation keeps them.
_SIGNATURE = re.compile(r"(?:new\s+)?[A-Za-z_$][\w$.]*\(.*\)")
_CAMEL_CASE = re.compile(r"[A-Za-z_$]*[a-z][A-Z][\w$]*")


def headings(page, hidden=()):
    """The source's heading lines: (box, size, text) of lines set at least 15% larger than the
    page's body text (the size most of its prose characters have, code and math aside), prose
    that a translation replaces; not those under later paint (`hidden`: hiding_paint's boxes)."""
    lines, sizes, prose_sizes, matrix = [], collections.Counter(), collections.Counter(), shown_space(page)
    for block in page.get_text("rawdict")["blocks"]:
        unsized = block_size(block)
        for line in block.get("lines", ()):
            spans = [dict(sp, text="".join(c["c"] for c in sp["chars"])) for sp in line["spans"]]
            spans = [dict(sp, size=unsized if unsized and unsized_span(sp) else sp["size"]) for sp in spans
                     if sp["text"].strip()]
            if not spans:
                continue
            for sp in spans:
                sizes[round(sp["size"] * 2) / 2] += len(sp["text"].strip())
                if not MONO.search(sp["font"]) and not MATH.search(sp["font"]):
                    prose_sizes[round(sp["size"] * 2) / 2] += len(sp["text"].strip())
            lines.append(spans)
    if not sizes:
        return []
    body = (prose_sizes or sizes).most_common(1)[0][0]
    out = []
    for spans in lines:
        text = " ".join(sp["text"].strip() for sp in spans)
        # (the size most of the line's characters have: a 7-point line's 10-point brackets make
        # no heading of it)
        held = collections.Counter()
        for sp in spans:
            held[sp["size"]] += len(sp["text"].strip())
        size = max(held, key=lambda v: (held[v], v))
        words = [w.strip(_PROSE_TAIL).lstrip(_PROSE_HEAD) for w in text.split()]
        if size < 1.15 * body or len(text) > 120 or not PROSE_WORD.search(text) or \
                any(MONO.search(sp["font"]) or MATH.search(sp["font"]) for sp in spans if sp["size"] == size) or \
                all(stand_in_keeps(w) or not PROSE_WORD.search(w) or _CAMEL_CASE.fullmatch(w) for w in words) or \
                _SIGNATURE.fullmatch(" ".join(text.split())):
            continue
        box = seen(fitz_rect_union([sp["bbox"] for sp in spans]), matrix)
        under = sum(1 for b in hidden if box[0] <= (b[0] + b[2]) / 2 <= box[2] and box[1] <= (b[1] + b[3]) / 2 <= box[3])
        if 2 * under > len(text.replace(" ", "")):
            continue  # (text a reader does not see, such as a page's "skip to content" link under a box)
        out.append((box, size, text))
    return out


def unsized_span(span):
    """dvips sets bitmap fonts as Type 3 fonts the reader gives a size of a fraction of a point
    and glyphs of no height; their advances are true."""
    chars = [c for c in span["chars"] if not c["c"].isspace()]
    return span["size"] < 1.0 and chars and all(c["bbox"][3] - c["bbox"][1] < 0.5 for c in chars)


def block_size(block):
    """The size of a block's unsized spans (rawdict), from their advances: a lowercase letter of
    running text advances about 0.46 em, a capital, figure or mark about 0.6. One a block: a
    word alone says too little."""
    chars = [c for line in block.get("lines", ()) for sp in line["spans"] if unsized_span(sp) for c in sp["chars"]
             if not c["c"].isspace()]
    lower = [c["bbox"][2] - c["bbox"][0] for c in chars if c["c"].islower()]
    if len(lower) >= 3:
        return sum(lower) / len(lower) / 0.46
    other = [c["bbox"][2] - c["bbox"][0] for c in chars]
    return sum(other) / len(other) / 0.6 if other else None


def fitz_rect_union(boxes):
    return (min(b[0] for b in boxes), min(b[1] for b in boxes), max(b[2] for b in boxes), max(b[3] for b in boxes))


def heading_kept(heading, source_glyphs, out_glyphs):
    """"kept" where the export draws Chinese in the heading's place at 90% of its size at least,
    "small" where smaller, "english" where its own glyphs stay there, else "moved"."""
    (x0, y0, x1, y1), size, _ = heading
    dx, dy = size, 0.35 * size

    def inside(g):
        b = ink(g)
        cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
        return x0 - dx <= cx <= x1 + dx and y0 - dy <= cy <= y1 + dy

    chinese = sorted(g[2] for g in out_glyphs if CJK.match(g[0]) and inside(g))
    if chinese:
        return "kept" if chinese[len(chinese) // 2] >= 0.9 * size else "small"
    own = [g for g in source_glyphs if inside(g) and (g[2] >= 0.95 * size or g[2] < 1.0)]  # (or unsized)
    at = {(g[0], round(g[4][0]), round(g[4][1])) for g in out_glyphs}
    if own and sum((g[0], round(g[4][0]), round(g[4][1])) in at for g in own) >= 0.5 * len(own):
        return "english"
    return "moved"


def _pdf_string(doc, xref, key):
    kind, value = doc.xref_get_key(xref, key)
    return value if kind in ("string", "name") else None


def page_links(doc, page):
    """The page's links as the file holds them: (action kind, target, border width, border style).
    The kind is the action's (URI, Launch, GoTo, GoToR, Named; a destination is GoTo); the target
    a URI without its file:// scheme, a launched file's name or a page, so that a URI made a Launch
    action is the same target."""
    out = []
    for link in page.get_links():
        xref = link.get("xref") or 0
        if not xref:
            continue
        action = (_pdf_string(doc, xref, "A/S") or "").lstrip("/")
        if not action:
            action = "GoTo" if doc.xref_get_key(xref, "Dest")[0] != "null" else "none"
        if action == "URI":
            target = _pdf_string(doc, xref, "A/URI") or ""
        elif action in ("Launch", "GoToR"):
            target = _pdf_string(doc, xref, "A/F") or _pdf_string(doc, xref, "A/F/F") or \
                _pdf_string(doc, xref, "A/F/UF") or link.get("file", "")
        elif action == "GoTo":
            target = "page %s" % link.get("page", "")
        else:
            target = _pdf_string(doc, xref, "A/N") or ""
        if target.startswith("file://"):
            target = target[len("file://"):]
        width, style = 1.0, "S"  # a link without /Border or /BS has a 1-point solid one
        kind, border = doc.xref_get_key(xref, "Border")
        if kind == "array":
            numbers = re.findall(r"-?[\d.]+", border.split("[", 1)[-1])
            if len(numbers) >= 3:
                width = float(numbers[2])
        kind, bs_width = doc.xref_get_key(xref, "BS/W")
        if kind in ("int", "float"):
            width = float(bs_width)
        style = (_pdf_string(doc, xref, "BS/S") or "/S").lstrip("/")
        out.append((action, target, width, style if width > 0 else "-"))
    return out


def compare_links(source, export):
    """(links lost, Launch actions made, kinds changed, borders added or changed) of a page."""
    left = list(export)
    lost = kind = border = 0
    for action, target, width, style in source:
        match = next((l for l in left if l[:2] == (action, target)), None) or \
            next((l for l in left if l[1] == target), None)
        if match is None:
            lost += 1
            continue
        left.remove(match)
        kind += match[0] != action
        border += (match[2], match[3]) != (width, style)
    launch = max(0, sum(l[0] == "Launch" for l in export) - sum(l[0] == "Launch" for l in source))
    return lost, launch, kind, border


def scan_page(page, invisible):
    """Whether a page is a scan: images over most of it and an invisible text layer on them."""
    if len(invisible) < 20:
        return False
    covered, matrix = 0.0, shown_space(page)
    for info in page.get_image_info():
        covered += area(meet(seen(info["bbox"], matrix), tuple(page.rect)))
    return covered >= 0.5 * area(tuple(page.rect))


def on_scan_ink(out_doc, n, glyph_boxes, zoom=2.0):
    """How many of the boxes lie on the scan's ink in the export: the page rendered without its
    text, the share of dark pixels under each box (a translation on a patch that hides the scan's
    own words has none)."""
    import fitz
    if not glyph_boxes:
        return 0
    page_doc = fitz.open()
    page_doc.insert_pdf(out_doc, from_page=n, to_page=n)
    page = page_doc[0]
    page.add_redact_annot(page.rect, fill=False)
    page.apply_redactions(images=fitz.PDF_REDACT_IMAGE_NONE)
    pix = page.get_pixmap(matrix=fitz.Matrix(zoom, zoom), colorspace=fitz.csGRAY, alpha=False)
    samples, width, height = pix.samples, pix.width, pix.height
    count = 0
    for box in glyph_boxes:
        xs = range(max(0, int(box[0] * zoom)), min(width, int(box[2] * zoom) + 1))
        ys = range(max(0, int(box[1] * zoom)), min(height, int(box[3] * zoom) + 1))
        total = len(xs) * len(ys)
        if total and sum(samples[y * width + x] < 128 for y in ys for x in xs) > 0.06 * total:
            count += 1
    return count


# (a semicolon after a word, before a space or the line's end, ends a clause of prose)
CODE_SIGNS = re.compile(r"[{}=<>\[\]#$\\|`_*]|;(?!\s|$)|(?<![A-Za-z]);|//|\(\)|(?:^|\s)--?\w|^\s*%")


def typewriter_prose(page):
    """The boxes of the lines of a printout of plain text that belong to its prose: on a page set
    in a monospace face (most of its letters) where lines of six words or more, nearly all of
    letters, without the signs code is written with, are a fifth of its lines at least, the runs
    of lines without those signs (one line after another) that hold such a line. A printout's
    prose is prose in a typewriter face, not code; a listing, and the examples between a
    printout's paragraphs, stay code. A line behind a comment sign (its "%" read as a line of
    its own) is code."""
    runs, run, last, letters_mono, letters_all, mono = [], [], None, 0, 0, []
    matrix = shown_space(page)
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", ()):
            spans = [sp for sp in line["spans"] if sp["text"].strip()]
            count = sum(ch.isalpha() for sp in spans for ch in sp["text"])
            letters_all += count
            if not spans or not all(MONO.search(sp["font"]) for sp in spans):
                continue
            letters_mono += count
            mono.append((seen(line["bbox"], matrix), " ".join(sp["text"] for sp in spans)))
    comments = [box for box, text in mono if text.lstrip().startswith("%")]
    for box, text in mono:
        height = box[3] - box[1]
        code = CODE_SIGNS.search(text) or any(abs(c[3] - box[3]) < 0.3 * height and c[0] < box[0] for c in comments)
        if code or last is None or not 0 <= box[1] - last[1] <= 1.8 * height:
            runs.append(run)
            run = []
        last = box
        if not code:
            words = text.split()
            letters = sum(w.rstrip(_PROSE_TAIL).lstrip(_PROSE_HEAD).replace("-", "").isalpha() for w in words)
            run.append((box, len(words) >= 6 and letters >= 0.85 * len(words)))
    runs.append(run)
    lines = len(mono)
    prose = [r for r in runs if any(wordy for _, wordy in r)]
    wordy = sum(w for r in prose for _, w in r)
    if letters_mono < 0.8 * letters_all or wordy < max(2, lines / 5):
        return []
    return [box for r in prose for box, _ in r]


CASE_STEP = re.compile(r"[a-z0-9][A-Z]")  # "BlueGreen", "fooBar": names the engine holds as code


def kept_words(source_glyphs):
    """The indices of the glyphs of words a translation keeps as they stand (those the stand-in
    keeps: names in capitals, identifiers, versions; names in camel case) and of paths and
    addresses: their letters
    are no English left. A word is a run of glyphs on one baseline with no gap of a space."""
    out, word = set(), []

    def close():
        core = "".join(source_glyphs[k][0] for k in word).rstrip(_PROSE_TAIL).lstrip(_PROSE_HEAD)
        if stand_in_keeps(core) or CASE_STEP.search(core) or "/" in core.strip("/") or \
                core.startswith(("file:", "http", "www.")):
            out.update(word)
        word.clear()

    for k, g in enumerate(source_glyphs):
        if word:
            # (a ligature's second letter has no width of its own, at its first's start)
            last, right = source_glyphs[word[-1]], max(source_glyphs[i][3][2] for i in word)
            if abs(g[4][1] - last[4][1]) > 0.3 * g[2] or g[3][0] < last[3][0] - 0.1 * g[2] or \
                    g[3][0] - right > 0.15 * g[2]:
                close()
        word.append(k)
    if word:
        close()
    return out


def measure_page(src_page, out_page, units=(), out_doc=None):
    src = glyphs(src_page)
    out = glyphs(out_page) if out_page is not None else []
    figures = collections.Counter()
    typewriter = typewriter_prose(src_page)
    code = [bool(MONO.search(g[1])) and not any(b[0] - 1 <= g[4][0] <= b[2] + 1 and b[1] - 1 <= g[4][1] <= b[3] + 1
                                                for b in typewriter) for g in src]
    # Code kept: monospace characters of the source (prose aside) found in a monospace face on the export.
    src_mono = collections.Counter(g[0] for k, g in enumerate(src) if code[k])
    out_mono = collections.Counter(g[0] for g in out if MONO.search(g[1]))
    figures["code"] = sum(src_mono.values())
    figures["code_kept"] = sum(min(n, out_mono[c]) for c, n in src_mono.items())
    # Lost: digits, monospace and math characters of the source missing on the export.
    leader = leader_dots(src)
    kept_kinds = collections.Counter(g[0] for k, g in enumerate(src) if k not in leader and (
        g[0].isdigit() or code[k] or MATH.search(g[1])))
    out_all = collections.Counter(g[0] for g in out)
    rewritten = rewritten_digits(sent_texts(units))
    figures["lost"] = sum(max(0, n - out_all[c] - rewritten[c]) for c, n in kept_kinds.items())
    # Prose and Chinese.
    prose = " ".join(g[0] for k, g in enumerate(src) if not code[k] and not MATH.search(g[1]))
    figures["prose"] = 1 if len(PROSE_WORD.findall(prose.replace(" ", ""))) >= 1 and \
        sum(ch.isalpha() for ch in prose) >= 40 else 0
    invisible = invisible_glyphs(src_page)
    if not figures["prose"] and invisible:  # a scan's prose is its OCR layer
        words = "".join(g[0] for g in invisible)
        figures["prose"] = 1 if PROSE_WORD.search(words) and sum(ch.isalpha() for ch in words) >= 40 else 0
    figures["chinese"] = 1 if any(CJK.match(g[0]) for g in out) else 0
    # Coverage: the text layer's prose characters the units hold.
    hidden, shown = hiding_paint(src_page, src)
    layer = text_layer(src_page, src, code, shown)
    figures["layer"] = sum(layer.values())
    figures["covered"] = coverage(layer, units)
    figures["sent"] = coverage(layer, [u for u in units if u[1]])
    figures["uncovered"] = 1 if figures["prose"] and figures["covered"] < 0.8 * figures["layer"] else 0
    if out_page is None:
        return figures
    # Headings: kept at their size, left English, set smaller or moved.
    scan = scan_page(src_page, invisible)
    heads = [] if scan else headings(src_page, hidden)  # (an OCR layer's sizes are a line's height, not a design's)
    figures["heads"] = len(heads)
    for heading in heads:
        figures["head_" + heading_kept(heading, src + invisible, out)] += 1
    # Links as the source had them.
    if out_doc is not None:
        source_links, export_links = page_links(src_page.parent, src_page), page_links(out_doc, out_page)
        figures["links"] = len(source_links)
        lost, launch, kind, border = compare_links(source_links, export_links)
        figures.update(link_lost=lost, launch=launch, link_kind=kind, border=border)
    # Scans: the translation drawn visibly, off the scan's ink, and the OCR layer never shown.
    if scan:
        figures["scan"] = 1
        drawn = [g for g in out if CJK.match(g[0])]
        figures["scan_cjk"] = len(drawn)
        figures["scan_invisible"] = sum(1 for g in invisible_glyphs(out_page) if CJK.match(g[0]))
        if out_doc is not None:
            figures["on_ink"] = on_scan_ink(out_doc, out_page.number, [ink(g) for g in drawn])
        at = {(g[0], round(g[4][0]), round(g[4][1])) for g in invisible}
        figures["ocr_shown"] = sum(1 for g in out if (g[0], round(g[4][0]), round(g[4][1])) in at)
    # Engine-drawn glyphs: those not at a place where the source drew the same character.
    at = {(g[0], round(g[4][0]), round(g[4][1])) for g in src}
    # English left: the source's prose letters the export still draws in their place.
    drawn = {(g[0], round(g[4][0]), round(g[4][1])) for g in out}
    # (of the letters a reader sees, words kept as they stand aside)
    kept, seen_glyphs = kept_words(src), set(shown)
    prose_letters = [g for k, g in enumerate(src) if g[0].isalpha() and not code[k] and not MATH.search(g[1])
                     and k in seen_glyphs and k not in kept]
    figures["prose_letters"] = len(prose_letters)
    figures["prose_left"] = sum((g[0], round(g[4][0]), round(g[4][1])) in drawn for g in prose_letters)
    new = [g for g in out if (g[0], round(g[4][0]), round(g[4][1])) not in at]
    is_new = [(g[0], round(g[4][0]), round(g[4][1])) not in at for g in out]
    # Drawn over English: engine glyphs on the source's prose letters that the export still draws.
    prose_at = {(g[0], round(g[4][0]), round(g[4][1])) for g in prose_letters}
    left = [ink(g) for g in out if (g[0], round(g[4][0]), round(g[4][1])) in prose_at]
    cells = grid(left)
    count = 0
    for g in new:
        box = ink(g)
        near = {i for gx in range(int(box[0] // 20), int(box[2] // 20) + 1)
                for gy in range(int(box[1] // 20), int(box[3] // 20) + 1) for i in cells.get((gx, gy), ())}
        count += any(area(meet(box, left[i])) > 0.3 * min(area(box), area(left[i])) > 0 for i in near)
    figures["over_english"] = count
    # Pairs the source holds too, at the same offset (a logo's raised letter), are its own.
    own = collections.defaultdict(list)
    for i, j in overlapping(src, lambda i, j: True):
        key = _pair_key(src[i], src[j])
        own[key[:2]].append(key[2:])
    pairs = [(i, j) for i, j in overlapping(out, lambda i, j: is_new[i] or is_new[j])
             if not _own_pair(_pair_key(out[i], out[j]), own)]
    figures["overlap"] = len(pairs)
    # A rule the source's own text runs across parts no columns (a figure of text too long for
    # its box).
    rules = [r for r in vertical_rules(src_page) if not any(crosses(ink(g), r) for g in src)]
    crossing = sum(1 for g in new if any(crosses(ink(g), r) for r in rules))
    figures["rule"] = crossing
    if hidden:
        # Over hidden text, a glyph counts unless it stands on a line of shown text (its
        # translation's place), and always where it draws a hidden glyph again (in its face).
        cells, visible = grid(hidden), shown_lines(src, shown)
        visible_cells = grid(visible)
        hidden_chars = [g for k, g in enumerate(src) if k not in set(shown)]
        count = 0
        for g in new:
            box = ink(g)
            near = {i for gx in range(int(box[0] // 20), int(box[2] // 20) + 1)
                    for gy in range(int(box[1] // 20), int(box[3] // 20) + 1) for i in cells.get((gx, gy), ())}
            if not any(area(meet(box, hidden[i])) > 0.3 * area(box) > 0 for i in near):
                continue
            lines = {i for gx in range(int(box[0] // 20), int(box[2] // 20) + 1)
                     for gy in range(int(box[1] // 20), int(box[3] // 20) + 1) for i in visible_cells.get((gx, gy), ())}
            again = any(h[0] == g[0] and h[1] == g[1] and abs(h[4][0] - g[4][0]) < 3.0 and abs(h[4][1] - g[4][1]) < 3.0
                        for h in hidden_chars)
            # (a glyph moved with its line may stand across two shown runs of it)
            if again or not covered_area(box, [visible[i] for i in lines]) > 0.5 * area(box):
                count += 1
        figures["hidden"] = count
    return figures


def measure_file(pdf, run):
    import fitz
    figures = collections.Counter()
    records = {p["pageNumber"]: p for p in run["pages"]}
    src = fitz.open(pdf)
    out = fitz.open(run["export"]) if run["export"] else None
    per_page = []
    units = layout_units(run.get("root"))
    for n in range(src.page_count):
        record = records.get(n + 1, {})
        out_page = out[n] if out is not None and n < out.page_count else None
        page = measure_page(src[n], out_page, units.get(n + 1, ()), out)
        status = record.get("status")
        error = record.get("error") or ""
        page["failed"] = 1 if status == "failed" and "没有任何文本被译出" not in error else 0
        page["untranslated"] = 1 if page["prose"] and not page["chinese"] else 0
        # English: no Chinese, or half its prose still in place. Recorded done (translated, or
        # with nothing to translate) while it stays so.
        page["english"] = 1 if page["untranslated"] or page["prose"] and \
            page["prose_left"] >= 0.5 * page["prose_letters"] >= 20 else 0
        page["said_done"] = 1 if page["english"] and status == "translated" else 0
        page["kind"] = record.get("resultKind") or status or "none"
        per_page.append(page)
        figures.update({k: v for k, v in page.items() if not isinstance(v, str)})
    figures["pages"] = src.page_count
    figures["bytes"] = os.path.getsize(pdf)
    figures["export_bytes"] = os.path.getsize(run["export"]) if run["export"] else 0
    return figures, per_page


# --- the whole -----------------------------------------------------------------------------------

def share(part, whole):
    return "%5.1f%%" % (100.0 * part / whole) if whole else "    -"


# (heading, cell of a producer's or file's figures), in two tables: what the reader sees go wrong
# in the text, and whether the structure (text found, headings, links, scans) came through.
TABLES = [
    [("failed", lambda f: f["failed"]), ("untransl", lambda f: f["untranslated"]),
     ("code kept", lambda f: share(f["code_kept"], f["code"])), ("overlap", lambda f: f["overlap"]),
     ("rule", lambda f: f["rule"]), ("hidden", lambda f: f["hidden"]), ("lost", lambda f: f["lost"]),
     ("ms/page", lambda f: "%.0f" % (f["ms"] / f["pages"]) if f["pages"] else "-"),
     ("size", lambda f: "%.2fx" % (f["export_bytes"] / f["bytes"]) if f["bytes"] and f["export_bytes"] else "-")],
    [("covered", lambda f: share(f["covered"], f["layer"])), ("sent", lambda f: share(f["sent"], f["layer"])),
     ("uncovered", lambda f: f["uncovered"]), ("english", lambda f: f["english"]),
     ("over eng", lambda f: f["over_english"]),
     ("done+eng", lambda f: f["said_done"]), ("headings", lambda f: f["heads"]),
     ("head kept", lambda f: share(f["head_kept"], f["heads"])), ("head eng", lambda f: f["head_english"]),
     ("head small", lambda f: f["head_small"]), ("links", lambda f: f["links"]), ("link lost", lambda f: f["link_lost"]),
     ("launch", lambda f: f["launch"]), ("link kind", lambda f: f["link_kind"]), ("border", lambda f: f["border"]),
     ("scan pages", lambda f: f["scan"]), ("scan inv", lambda f: f["scan_invisible"]),
     ("on ink", lambda f: share(f["on_ink"], f["scan_cjk"]) if f["scan"] else "-"), ("ocr shown", lambda f: f["ocr_shown"])],
]


def row(columns, name, f, files=None):
    prefix = "%-34s" % name[:34] + (" %5s" % files if files is not None else "      ")
    return prefix + " %6d" % f["pages"] + "".join(" %10s" % cell(f) for _, cell in columns)


def header(columns):
    return "%-34s %5s %6s" % ("producer", "files", "pages") + "".join(" %10s" % c for c, _ in columns)


# The worst pages by measure: (name, the page's figure, what it says of the page).
WORST = [
    ("uncovered", lambda p: p.get("layer", 0) - p.get("covered", 0) if p.get("uncovered") else 0,
     lambda p: "units hold %d of the text layer's %d characters, %d sent (%s)" % (
         p.get("covered", 0), p.get("layer", 0), p.get("sent", 0), p.get("kind"))),
    ("recorded done, stays English", lambda p: p.get("said_done", 0) * (1 + p.get("layer", 0)),
     lambda p: "recorded %s, %s; %d of %d prose letters left; units hold %d of %d characters, %d sent" % (
         p.get("kind"), "no Chinese" if p.get("untranslated") else "Chinese", p.get("prose_left", 0),
         p.get("prose_letters", 0), p.get("covered", 0), p.get("layer", 0), p.get("sent", 0))),
    ("English", lambda p: p.get("english", 0) * (1 + p.get("layer", 0)),
     lambda p: "%s (%s): %d of %d prose letters left in place; units hold %d of %d characters, %d sent" % (
         "no Chinese" if p.get("untranslated") else "Chinese", p.get("kind"), p.get("prose_left", 0),
         p.get("prose_letters", 0), p.get("covered", 0), p.get("layer", 0), p.get("sent", 0))),
    ("headings not kept", lambda p: p.get("head_english", 0) + p.get("head_small", 0) + p.get("head_moved", 0),
     lambda p: "of %d headings: %d English, %d smaller, %d not in place" % (
         p.get("heads", 0), p.get("head_english", 0), p.get("head_small", 0), p.get("head_moved", 0))),
    ("links changed", lambda p: p.get("link_lost", 0) + p.get("launch", 0) + p.get("link_kind", 0) + p.get("border", 0),
     lambda p: "of %d links: %d lost, %d Launch made, %d kind changed, %d border changed" % (
         p.get("links", 0), p.get("link_lost", 0), p.get("launch", 0), p.get("link_kind", 0), p.get("border", 0))),
    ("scans", lambda p: p.get("scan_invisible", 0) + p.get("on_ink", 0) + p.get("ocr_shown", 0) +
     (1000 * (not p.get("scan_cjk")) if p.get("scan") else 0),
     lambda p: "%d Chinese glyphs drawn, %d invisible, %d on the scan's ink, %d OCR glyphs shown" % (
         p.get("scan_cjk", 0), p.get("scan_invisible", 0), p.get("on_ink", 0), p.get("ocr_shown", 0))),
    ("overlap, rule, hidden, lost, over English", lambda p: p.get("overlap", 0) + p.get("rule", 0) + p.get("hidden", 0) +
     p.get("lost", 0) + p.get("over_english", 0),
     lambda p: "overlap %d, rule %d, hidden %d, lost %d, over English %d" % (
         p.get("overlap", 0), p.get("rule", 0), p.get("hidden", 0), p.get("lost", 0), p.get("over_english", 0))),
]


def print_worst(pdfs, results, count, corpus):
    for name, score, say in WORST:
        ranked = sorted(((score(page), pdf, n) for pdf in pdfs for n, page in enumerate(results[pdf][2])
                         if score(page) > 0), key=lambda t: (-t[0], t[1], t[2]))
        print("\nworst: %s (%d pages)" % (name, len(ranked)))
        for _, pdf, n in ranked[:count]:
            where = os.path.relpath(pdf, corpus) if pdf.startswith(corpus) else pdf
            print("  %s p%d: %s" % (where, n + 1, say(results[pdf][2][n])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pdfs", nargs="*", help="PDFs to measure (default: the whole corpus)")
    parser.add_argument("--corpus", default=os.path.join(TREE, "build", "pdf-corpus"))
    parser.add_argument("--producer", action="append", help="only these producers of the corpus")
    parser.add_argument("--engine", default=os.path.join(TREE, "tools", "engine-pack"))
    parser.add_argument("--pack", help="the engine of a built engine pack archive (build/engine-pack/*.tar.gz) "
                                       "in place of --engine")
    parser.add_argument("--build", default=os.path.join(TREE, "build"))
    parser.add_argument("--jobs", type=int, default=3, help="PDFs translated side by side")
    parser.add_argument("--json", help="write every file's figures and run there")
    parser.add_argument("--files", action="store_true", help="print a row per file too")
    parser.add_argument("--keep", action="store_true", help="keep the data folders (their paths are in --json)")
    parser.add_argument("--report", nargs="+", metavar="JSON", help="print the tables of earlier --json files")
    parser.add_argument("--worst", type=int, default=0, metavar="N", help="print the N worst pages of each measure")
    args = parser.parse_args()
    if args.report:
        results = {}
        for path in args.report:
            with open(path) as f:
                for pdf, saved in json.load(f).items():
                    results[pdf] = (saved, collections.Counter(saved["figures"]), saved["pages"])
        print_tables(sorted(results), results, args.files)
        if args.worst:
            print_worst(sorted(results), results, args.worst, args.corpus)
        return
    pdfs = [os.path.abspath(p) for p in args.pdfs] or sorted(
        p for p in glob.glob(os.path.join(args.corpus, "*", "*.pdf"))
        if not args.producer or os.path.basename(os.path.dirname(p)) in args.producer)
    if not pdfs:
        sys.exit("no PDF to measure (build the corpus: bench/pdf_corpus/build_corpus.py)")
    work = tempfile.mkdtemp(prefix="pdf-corpus-runs-")
    if args.pack:
        subprocess.run(["tar", "-xzf", args.pack, "-C", work], check=True)
        args.engine = os.path.join(work, "linux-x64", "python", "lib", "site-packages")
    servers = [Server(args.build) for _ in range(args.jobs)]
    free = list(servers)
    results = {}

    def one(pdf):
        server = free.pop()
        try:
            run = translate(pdf, args.build, os.path.abspath(args.engine), server.url, work)
        finally:
            free.append(server)
        try:
            figures, per_page = measure_file(pdf, run)
        except Exception as error:  # a file PyMuPDF cannot read is said, not measured
            figures, per_page = collections.Counter(pages=0), []
            run["message"] = "not measured: %s" % error
        figures["ms"] = run["ms"]
        if not args.keep:
            shutil.rmtree(run.get("root", ""), ignore_errors=True)
        return pdf, run, figures, per_page

    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for pdf, run, figures, per_page in pool.map(one, pdfs):
                results[pdf] = (run, figures, per_page)
                if run["status"] != "ok" or figures["failed"]:
                    print("%s: %s: %s" % (os.path.relpath(pdf, args.corpus) if pdf.startswith(args.corpus) else pdf,
                                          run["status"], run["message"][:300]), file=sys.stderr, flush=True)
    finally:
        for server in servers:
            server.close()
        shutil.rmtree(work, ignore_errors=True) if not args.keep else None
    print_tables(pdfs, results, args.files)
    if args.worst:
        print_worst(pdfs, results, args.worst, args.corpus)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({pdf: {"status": run["status"], "message": run["message"], "figures": dict(figures),
                             "pages": per_page, "root": run.get("root")}
                       for pdf, (run, figures, per_page) in results.items()}, out, ensure_ascii=False, indent=1)


def print_tables(pdfs, results, files):
    by_producer = collections.OrderedDict()
    for pdf in pdfs:
        producer = os.path.basename(os.path.dirname(pdf))
        by_producer.setdefault(producer, []).append(pdf)
    for columns in TABLES:
        print(header(columns))
        total, count = collections.Counter(), 0
        for producer, names in by_producer.items():
            f = collections.Counter()
            for pdf in names:
                f.update(results[pdf][1])
                if files:
                    print("  " + row(columns, os.path.basename(pdf), results[pdf][1]))
            print(row(columns, producer, f, len(names)))
            total.update(f)
            count += len(names)
        print(row(columns, "all", total, count))
        print()


if __name__ == "__main__":
    main()
