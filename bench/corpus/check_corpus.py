#!/usr/bin/python3
"""Runs Markdown and text files through the import's parse, an identity translation and both
exports (bench_corpus, given the file's own text as the job caches it), with `cmark --to xml` as
the reference for block structure, and prints: block kinds equal between the source and the
bilingual export, the translation-only export and an export with every text changed; cmark's
prose reaching a segment; the longest segment; segments that are not verbatim slices of the
source; markup sent; CRLF kept; translation-only exports equal to their source byte for byte,
with the kinds of difference; and every cut of a long block, classified. Run by hand:

    bench/corpus/check_corpus.py [--examples examples.json] [--show N] [--list FILE] [FILE...]

Without files it reads Debian's documentation (/usr/share/doc: *.md, README*). debian-docs.list
names a corpus of 730 files (a third of texlive-doc's READMEs, half of nodejs's API pages, the
other packages' Markdown, a quarter of python3.11-doc's sources and half the NEWS and README
files) for `--list bench/corpus/debian-docs.list`. --examples takes the
examples of CommonMark 0.31.2 as JSON (from its npm package: `node -e` its index.js).
"""
import argparse, collections, concurrent.futures, glob, gzip, html, json, os, re, subprocess, sys, tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DUMP = os.path.join(HERE, "..", "..", "build", "bench", "bench_corpus")
NS = "{http://commonmark.org/xml/1.0}"
BLOCKS = {"document", "block_quote", "list", "item", "code_block", "html_block", "paragraph", "heading",
          "thematic_break", "custom_block"}
PROSE = {"paragraph", "heading"}
WORD = re.compile(r"[^\W_]+", re.UNICODE)


def cmark(text):
    out = subprocess.run(["cmark", "--to", "xml"], input=text.encode(), capture_output=True, check=True).stdout
    return ET.fromstring(out)


def name(el):
    return el.tag.replace(NS, "")


def inline_text(el, sep=""):
    parts = []
    for node in el.iter():
        n = name(node)
        if n in ("text", "code", "html_inline") and node.text:
            parts.append(node.text)
        elif n in ("softbreak", "linebreak"):
            parts.append(" ")
    return sep.join(parts)


def is_original(el):
    kids = list(el)
    return (name(el) == "block_quote" and kids and name(kids[0]) == "paragraph" and
            inline_text(kids[0]).startswith("Original:"))


def kinds(el, depth=0, out=None, skip_originals=False):
    out = [] if out is None else out
    for child in el:
        n = name(child)
        if n not in BLOCKS:
            continue
        if skip_originals and is_original(child):
            continue
        out.append((depth, n))
        kinds(child, depth + 1, out, skip_originals)
    return out


def literal(el):
    """A paragraph with nothing to translate: one code span, one autolink, dashes or a version."""
    kids = [k for k in el if name(k) not in ("softbreak",) and not (name(k) == "text" and not (k.text or "").strip())]
    if len(kids) != 1:
        return False
    k = kids[0]
    if name(k) == "code":
        return True
    if name(k) == "link":
        dest = k.get("destination", "")
        return inline_text(k) in (dest, dest.replace("mailto:", "", 1))
    return name(k) == "text" and re.fullmatch(r"\s*(-+|\u2013|\u2014|[vV]?\d+(\.\d+)*)\s*", k.text or "") is not None


def prose(el):
    # Inline pieces apart: "foo*bar*" is the words foo and bar in the segment too. A paragraph
    # or heading of a literal alone is kept, not sent.
    return [inline_text(node, " ") for node in el.iter()
            if name(node) in PROSE and inline_text(node).strip() and not literal(node)]


MARKUP = re.compile(r"\s*(<[^>]*>|\[[^\]]+\]:.*|[-*+]|\d+[.)]|https?://\S+|[-*_=\s]{3,}|-+|<\S+>"
                    r"|[-\u2013\u2014]|v?\d+(\.\d+)*[a-z]?|\.?[A-Za-z_][\w.]*\.[\w.]+|`+[^`]+`+)\s*", re.S)


def is_markup(s):
    return MARKUP.fullmatch(s) is not None


# What a line-by-line comparison of a source and its identity export finds, kind by kind: each
# normalisation is applied on top of the ones before it, and named when it narrows the difference.
NORMALISE = [
    ("line ends", lambda t: t.replace("\r\n", "\n")),
    ("final line feed", lambda t: t.rstrip("\n")),
    ("blank-line runs", lambda t: re.sub(r"\n([ \t]*\n)+", "\n\n", t)),
    ("trailing white space", lambda t: re.sub(r"[ \t]+(?=\n|$)", "", t)),
    ("tabs", lambda t: t.expandtabs(4)),
    ("list-marker spacing", lambda t: re.sub(r"(?m)^([ >]*(?:[-*+]|\d+[.)])) +", r"\1 ", t)),
    ("indentation", lambda t: re.sub(r"(?m)^ +", "", t)),
    ("container marks (lazy lines)", lambda t: re.sub(r"(?m)^[ >]+", "", t)),
]


def differences(source, out):
    def distance(x, y):
        cx, cy = collections.Counter(x.split("\n")), collections.Counter(y.split("\n"))
        return sum(((cx - cy) + (cy - cx)).values()) + (x != y)
    found = []
    for label, f in NORMALISE:
        a, b = f(source), f(out)
        if distance(a, b) < distance(source, out):
            found.append(label)
        source, out = a, b
        if source == out:
            return found
    return found + ["other"]


ABBREVIATION = re.compile(r"(?:^|[\s(\"'])(?:[A-Z]|Dr|Mr|Mrs|Ms|Prof|St|Jr|Sr|vs|etc|al|cf|Fig|No|Vol|pp|e\.g|i\.e|"
                          r"[A-Za-z]\.[A-Za-z]|\d+(?:\.\d+)*)\.$")


def classify_cuts(segments, owners):
    """Every cut of a block into several segments: sentence end, clause mark, word gap, or inside a token
    (no white space at the cut); a sentence end after an abbreviation, initial or number is named apart."""
    cuts = []
    by_block = {}
    for text, (block_id, block_text) in zip(segments, owners):
        by_block.setdefault(block_id, (block_text, []))[1].append(text)
    for block_text, texts in by_block.values():
        if len(texts) < 2:
            continue
        pos = 0
        ends = []
        for t in texts:
            at = block_text.find(t, pos)
            if at < 0:
                ends = None
                break
            ends.append((at, at + len(t)))
            pos = at + len(t)
        if ends is None:
            cuts.extend(("unknown", t[-20:], "") for t in texts[:-1])
            continue
        for (a0, a1), (b0, b1) in zip(ends, ends[1:]):
            before, after = block_text[max(0, a1 - 30):a1], block_text[b0:b0 + 20]
            gap = block_text[a1:b0]
            tail = before.rstrip(")\"'\u201d\u2019]")
            if not gap and not re.search(r"[\u3002\uff01\uff1f\uff1b\uff0c\u3001\uff1a]$", tail):
                kind = "inside a token"
            elif re.search(r"[.!?\u3002\uff01\uff1f]$", tail):
                kind = "after an abbreviation, initial or number" if ABBREVIATION.search(tail) else "sentence end"
            elif re.search(r"[,;:\u2026\u2014\uff0c\u3001\uff1a\uff1b]$", tail):
                kind = "clause mark"
            else:
                kind = "word gap"
            cuts.append((kind, before, after))
    return cuts


def check(path, text, fmt):
    text_n = text.replace("\r\n", "\n")
    with tempfile.TemporaryDirectory() as out:
        src = os.path.join(out, "source")
        with open(src, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        r = subprocess.run([DUMP, fmt, src, out], capture_output=True, text=True)
        result = {"path": path, "status": r.stdout.strip()}
        if r.returncode != 0:
            result["refused"] = True
            return result
        segments = json.load(open(os.path.join(out, "segments.json"), encoding="utf-8"))
        translation_raw = open(os.path.join(out, "translation"), "rb").read().decode("utf-8")
        bilingual_raw = open(os.path.join(out, "bilingual"), "rb").read().decode("utf-8")
        changed = open(os.path.join(out, "changed"), "rb").read().decode("utf-8")
        owners = json.load(open(os.path.join(out, "blocks.json"), encoding="utf-8"))
        sent_kinds = json.load(open(os.path.join(out, "kinds.json"), encoding="utf-8"))
        # A table row's cells are segments of one block, not cuts.
        owners = [o if k != "table_row" else [o[0] + "#" + str(i), o[1]] for i, (o, k) in enumerate(zip(owners, sent_kinds))]
    translation = translation_raw.replace("\r\n", "\n")
    bilingual = bilingual_raw.replace("\r\n", "\n")
    result["crlf"] = "\r\n" in text
    result["crlf_kept"] = ("\r\n" in translation_raw, "\r\n" in bilingual_raw)
    source_bytes = text[1:] if text.startswith("\ufeff") else text
    result["identical"] = translation_raw == source_bytes
    result["differences"] = [] if result["identical"] else differences(source_bytes, translation_raw)
    result["cuts"] = classify_cuts(segments, owners)
    result["segments"] = len(segments)
    result["longest"] = max((len(s) for s in segments), default=0)
    # Inside quotes and items a block's text leaves its lines' marks out: compare with white space runs as one.
    flat = lambda t: re.sub(r"\s+", " ", re.sub(r"(?m)^[ \t>]*(?:[-*+] |\d+[.)] )?", "", t))
    source_flat = flat(text_n)
    result["not_slices"] = [s[:80] for s in segments if s not in text_n and flat(s) not in source_flat]
    result["markup"] = [s[:80] for s in segments if is_markup(s)]
    if fmt == "md":
        source_tree = cmark(text)
        result["kinds_equal"] = kinds(source_tree) == kinds(cmark(bilingual), skip_originals=True)
        result["kinds_equal_translation"] = kinds(source_tree) == kinds(cmark(translation))
        result["kinds_equal_changed"] = kinds(source_tree) == kinds(cmark(changed))
        sent = set()
        for s in segments:
            sent.update(w.lower() for w in WORD.findall(html.unescape(s)))
        lost = []
        texts = prose(source_tree)
        for p in texts:
            if re.fullmatch(r"\s*<?https?://\S+?>?\s*", p):
                continue  # an address alone is kept, not sent
            words = [w.lower() for w in WORD.findall(p)]
            if words and not all(w in sent for w in words):
                lost.append(p[:80])
        result["prose"] = len(texts)
        result["lost"] = lost
    return result


def corpus():
    files = set()
    for pattern in ("/usr/share/doc/*/*.md", "/usr/share/doc/*/*.md.gz", "/usr/share/doc/*/*/*.md",
                    "/usr/share/doc/*/*/*.md.gz", "/usr/share/doc/*/README*"):
        files.update(glob.glob(pattern))
    return sorted(f for f in files if os.path.isfile(f))


def read(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    return data.decode("utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--examples")
    ap.add_argument("--txt", action="store_true", help="read the files as plain text")
    ap.add_argument("--show", type=int, default=3)
    ap.add_argument("--list", action="append", default=[], help="a file naming one file to check a line")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    jobs = []
    if args.examples:
        for ex in json.load(open(args.examples)):
            jobs.append(("example %d" % ex["number"], ex["markdown"], "md"))
    listed = [l.strip() for name in args.list for l in open(name) if l.strip()]
    for path in args.files + listed or ([] if args.examples else corpus()):
        try:
            text = read(path)
        except (UnicodeDecodeError, OSError):
            continue
        if not text.strip():
            continue
        md = not args.txt and re.search(r"\.(md|markdown)(\.gz)?$", path) is not None
        if path.endswith(".gz"):
            path = path  # read() unpacked it
        jobs.append((path, text, "md" if md else "txt"))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda j: check(*j), jobs))
    md = [r for r in results if "kinds_equal" in r]
    refused = [r for r in results if r.get("refused")]
    def show(label, items):
        print(label)
        for item in items[:args.show]:
            print("   ", item)
    print("files %d (Markdown %d), refused %d" % (len(results), len(md), len(refused)))
    show("  refused:", [(r["path"], r["status"]) for r in refused])
    if md:
        equal = sum(r["kinds_equal"] for r in md)
        print("block kinds equal (source / bilingual export): %d of %d = %.1f%%" % (equal, len(md), 100.0 * equal / len(md)))
        show("  differ:", [r["path"] for r in md if not r["kinds_equal"]])
        prose_n = sum(r["prose"] for r in md)
        lost_n = sum(len(r["lost"]) for r in md)
        print("cmark prose texts reaching a segment: %d of %d" % (prose_n - lost_n, prose_n))
        show("  lost:", [(r["path"], l) for r in md for l in r["lost"]])
    ok = [r for r in results if not r.get("refused")]
    print("longest segment: %d" % max((r["longest"] for r in ok), default=0))
    print("segments that are not verbatim slices: %d" % sum(len(r["not_slices"]) for r in ok))
    show("  e.g.:", [(r["path"], s) for r in ok for s in r["not_slices"]])
    for label, group in (("Markdown", [r for r in ok if "kinds_equal" in r]), ("text", [r for r in ok if "kinds_equal" not in r])):
        if group:
            print("%s segments of markup alone sent: %d" % (label, sum(len(r["markup"]) for r in group)))
            show("  e.g.:", [(r["path"], s) for r in group for s in r["markup"]])
    if md:
        equal = sum(r["kinds_equal_translation"] for r in md)
        print("block kinds equal (source / translation-only export): %d of %d = %.1f%%" % (equal, len(md), 100.0 * equal / len(md)))
        show("  differ:", [r["path"] for r in md if not r["kinds_equal_translation"]])
        equal = sum(r["kinds_equal_changed"] for r in md)
        print("block kinds equal (source / translation-only export, every text changed): %d of %d = %.1f%%" % (
            equal, len(md), 100.0 * equal / len(md)))
        show("  differ:", [r["path"] for r in md if not r["kinds_equal_changed"]])
    crlf = [r for r in ok if r["crlf"]]
    print("CRLF files: %d; translation-only kept CRLF: %d; bilingual kept CRLF: %d" % (
        len(crlf), sum(r["crlf_kept"][0] for r in crlf), sum(r["crlf_kept"][1] for r in crlf)))
    for label, group in (("Markdown", [r for r in ok if "kinds_equal" in r]), ("text", [r for r in ok if "kinds_equal" not in r])):
        if group:
            same = sum(r["identical"] for r in group)
            print("%s identity translation-only export byte for byte equal to its source: %d of %d = %.1f%%" % (
                label, same, len(group), 100.0 * same / len(group)))
            tally = {}
            for r in group:
                for d in r["differences"]:
                    tally[d] = tally.get(d, 0) + 1
            for d, n in sorted(tally.items(), key=lambda kv: -kv[1]):
                print("    %-40s %d files" % (d, n))
            show("  differ:", [(r["path"], r["differences"]) for r in group if not r["identical"]])
    cuts = [c for r in ok for c in r["cuts"]]
    tally = {}
    for kind, _, _ in cuts:
        tally[kind] = tally.get(kind, 0) + 1
    print("cuts: %d; %s" % (len(cuts), ", ".join("%s %d" % kv for kv in sorted(tally.items()))))
    lower = sum(1 for kind, _, after in cuts if after[:1].islower())
    print("  next piece starting lower-case: %d" % lower)
    show("  inside a token, or after an abbreviation, initial or number:",
         [(r["path"], k, b, a) for r in ok for k, b, a in r["cuts"] if k in ("inside a token", "unknown") or k.startswith("after")])
    show("  not at a sentence end:", [(k, b, a) for k, b, a in cuts if k not in ("sentence end",)])


if __name__ == "__main__":
    main()
