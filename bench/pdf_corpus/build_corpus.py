#!/usr/bin/python3
"""Builds the corpus of real PDFs that bench/pdf_corpus/measure.py translates: documents shipped
in Debian's packages, each made into a PDF by the program that makes such PDFs for people:

    chromium      HTML documentation printed by headless Chromium (--print-to-pdf)
    writer        LibreOffice Writer exports of text, Word and HTML documents
    calc          LibreOffice Calc exports of CSV tables
    gropdf        man pages and groff documents set by groff -Tpdf
    grops         the same set by groff -Tps and turned into PDF by ps2pdf
    ghostscript   PostScript manuals turned into PDF by ps2pdf
    cairo         SVG drawings by rsvg-convert, PDFs redrawn by pdftocairo -pdf
    tex           LaTeX package and class documentation (texlive-*-doc)

Run by hand:

    bench/pdf_corpus/build_corpus.py [--out DIR] [--producer NAME ...]

It installs the Debian packages it needs (apt-get, through sudo when not root), writes
DIR/<producer>/<name>.pdf (DIR defaults to build/pdf-corpus) and DIR/corpus.json (each file's
producer, source and page count), and writes DIR/READY when every producer is done. A PDF
already in place is kept.
"""
import argparse, concurrent.futures, glob, gzip, html, json, os, shutil, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = ["chromium", "libreoffice-writer-nogui", "libreoffice-calc-nogui", "groff", "ghostscript", "librsvg2-bin",
            "poppler-utils", "python3.11-doc", "debian-reference-en", "bash-doc", "texlive-latex-base-doc",
            "texlive-latex-recommended-doc", "texlive-pictures-doc", "texlive-science-doc", "texlive-publishers-doc",
            "texlive-humanities-doc", "texlive-fonts-recommended-doc", "texlive-metapost-doc", "bzip2-doc",
            "valgrind", "gdb", "man-db", "nodejs", "distro-info-data", "tzdata", "fonts-lmodern"]

PYDOC = "/usr/share/doc/python3.11/html"
CHROMIUM = [PYDOC + "/library/" + name + ".html" for name in (
    "struct", "re", "argparse", "json", "csv", "datetime", "sqlite3", "subprocess", "itertools", "functools",
    "pathlib", "string", "stdtypes", "unittest.mock", "logging.handlers", "venv")] + [
    PYDOC + "/tutorial/" + name + ".html" for name in ("controlflow", "datastructures", "classes", "errors")] + [
    "/usr/share/debian-reference/ch%02d.en.html" % n for n in (1, 4, 6, 9)] + [
    "/usr/share/doc/nodejs/api/" + name + ".html" for name in ("path", "readline", "url", "buffer")] + [
    "/usr/share/doc/bash/bash.html", "/usr/share/doc/groff/html/pic-3.html"]
WRITER = ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
          "/usr/share/doc/texlive-doc/latex/xymtex/readme/readme501.doc",
          "/usr/share/doc/texlive-doc/latex/beamer-fuberlin/README.doc",
          "/usr/share/texmf/doc/fonts/lm-math/test-word-latinmodern_math.docx",
          "/usr/lib/libreoffice/share/template/common/internal/idxexample.odt",
          "/usr/lib/libreoffice/share/template/common/personal/CV.ott",
          "/usr/lib/libreoffice/share/template/common/personal/Resume1page.ott",
          "/usr/lib/libreoffice/share/template/common/officorr/Modern_business_letter_serif.ott",
          "/usr/share/debian-reference/ch02.en.html", "/usr/share/debian-reference/ch05.en.html",
          "/usr/share/debian-reference/ch10.en.html", PYDOC + "/library/os.path.html",
          PYDOC + "/library/shutil.html", "/usr/share/doc/groff/html/pic-5.html"]
CALC = ["/usr/share/distro-info/debian.csv", "/usr/share/distro-info/ubuntu.csv",
        "/usr/share/doc/texlive-doc/latex/tlc-article/data/version.csv",
        "/usr/share/doc/texlive-doc/latex/confproc/exprogram.csv",
        "/usr/share/doc/texlive-doc/latex/tikz-network/data/edges.csv",
        "/usr/share/doc/texlive-doc/latex/tikz-network/data/vertices.csv",
        "/usr/share/doc/texlive-doc/latex/tikz-network/data/ml_edges.csv",
        "/usr/share/zoneinfo/zone1970.tab", "/usr/share/zoneinfo/iso3166.tab"]
MAN = ["ls", "find", "grep", "tar", "ssh", "curl", "make", "gzip", "sed", "date", "cp", "git", "rsync", "groff",
       "man", "apt-get"]
GROFF_DOCS = [("/usr/share/doc/groff-base/meref.me.gz", "-me"), ("/usr/share/doc/groff-base/meintro.me.gz", "-me"),
              ("/usr/share/doc/groff-base/pic.ms.gz", "-ms -p")]
POSTSCRIPT = ["/usr/share/doc/valgrind/valgrind_manual.ps.gz", "/usr/share/doc/bzip2/manual.ps.gz",
              "/usr/share/doc/gdb/refcard.ps.gz", "/usr/share/doc/man-db/man-db-manual.ps.gz",
              "/usr/share/doc/groff-base/meref.ps.gz", "/usr/share/doc/groff-base/pic.ps.gz",
              "/usr/share/doc/groff-base/meintro.ps.gz", "/usr/share/doc/texlive-doc/latex/mnras/example.ps.gz",
              "/usr/share/doc/texlive-doc/latex/aiaa/pre2004/demos/paper/smpaiaa.ps.gz",
              "/usr/share/doc/groff-base/examples/hdtbl/short_reference.ps.gz",
              "/usr/share/doc/groff-base/examples/webpage.ps.gz"]
TEXDOC = "/usr/share/doc/texlive-doc/"
SVG = [TEXDOC + p for p in (
    "latex/circuit-macros/examples/dpv/FlowDPV.svg", "latex/circuit-macros/examples/dpv/quickDPV.svg",
    "latex/circuit-macros/examples/dpv/ConnectorsDPV.svg", "latex/pgf-pie/demo/first-pie.svg",
    "latex/prerex/chart.svg", "latex/pgf-umlcd/demo/abstract-factory.svg",
    "latex/mgltex/Recompilation_decision.svg")]
# PDFs redrawn by pdftocairo: other producers' output and TeX documentation.
CAIRO_PDFS = [("gropdf/tar.pdf", "tar"), ("chromium/library-json.pdf", "json"),
              ("ghostscript/bzip2-manual.pdf", "bzip2"), (TEXDOC + "latex/tools/tabularx.pdf", "tabularx"),
              (TEXDOC + "latex/booktabs/booktabs.pdf", "booktabs"), ("writer/GPL-3.pdf", "gpl3")]
# LaTeX documentation other than the classes the engine's tests and benches already read.
TEX = [TEXDOC + p for p in (
    "latex/base/usrguide.pdf", "latex/base/clsguide.pdf", "latex/base/fntguide.pdf", "latex/amsmath/amsldoc.pdf",
    "latex/listings/listings.pdf", "latex/geometry/geometry.pdf", "latex/caption/caption.pdf",
    "latex/booktabs/booktabs.pdf", "latex/mathtools/mathtools.pdf", "latex/microtype/microtype.pdf",
    "latex/natbib/natbib.pdf", "latex/graphics/grfguide.pdf", "latex/tools/array.pdf", "latex/tools/longtable.pdf",
    "latex/tools/tabularx.pdf", "latex/algorithm2e/algorithm2e.pdf", "latex/mhchem/mhchem.pdf",
    "latex/physics/physics.pdf", "latex/amscls/amsthdoc.pdf", "latex/xcolor/xcolor.pdf")]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, **kw)


def install():
    missing = [p for p in PACKAGES if run(["dpkg-query", "-W", "-f=${Status}", p]).stdout != b"install ok installed"]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=600"]
    print("installing", " ".join(missing), flush=True)
    subprocess.run(apt + ["update", "-q"], check=False)
    subprocess.run(apt + ["install", "-y", "-q", "--no-install-recommends"] + missing, check=True)


def short(path):
    """A file name for a source: its own name, with its folder's where that name is common."""
    base = os.path.basename(path)
    for ext in (".gz", ".html", ".ps", ".pdf", ".svg", ".csv", ".tab", ".doc", ".docx", ".odt", ".ott", ".me", ".ms"):
        if base.endswith(ext):
            base = base[: -len(ext)]
    parent = os.path.basename(os.path.dirname(path))
    if base.lower() in ("readme", "manual", "example", "index", "chart", "edges", "vertices", "ml_edges") or \
            base.startswith("ch") or parent in ("library", "tutorial", "api"):
        base = parent + "-" + base
    return base.replace(".", "-")


def fresh(out):
    return not (os.path.isfile(out) and os.path.getsize(out) > 0)


def chromium(src, out, tmp):
    profile = tempfile.mkdtemp(dir=tmp)
    cmd = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--user-data-dir=" + profile, "--print-to-pdf=" + out, "file://" + src]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    run(cmd)


def office(srcs, outdir, tmp, calc, as_prose=False):
    """One LibreOffice a call, each with its own profile, so that calls run side by side."""
    profile = tempfile.mkdtemp(dir=tmp)
    for src in srcs:
        work = tempfile.mkdtemp(dir=tmp)
        name = short(src)
        ext = ".csv" if calc else (os.path.splitext(src)[1] if os.path.splitext(src)[1] in (
            ".doc", ".docx", ".odt", ".ott", ".html") else ".txt")
        copy = os.path.join(work, name + ext)
        shutil.copy(src, copy)
        if calc and src.endswith(".tab"):  # tab-separated, with comment lines
            with open(copy, encoding="utf-8") as f:
                rows = [line for line in f if not line.startswith("#")]
            with open(copy, "w", encoding="utf-8") as f:
                f.writelines(rows)
        if as_prose:
            # The same text as paragraphs of a document (Writer sets a text file in a monospace
            # face): blank lines part paragraphs.
            with open(copy, encoding="utf-8", errors="replace") as f:
                paragraphs = [" ".join(p.split()) for p in f.read().split("\n\n") if p.strip()]
            name += "-prose"
            ext = ".html"
            copy = os.path.join(work, name + ext)
            with open(copy, "w", encoding="utf-8") as f:
                f.write("<html><body>\n" + "".join("<p>%s</p>\n" % html.escape(p) for p in paragraphs) +
                        "</body></html>\n")
        cmd = ["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to",
               "pdf:calc_pdf_Export" if calc else "pdf:writer_pdf_Export", "--outdir", work]
        if calc:
            sep = "9" if src.endswith(".tab") else "44"
            cmd += ["--infilter=CSV:%s,34,76,1" % sep]
        elif ext == ".html":
            cmd += ["--infilter=HTML (StarWriter)"]
        run(cmd + [copy])
        made = os.path.join(work, name + ".pdf")
        if os.path.isfile(made):
            shutil.move(made, os.path.join(outdir, name + ".pdf"))


def man_source(name):
    for section in "18":
        path = "/usr/share/man/man%s/%s.%s.gz" % (section, name, section)
        if os.path.isfile(path):
            return path
    return None


def groff(src, macros, out, device):
    with gzip.open(src, "rb") if src.endswith(".gz") else open(src, "rb") as f:
        text = f.read()
    cmd = ["groff", "-T" + device, "-t", "-e"] + macros.split()
    made = run(cmd, input=text).stdout
    if device == "pdf":
        with open(out, "wb") as f:
            f.write(made)
    else:
        run(["ps2pdf", "-", out], input=made)


def ps2pdf(src, out):
    with gzip.open(src, "rb") if src.endswith(".gz") else open(src, "rb") as f:
        text = f.read()
    # The first hundred pages: valgrind's manual alone has four hundred.
    run(["ps2pdf", "-dLastPage=100", "-", out], input=text)


def pages(path):
    out = run(["pdfinfo", path]).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return 0


def build(out_root, producers):
    tmp = tempfile.mkdtemp(prefix="pdf-corpus-")
    jobs = []  # (producer, name, callable)

    def add(producer, name, fn):
        target = os.path.join(out_root, producer, name + ".pdf")
        if producer in producers and fresh(target):
            jobs.append((producer, target, fn))

    for src in CHROMIUM:
        if os.path.isfile(src):
            add("chromium", short(src), lambda t, s=src: chromium(s, t, tmp))
    for name in MAN:
        src = man_source(name)
        if src:
            add("gropdf", name, lambda t, s=src: groff(s, "-man", t, "pdf"))
            add("grops", name, lambda t, s=src: groff(s, "-man", t, "ps"))
    for src, macros in GROFF_DOCS:
        if os.path.isfile(src):
            add("gropdf", short(src), lambda t, s=src, m=macros: groff(s, m, t, "pdf"))
            add("grops", short(src), lambda t, s=src, m=macros: groff(s, m, t, "ps"))
    for src in POSTSCRIPT:
        if os.path.isfile(src):
            name = short(src) if "manual" not in src else os.path.basename(os.path.dirname(src)) + "-manual"
            add("ghostscript", name, lambda t, s=src: ps2pdf(s, t))
    for src in SVG:
        if os.path.isfile(src):
            add("cairo", "svg-" + short(src), lambda t, s=src: run(["rsvg-convert", "-f", "pdf", "-o", t, s]))
    for src in TEX:
        if os.path.isfile(src):
            add("tex", short(src), lambda t, s=src: shutil.copy(s, t))
    for producer in ("chromium", "gropdf", "grops", "ghostscript", "cairo", "tex"):
        os.makedirs(os.path.join(out_root, producer), exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        futures = [pool.submit(fn, target) for _, target, fn in jobs]
        # Office documents: one LibreOffice a list, two lists side by side.
        office_jobs = []
        for producer, srcs, calc in (("writer", WRITER, False), ("calc", CALC, True)):
            if producer not in producers:
                continue
            outdir = os.path.join(out_root, producer)
            os.makedirs(outdir, exist_ok=True)
            todo = [s for s in srcs if os.path.isfile(s) and fresh(os.path.join(outdir, short(s) + ".pdf"))]
            office_jobs.append(pool.submit(office, todo, outdir, tmp, calc))
            if not calc:
                texts = [s for s in srcs if os.path.isfile(s) and not s.endswith((".html", ".docx", ".odt", ".ott")) and
                         open(s, "rb").read(4096).isascii() and
                         fresh(os.path.join(outdir, short(s) + "-prose.pdf"))]
                office_jobs.append(pool.submit(office, texts, outdir, tmp, calc, True))
        for future in futures + office_jobs:
            try:
                future.result()
            except Exception as error:  # one document that does not build leaves the others
                print("failed:", error, file=sys.stderr)
    # pdftocairo redraws PDFs the others made (so after them).
    if "cairo" in producers:
        for src, name in CAIRO_PDFS:
            path = src if src.startswith("/") else os.path.join(out_root, src)
            target = os.path.join(out_root, "cairo", "pdftocairo-" + name + ".pdf")
            if os.path.isfile(path) and fresh(target):
                run(["pdftocairo", "-pdf", path, target])
    shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "..", "build", "pdf-corpus"))
    parser.add_argument("--producer", action="append", help="build only these producers")
    parser.add_argument("--no-install", action="store_true")
    args = parser.parse_args()
    out_root = os.path.abspath(args.out)
    producers = set(args.producer or ["chromium", "writer", "calc", "gropdf", "grops", "ghostscript", "cairo", "tex"])
    if not args.no_install:
        install()
    build(out_root, producers)
    index, total_pages, total_files = {}, 0, 0
    for path in sorted(glob.glob(os.path.join(out_root, "*", "*.pdf"))):
        n = pages(path)
        if n == 0:  # a file that did not come out whole is not part of the corpus
            os.remove(path)
            continue
        producer = os.path.basename(os.path.dirname(path))
        index.setdefault(producer, {})[os.path.basename(path)] = n
        total_pages += n
        total_files += 1
    with open(os.path.join(out_root, "corpus.json"), "w") as f:
        json.dump(index, f, indent=1, sort_keys=True)
    for producer, files in sorted(index.items()):
        print("%-12s %3d files %5d pages" % (producer, len(files), sum(files.values())))
    print("%-12s %3d files %5d pages" % ("all", total_files, total_pages))
    if not args.producer:
        with open(os.path.join(out_root, "READY"), "w") as f:
            f.write("%d files, %d pages\n" % (total_files, total_pages))


if __name__ == "__main__":
    main()
