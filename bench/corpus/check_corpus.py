#!/usr/bin/python3
"""Runs Markdown and text files through the import's parse, an identity translation and both
exports (bench_corpus, given the file's own text as the job caches it), with `cmark --to xml` and
`cmark-gfm --to xml` (tables) as the references for block structure, and prints: block kinds equal
between the source and each export, after the identity translation and after one that changes
every word into another script (bench_corpus's stand-in), for both readers; cmark's prose
reaching a segment; what is sent, classified (prose, or code spans, tags, links and badges,
addresses, numbers, versions and dates, punctuation); segment lengths; segments that are not
verbatim slices of the source; CRLF kept; translation-only exports equal to their source byte for
byte, with the kinds of difference; punctuation-only lines of the sources kept in the changed
export; and every cut of a long block, classified. Run by hand:

    bench/corpus/check_corpus.py [--examples examples.json] [--man] [--show N] [--list FILE] [FILE...]

Without files it reads Debian's documentation (/usr/share/doc: *.md, README*). debian-docs.list
names a corpus of 730 files (a third of texlive-doc's READMEs, half of nodejs's API pages, the
other packages' Markdown, a quarter of python3.11-doc's sources and half the NEWS and README
files) for `--list bench/corpus/debian-docs.list`; debian-docs-more.list the Markdown, NEWS,
README, changelog and copyright files of other packages (Ruby, Node and Go libraries, tools,
their dependencies), which `--install` installs with the readers and pandoc. --man adds manual
pages converted to Markdown by pandoc. --examples takes the examples of CommonMark 0.31.2 as JSON
(from its npm package: `node -e` its index.js).
"""
import argparse, collections, concurrent.futures, glob, gzip, html, json, os, re, subprocess, sys, tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import debian_packages  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# The readers, the converter and the packages whose documents debian-docs-more.list names.
PACKAGES = ["cmark", "cmark-gfm", "pandoc", "man-db", "ruby-rack", "ruby-json", "ruby-nokogiri", "ruby-rspec-core",
            "ruby-thor", "ruby-minitest", "ruby-mustache", "ruby-kramdown", "ruby-sinatra", "ruby-i18n",
            "node-commander", "node-chalk", "node-yargs", "node-semver", "node-debug", "node-glob", "node-minimist",
            "node-ws", "node-uuid", "node-express", "node-lodash", "node-marked", "node-markdown-it", "node-async",
            "golang-github-spf13-cobra-dev", "golang-github-stretchr-testify-dev",
            "golang-github-sirupsen-logrus-dev", "golang-github-gorilla-mux-dev", "python3-rich", "python3-typer",
            "python3-httpx", "python3-pydantic", "python3-markdown-it", "libspdlog-dev", "libcli11-dev", "catch2",
            "ripgrep", "fd-find", "bat", "jq"]
# Manual pages of those packages and of the system, converted to Markdown as people publish them.
MAN = ["jq", "rg", "fdfind", "batcat", "pandoc", "cmark-gfm", "curl", "ssh", "tar", "find", "grep", "sed", "rsync",
       "gzip", "make", "git-log", "git-commit", "apt-get", "dpkg", "systemctl", "bash", "less", "ls", "ps"]
GFM = ["cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tasklist", "--to", "xml"]
DUMP = os.path.join(HERE, "..", "..", "build", "bench", "bench_corpus")
NS = "{http://commonmark.org/xml/1.0}"
BLOCKS = {"document", "block_quote", "list", "item", "code_block", "html_block", "paragraph", "heading",
          "thematic_break", "custom_block", "table", "table_header", "table_row"}
PROSE = {"paragraph", "heading"}
WORD = re.compile(r"[^\W_]+", re.UNICODE)


def cmark(text, reader=("cmark", "--to", "xml")):
    out = subprocess.run(list(reader), input=text.encode(), capture_output=True, check=True).stdout
    return ET.fromstring(out)


def install(listed):
    """PACKAGES and the packages whose documentation folders the listed files stand in."""
    wanted = set(PACKAGES) | {p.split("/")[4] for p in listed if p.startswith("/usr/share/doc/")}
    # A folder named after no package of the archive (one a package shares) has nothing to install.
    debian_packages.install([p for p in debian_packages.missing(sorted(wanted))
                             if subprocess.run(["apt-cache", "show", p], capture_output=True).returncode == 0])


def man_pages():
    """The MAN pages as Markdown (pandoc's GitHub form), as (name, text)."""
    out = []
    for page in MAN:
        where = subprocess.run(["man", "-w", page], capture_output=True, text=True).stdout.strip()
        if not where:
            continue
        data = gzip.open(where).read() if where.endswith(".gz") else open(where, "rb").read()
        md = subprocess.run(["pandoc", "-f", "man", "-t", "gfm"], input=data, capture_output=True)
        if md.returncode == 0 and md.stdout.strip():
            out.append(("man " + page, md.stdout.decode("utf-8", "replace")))
    return out


NUMBER = re.compile(r"[#~+-]?[vV]?\d[\d.,:/_%+-]*[A-Za-z]{0,3}(?:[-+][\w.]+)?")


def sent_class(segment):
    """What a sent text is: "prose" when a word of it is neither a number, a version or a date nor
    inside a code span, tag, link target, image or address; else the first of those it holds."""
    t = segment
    found = []
    for label, pattern, keep in (("code spans", r"(`+)[^`]*?\1", ""), ("HTML tags", r"<[^>\n]*(?:\n[^>\n]*)*>", ""),
                                 ("links and badges", r"!\[[^\]]*\]\([^)]*\)", ""),
                                 ("links and badges", r"\[([^\]]*)\](?:\([^)]*\)|\[[^\]]*\])?", r"\1"),
                                 ("addresses", r"https?://\S+", "")):
        t, n = re.subn(pattern, " " + keep + " " if keep else " ", t)
        if n:
            found.append(label)
    t = t.replace("\\", "")
    t = re.sub(r"[\[\]()*_~]", " ", t)
    words = [w for w in WORD.findall(t) if not NUMBER.fullmatch(w)]
    # A word of letters between the numbers' own letters: "v1.2" or "3rd" is no word of prose.
    if any(re.search(r"[^\W\d_]", w) for w in words if not NUMBER.fullmatch(w)):
        return "prose"
    if re.search(r"\d", t):
        found.append("numbers, versions, dates")
    return found[0] if found else "punctuation"


PUNCTUATION_LINE = re.compile(r"[\W_]+")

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


def words_of(el):
    """The words of an inline tree that a reader reads as prose: its text, not its code spans,
    tags or numbers."""
    parts = []
    for node in el.iter():
        if name(node) == "text" and node.text:
            parts.append(node.text)
        elif name(node) in ("softbreak", "linebreak", "code", "html_inline"):
            parts.append(" ")
    return " ".join(parts)


def prose(el):
    # Inline pieces apart: "foo*bar*" is the words foo and bar in the segment too. A paragraph
    # or heading of a literal alone is kept, not sent.
    return [words_of(node) for node in el.iter()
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
            if "<" in gap:
                kind = "around a kept tag"
            elif re.fullmatch(r"(  +|\\)\n\s*", gap) or (re.fullmatch(r"\n\s*", gap) and before.endswith("\\")):
                kind = "line break"
            elif not gap and not re.search(r"[\u3002\uff01\uff1f\uff1b\uff0c\u3001\uff1a]$", tail):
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
        changed_bilingual = open(os.path.join(out, "changed_bilingual"), "rb").read().decode("utf-8")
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
    result["classes"] = [(sent_class(s), s[:80]) for s in segments]
    result["lengths"] = [len(s) for s in segments]
    # Lines of punctuation alone (a copyright text's " ." separators, rules): each should stand in
    # the changed translation as it stood in the source, and none be sent inside a segment.
    punct = [l.strip() for l in text_n.split("\n") if l.strip() and PUNCTUATION_LINE.fullmatch(l.strip())]
    out_lines = collections.Counter(l.strip() for l in changed.replace("\r\n", "\n").split("\n"))
    source_lines = collections.Counter(punct)
    result["punct_lines"] = len(punct)
    result["punct_kept"] = sum(min(n, out_lines[l]) for l, n in source_lines.items())
    result["punct_lost"] = [l for l, n in source_lines.items() if out_lines[l] < n]
    result["punct_in"] = [s[:80] for s in segments for l in s.split("\n")[1:] if l.strip() and
                          PUNCTUATION_LINE.fullmatch(l.strip())]
    result["punct_sent"] = sum(1 for s in segments for l in s.split("\n")[1:] if l.strip() and
                               PUNCTUATION_LINE.fullmatch(l.strip()))
    if fmt == "md":
        source_tree = cmark(text)
        result["kinds_equal"] = kinds(source_tree) == kinds(cmark(bilingual), skip_originals=True)
        result["kinds_equal_translation"] = kinds(source_tree) == kinds(cmark(translation))
        result["kinds_equal_changed"] = kinds(source_tree) == kinds(cmark(changed))
        # Both readers, both exports, after a translation that changes every word.
        for reader_name, reader in (("cmark", ("cmark", "--to", "xml")), ("cmark-gfm", GFM)):
            source_kinds = kinds(cmark(text, reader))
            result["changed_" + reader_name] = (
                source_kinds == kinds(cmark(changed, reader)),
                source_kinds == kinds(cmark(changed_bilingual, reader), skip_originals=True))
        sent = set()
        for s in segments:
            sent.update(w.lower() for w in WORD.findall(html.unescape(s)))
        lost = []
        texts = prose(source_tree)
        for p in texts:
            if re.fullmatch(r"\s*<?https?://\S+?>?\s*", p):
                continue  # an address alone is kept, not sent
            words = [w.lower() for w in WORD.findall(p) if not NUMBER.fullmatch(w)]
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
    ap.add_argument("--man", action="store_true", help="add manual pages converted to Markdown")
    ap.add_argument("--install", action="store_true", help="install the readers and the listed packages")
    ap.add_argument("--txt", action="store_true", help="read the files as plain text")
    ap.add_argument("--show", type=int, default=3)
    ap.add_argument("--list", action="append", default=[], help="a file naming one file to check a line")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    listed = [l.strip() for name in args.list for l in open(name) if l.strip()]
    if args.install:
        install(listed)
    jobs = []
    if args.man:
        jobs.extend((name, text, "md") for name, text in man_pages())
    if args.examples:
        for ex in json.load(open(args.examples)):
            jobs.append(("example %d" % ex["number"], ex["markdown"], "md"))
    for path in args.files + listed or ([] if args.examples or args.man else corpus()):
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
    if md:
        for reader in ("cmark", "cmark-gfm"):
            for i, export in enumerate(("translation-only", "bilingual")):
                equal = sum(r["changed_" + reader][i] for r in md)
                print("%s block kinds equal (source / %s export, every word in another script): %d of %d = %.1f%%" % (
                    reader, export, equal, len(md), 100.0 * equal / len(md)))
                show("  differ:", [r["path"] for r in md if not r["changed_" + reader][i]])
    for label, group in (("Markdown", [r for r in ok if "kinds_equal" in r]), ("text", [r for r in ok if "kinds_equal" not in r])):
        tally = collections.Counter(c for r in group for c, _ in r["classes"])
        if group:
            print("%s segments sent: %d; %s" % (label, sum(tally.values()),
                                                ", ".join("%s %d" % kv for kv in tally.most_common())))
            show("  not prose:", [(r["path"], c, t) for r in group for c, t in r["classes"] if c != "prose"])
    lengths = sorted(n for r in ok for n in r["lengths"])
    if lengths:
        print("segment lengths: median %d, 99th percentile %d, longest %d, over 1800: %d" % (
            lengths[len(lengths) // 2], lengths[len(lengths) * 99 // 100], lengths[-1], sum(n > 1800 for n in lengths)))
    print("punctuation-only lines: %d in the sources, %d kept in the changed translation, %d sent inside a segment" % (
        sum(r["punct_lines"] for r in ok), sum(r["punct_kept"] for r in ok), sum(r["punct_sent"] for r in ok)))
    show("  not kept:", [(r["path"], l) for r in ok for l in r["punct_lost"]])
    show("  sent in:", [(r["path"], t) for r in ok for t in r["punct_in"]])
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
