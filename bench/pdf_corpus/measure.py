#!/usr/bin/python3
"""Translates the corpus of bench/pdf_corpus/build_corpus.py with the Chinese stand-in and prints,
per producer, what a reader of the translated PDFs would see go wrong. Each PDF goes through the
whole application, as a user's does: velmora-invoke imports it, translates every page with the
development engine and the RWKV batch service stand-in (`rwkv_batch_server --answers chinese`),
and exports it; PyMuPDF then reads the source and the export page by page. Run by hand:

    bench/pdf_corpus/measure.py [--corpus DIR] [--producer NAME ...] [--jobs N] [--json FILE] [PDF ...]

Figures, per producer (a page counts where the run reached it):
    failed      pages the run recorded failed by an engine error (a run that failed whole
                counts every page it did not translate)
    untransl    pages with prose in the source and no Chinese in the export
    code kept   characters set in a monospace face in the source found in a monospace face on
                the export's page (as a share)
    overlap     pairs of glyphs on different lines covering each other where at least one was
                drawn by the engine (math fonts and delimiters aside)
    rule        engine-drawn glyphs across a column rule of the source (one its own text does not cross)
    hidden      engine-drawn glyphs where the source's text lay under paint drawn after it
    lost        the source's digits, monospace and math characters missing on the export's page
    ms/page     the run's time a page (import and export aside)
and per file with --files. The engine is this tree's tools/engine-pack unless --engine names
another folder holding pdf2zh/ (--pack: the one in a built pack archive); the programs are this
tree's build/ unless --build names another.
"""
import argparse, collections, concurrent.futures, glob, json, os, re, shutil, subprocess, sys, tempfile, time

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


def glyphs(page):
    """The drawn glyphs of a page: (char, font, size, box, origin, seqno, line key), where the
    page is shown (a translated page may be stored turned otherwise than its source)."""
    out = []
    turn = page.rotation_matrix if page.rotation else None
    for span in page.get_texttrace():
        if span["type"] == 3 or span.get("opacity", 1) == 0:  # invisible text (OCR layers)
            continue
        size = span["size"]
        for c, _, origin, box in span["chars"]:
            ch = chr(c) if c > 0 else ""
            if not ch or ch.isspace():
                continue
            if turn is not None:
                box, origin = tuple((_rect(box) * turn).normalize()), tuple(_point(origin) * turn)
            out.append((ch, span["font"], size, box, origin, span["seqno"]))
    return out


def _rect(box):
    import fitz
    return fitz.Rect(box)


def _point(p):
    import fitz
    return fitz.Point(p)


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
    """The source's vertical rules: (x, y0, y1) of thin upright lines and rectangles, as shown."""
    rules = []
    turn = page.rotation_matrix
    for d in page.get_drawings():
        for item in d["items"]:
            if item[0] == "l":
                p, q = item[1] * turn, item[2] * turn
                if abs(p.x - q.x) < 0.8 and abs(p.y - q.y) > 8:
                    rules.append((p.x, min(p.y, q.y), max(p.y, q.y)))
            elif item[0] == "re":
                r = (item[1] * turn).normalize()
                if r.width < 1.6 and r.height > 8:
                    rules.append(((r.x0 + r.x1) / 2, r.y0, r.y1))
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


def _clipped(page, drawings):
    """`drawings` with each fill cut to the clip it shows in (a print engine may fill the whole
    page inside a box's clip): the engine's own reading of clips, from this tree."""
    sys.path.insert(0, os.path.join(TREE, "tools", "engine-pack"))
    from pdf2zh import velmora_clips
    return velmora_clips.clipped(page, drawings)


def hiding_paint(page, source_glyphs):
    """Of the source's glyphs, the ink boxes of those that paint drawn after them covers (filled,
    opaque, as it shows inside its clip), and the indices of the others (shown)."""
    turn = page.rotation_matrix
    fills = [(d["seqno"], (d["rect"] * turn).normalize()) for d in _clipped(page, page.get_drawings())
             if d.get("fill") is not None and
             (d.get("fill_opacity") or 1) > 0.9 and d["rect"].width > 4 and d["rect"].height > 4]
    hidden, shown = [], []
    for k, g in enumerate(source_glyphs):
        box = ink(g)
        for seqno, rect in fills:
            if seqno > g[5] and rect.x0 <= box[0] and rect.y0 <= box[1] and rect.x1 >= box[2] and rect.y1 >= box[3]:
                hidden.append(box)
                break
        else:
            shown.append(k)
    return hidden, shown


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
    dx, dy = round(b[4][0] - a[4][0]), round(b[4][1] - a[4][1])
    return min((a[0], b[0], dx, dy), (b[0], a[0], -dx, -dy))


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


def sent_texts(root):
    """{page number: the texts of its units sent to be translated}, from the layouts the engine
    kept in the run's data folder (empty where it kept none)."""
    import numpy
    out = collections.defaultdict(list)
    for path in glob.glob(os.path.join(root or "", "data", "*", "jobs", "*", "pdf-prepare-cache", "v1", "*", "layout.npz")):
        try:
            with numpy.load(path, allow_pickle=False) as data:
                pages, requires, texts = data["page"], data["requires"], json.loads(bytes(data["texts"]).decode("utf-8"))
        except (OSError, ValueError, KeyError):
            continue
        for page, wanted, text in zip(pages.tolist(), requires.tolist(), texts):
            if wanted:
                out[page].append(text)
    return out


def measure_page(src_page, out_page, sent=()):
    src = glyphs(src_page)
    out = glyphs(out_page) if out_page is not None else []
    figures = collections.Counter()
    # Code kept: monospace characters of the source found in a monospace face on the export.
    src_mono = collections.Counter(g[0] for g in src if MONO.search(g[1]))
    out_mono = collections.Counter(g[0] for g in out if MONO.search(g[1]))
    figures["code"] = sum(src_mono.values())
    figures["code_kept"] = sum(min(n, out_mono[c]) for c, n in src_mono.items())
    # Lost: digits, monospace and math characters of the source missing on the export.
    leader = leader_dots(src)
    kept_kinds = collections.Counter(g[0] for k, g in enumerate(src) if k not in leader and (
        g[0].isdigit() or MONO.search(g[1]) or MATH.search(g[1])))
    out_all = collections.Counter(g[0] for g in out)
    rewritten = rewritten_digits(sent)
    figures["lost"] = sum(max(0, n - out_all[c] - rewritten[c]) for c, n in kept_kinds.items())
    # Prose and Chinese.
    prose = " ".join(g[0] for g in src if not MONO.search(g[1]) and not MATH.search(g[1]))
    figures["prose"] = 1 if len(PROSE_WORD.findall(prose.replace(" ", ""))) >= 1 and \
        sum(ch.isalpha() for ch in prose) >= 40 else 0
    figures["chinese"] = 1 if any(CJK.match(g[0]) for g in out) else 0
    if out_page is None:
        return figures
    # Engine-drawn glyphs: those not at a place where the source drew the same character.
    at = {(g[0], round(g[4][0]), round(g[4][1])) for g in src}
    new = [g for g in out if (g[0], round(g[4][0]), round(g[4][1])) not in at]
    is_new = [(g[0], round(g[4][0]), round(g[4][1])) not in at for g in out]
    # Pairs the source holds too, at the same offset (a logo's raised letter), are its own.
    own = {_pair_key(src[i], src[j]) for i, j in overlapping(src, lambda i, j: True)}
    pairs = [(i, j) for i, j in overlapping(out, lambda i, j: is_new[i] or is_new[j])
             if _pair_key(out[i], out[j]) not in own]
    figures["overlap"] = len(pairs)
    # A rule the source's own text runs across parts no columns (a figure of text too long for
    # its box).
    rules = [r for r in vertical_rules(src_page) if not any(crosses(ink(g), r) for g in src)]
    crossing = sum(1 for g in new if any(crosses(ink(g), r) for r in rules))
    figures["rule"] = crossing
    hidden, shown = hiding_paint(src_page, src)
    if hidden:
        # Over hidden text, a glyph counts unless it stands on a line of shown text (its
        # translation's place), and always where it draws a hidden glyph again (in its face).
        cells, visible = grid(hidden), shown_lines(src, shown)
        seen = grid(visible)
        hidden_chars = [g for k, g in enumerate(src) if k not in set(shown)]
        count = 0
        for g in new:
            box = ink(g)
            near = {i for gx in range(int(box[0] // 20), int(box[2] // 20) + 1)
                    for gy in range(int(box[1] // 20), int(box[3] // 20) + 1) for i in cells.get((gx, gy), ())}
            if not any(area(meet(box, hidden[i])) > 0.3 * area(box) > 0 for i in near):
                continue
            lines = {i for gx in range(int(box[0] // 20), int(box[2] // 20) + 1)
                     for gy in range(int(box[1] // 20), int(box[3] // 20) + 1) for i in seen.get((gx, gy), ())}
            again = any(h[0] == g[0] and h[1] == g[1] and abs(h[4][0] - g[4][0]) < 3.0 and abs(h[4][1] - g[4][1]) < 3.0
                        for h in hidden_chars)
            if again or not any(area(meet(box, visible[i])) > 0.5 * area(box) for i in lines):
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
    sent = sent_texts(run.get("root"))
    for n in range(src.page_count):
        record = records.get(n + 1, {})
        out_page = out[n] if out is not None and n < out.page_count else None
        page = measure_page(src[n], out_page, sent.get(n + 1, ()))
        status = record.get("status")
        error = record.get("error") or ""
        page["failed"] = 1 if status == "failed" and "没有任何文本被译出" not in error else 0
        page["untranslated"] = 1 if page["prose"] and not page["chinese"] else 0
        per_page.append(page)
        figures.update(page)
    figures["pages"] = src.page_count
    return figures, per_page


# --- the whole -----------------------------------------------------------------------------------

COLUMNS = [("failed", "failed"), ("untransl", "untranslated"), ("code kept", None), ("overlap", "overlap"),
           ("rule", "rule"), ("hidden", "hidden"), ("lost", "lost")]


def row(name, f, files=None):
    code = "%5.1f%%" % (100.0 * f["code_kept"] / f["code"]) if f["code"] else "    -"
    ms = f["ms"] / f["pages"] if f["pages"] else 0
    cells = [f["failed"], f["untranslated"], code, f["overlap"], f["rule"], f["hidden"], f["lost"]]
    prefix = "%-34s" % name[:34] + (" %5s" % files if files is not None else "      ")
    return prefix + " %6d" % f["pages"] + "".join(" %9s" % c for c in cells) + " %8.0f" % ms


def header():
    return "%-34s %5s %6s" % ("producer", "files", "pages") + "".join(" %9s" % c for c, _ in COLUMNS) + " %8s" % "ms/page"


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
    args = parser.parse_args()
    if args.report:
        results = {}
        for path in args.report:
            with open(path) as f:
                for pdf, saved in json.load(f).items():
                    results[pdf] = (saved, collections.Counter(saved["figures"]), saved["pages"])
        print_tables(sorted(results), results, args.files)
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
    print(header())
    total, count = collections.Counter(), 0
    for producer, names in by_producer.items():
        f = collections.Counter()
        for pdf in names:
            f.update(results[pdf][1])
            if files:
                print("  " + row(os.path.basename(pdf), results[pdf][1]))
        print(row(producer, f, len(names)))
        total.update(f)
        count += len(names)
    print(row("all", total, count))


if __name__ == "__main__":
    main()
