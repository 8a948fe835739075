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
    weasyprint    HTML documentation printed by WeasyPrint
    wkhtmltopdf   HTML documentation printed by wkhtmltopdf (Qt WebKit)
    reportlab     tables, licences and tutorials laid out with ReportLab's Platypus
    ocrmypdf      scans: pages of Debian's documents rendered to images, OCR'd by ocrmypdf
    tesseract     the same scans as tesseract's own PDF output (image, invisible text)
    xelatex       Markdown and reStructuredText documentation set by pandoc through XeLaTeX
    lualatex      the same through LuaLaTeX, most in KOMA-Script classes
    enscript      plain-text printouts by enscript, turned into PDF by Ghostscript
    a2ps          plain-text printouts by a2ps (two pages a sheet, with headers) and Ghostscript
    texinfo       Texinfo manuals set by texi2pdf
    dblatex       DocBook articles set by dblatex
    fop           DocBook articles through the DocBook XSL-FO stylesheets and Apache FOP
    impress       LibreOffice Impress exports of its templates and of slides made from documentation
    inkscape      SVG tutorials and drawings exported by Inkscape

Run by hand:

    bench/pdf_corpus/build_corpus.py [--out DIR] [--producer NAME ...] [--jobs N]

It installs the Debian packages it needs (apt-get, through sudo when not root), writes
DIR/<producer>/<name>.pdf (DIR defaults to build/pdf-corpus), DIR/<producer>/READY as soon as
that producer's documents are done (the newer producers first), DIR/corpus.json (each file's
producer and page count), and DIR/READY when every producer is done. A PDF already in place is
kept. The scans are pages of Debian's documents rendered to images at 200 or 300 dpi, in grey
or colour, and OCR'd; the slides and the DocBook articles are made here from documentation
text, the rest are Debian's own sources set by each producer.
"""
import argparse, collections, concurrent.futures, glob, gzip, html, json, os, re, shutil, subprocess, sys, \
    tempfile, threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import debian_packages  # noqa: E402

PACKAGES = ["chromium", "libreoffice-writer-nogui", "libreoffice-calc-nogui", "groff", "ghostscript", "librsvg2-bin",
            "poppler-utils", "python3.11-doc", "debian-reference-en", "bash-doc", "texlive-latex-base-doc",
            "texlive-latex-recommended-doc", "texlive-pictures-doc", "texlive-science-doc", "texlive-publishers-doc",
            "texlive-humanities-doc", "texlive-fonts-recommended-doc", "texlive-metapost-doc", "bzip2-doc",
            "valgrind", "gdb", "man-db", "nodejs", "distro-info-data", "tzdata", "fonts-lmodern",
            "weasyprint", "wkhtmltopdf", "python3-reportlab", "ocrmypdf", "python3-img2pdf", "tesseract-ocr",
            "tesseract-ocr-eng", "pandoc", "texlive-xetex", "texlive-luatex", "texlive-latex-recommended",
            "texlive-latex-extra", "texlive-fonts-recommended", "enscript", "a2ps", "texinfo", "dblatex", "fop",
            "docbook-xsl", "xsltproc", "libreoffice-impress-nogui", "inkscape", "inkscape-tutorials", "iso-codes",
            "fonts-dejavu-core"]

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

# --- the producers added later: sources from the same packages' documentation --------------------
NODE = "/usr/share/doc/nodejs/api/"
RST = PYDOC + "/_sources/"
LICENSES = "/usr/share/common-licenses/"
WEASYPRINT = [PYDOC + "/library/" + name + ".html" for name in ("tempfile", "textwrap", "glob", "enum", "heapq")] + [
    PYDOC + "/tutorial/" + name + ".html" for name in ("introduction", "inputoutput")] + [
    "/usr/share/debian-reference/ch03.en.html", NODE + "os.html", "/usr/share/doc/groff-base/html/pic-8.html"]
WKHTMLTOPDF = [PYDOC + "/library/" + name + ".html" for name in ("copy", "shlex", "bisect", "zipfile", "uuid")] + [
    PYDOC + "/tutorial/" + name + ".html" for name in ("stdlib", "modules")] + [
    "/usr/share/debian-reference/ch07.en.html", NODE + "events.html", NODE + "querystring.html"]
# (source, first page, last page): pages rendered to images, then OCR'd.
SCANS_OCRMYPDF = [(TEXDOC + "latex/base/usrguide.pdf", 1, 4), (TEXDOC + "latex/booktabs/booktabs.pdf", 1, 3),
                  (TEXDOC + "latex/natbib/natbib.pdf", 1, 3), ("man:tar", 1, 3), (LICENSES + "GPL-3", 1, 3),
                  ("/usr/share/doc/bzip2/manual.ps.gz", 1, 4)]
SCANS_TESSERACT = [(TEXDOC + "latex/geometry/geometry.pdf", 1, 3), (TEXDOC + "latex/amsmath/amsldoc.pdf", 1, 3),
                   (TEXDOC + "latex/caption/caption.pdf", 2, 4), ("man:grep", 1, 3),
                   (LICENSES + "Apache-2.0", 1, 3), ("/usr/share/doc/man-db/man-db-manual.ps.gz", 1, 4)]
# (source, pandoc's reader, document class or None, further pandoc options)
XELATEX = [(NODE + "path.md", "markdown", None, ["--toc"]), (NODE + "querystring.md", "markdown", None, []),
           (NODE + "tty.md", "markdown", None, ["-N"]), (RST + "tutorial/controlflow.rst.txt", "rst", None, ["--toc"]),
           (TEXDOC + "latex/koma-script/README.md.gz", "markdown", "scrartcl", []),
           (NODE + "timers.md", "markdown", "scrreprt", ["--toc", "-V", "colorlinks"])]
LUALATEX = [(NODE + "string_decoder.md", "markdown", "scrartcl", []),
            (NODE + "dns.md", "markdown", "scrreprt", ["--toc"]),
            (RST + "tutorial/errors.rst.txt", "rst", "scrbook", ["--toc", "-N"]),
            (NODE + "documentation.md", "markdown", "scrartcl", ["-V", "colorlinks"]),
            (RST + "tutorial/classes.rst.txt", "rst", None, ["--toc"]),
            (NODE + "synopsis.md", "markdown", None, [])]
# (source, options): enscript's own header, none, two columns; a2ps's two pages a sheet, one.
ENSCRIPT = [(LICENSES + "GPL-3", ["--word-wrap"]), (LICENSES + "MPL-2.0", ["-B", "--word-wrap"]),
            (RST + "tutorial/introduction.rst.txt", ["-G", "--word-wrap"]),
            (LICENSES + "Artistic", ["-2", "-r", "--word-wrap"]),
            (RST + "tutorial/interpreter.rst.txt", ["-B", "--word-wrap", "-f", "Courier12"])]
A2PS = [(LICENSES + "LGPL-2.1", []), (LICENSES + "Apache-2.0", ["-1"]), (RST + "tutorial/whatnow.rst.txt", []),
        ("/usr/lib/python3.11/textwrap.py", ["-1"]), (RST + "tutorial/appetite.rst.txt", ["-1", "--borders=no"])]
TEXINFO = [(TEXDOC + "support/latex2man/latex2man.texi.gz", None), (NODE + "readline.md", "markdown"),
           (NODE + "globals.md", "markdown"), (RST + "tutorial/interactive.rst.txt", "rst"),
           (RST + "howto/sorting.rst.txt", "rst")]
DOCBOOK = [(NODE + "url.md", "markdown"), (NODE + "packages.md", "markdown"), (RST + "tutorial/floatingpoint.rst.txt", "rst"),
           (RST + "howto/logging.rst.txt", "rst"), (TEXDOC + "latex/koma-script/README.md.gz", "markdown")]
FOP = [(NODE + "modules.md", "markdown"), (NODE + "os.md", "markdown"), (RST + "tutorial/venv.rst.txt", "rst"),
       (RST + "howto/argparse.rst.txt", "rst"), ("csv:/usr/share/distro-info/debian.csv", None)]
IMPRESS_TEMPLATES = ["/usr/lib/libreoffice/share/template/common/presnt/" + name + ".otp" for name in (
    "Focus", "Vintage", "Candy", "Blueprint_Plans", "Midnightblue")]
IMPRESS_SLIDES = [NODE + "synopsis.md", NODE + "documentation.md", RST + "tutorial/appetite.rst.txt",
                  RST + "tutorial/whatnow.rst.txt"]
INKSCAPE = ["/usr/share/inkscape/tutorials/" + name for name in (
    "tutorial-basic.svg", "tutorial-shapes.svg", "tutorial-advanced.svg", "tutorial-tracing.svg",
    "tutorial-elements.svg", "tutorial-tips.svg")] + [
    TEXDOC + "latex/circuit-macros/examples/dpv/FlowDPV.svg", TEXDOC + "latex/pgf-umlcd/demo/abstract-factory.svg",
    TEXDOC + "latex/prerex/chart.svg"]


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, **kw)


def install():
    debian_packages.install(debian_packages.missing(PACKAGES))


def short(path):
    """A file name for a source: its own name, with its folder's where that name is common."""
    base = os.path.basename(path)
    for ext in (".gz", ".txt", ".rst", ".md", ".texi", ".py", ".otp", ".html", ".ps", ".pdf", ".svg", ".csv", ".tab",
                ".doc", ".docx", ".odt", ".ott", ".me", ".ms"):
        if base.endswith(ext):
            base = base[: -len(ext)]
    parent = os.path.basename(os.path.dirname(path))
    if base.lower() in ("readme", "manual", "example", "index", "chart", "edges", "vertices", "ml_edges") or \
            base.startswith("ch") or parent in ("library", "tutorial", "api", "howto"):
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


def read_text(src):
    with gzip.open(src, "rt", encoding="utf-8", errors="replace") if src.endswith(".gz") else \
            open(src, encoding="utf-8", errors="replace") as f:
        return f.read()


def ungzipped(src, tmp, ext):
    """A copy of a source as a plain file with the extension its reader needs."""
    work = tempfile.mkdtemp(dir=tmp)
    copy = os.path.join(work, short(src) + ext)
    with open(copy, "w", encoding="utf-8") as f:
        f.write(read_text(src))
    return work, copy


def placed(made, out):
    if os.path.isfile(made) and os.path.getsize(made) > 0:
        shutil.move(made, out)


def weasyprint(src, out):
    run(["weasyprint", "-q", src, out])


def wkhtmltopdf(src, out):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    run(["wkhtmltopdf", "-q", "--enable-local-file-access", "--disable-javascript", src, out], env=env)


def pandoc_pdf(src, reader, engine, docclass, options, out, tmp):
    work, copy = ungzipped(src, tmp, ".md" if reader == "markdown" else ".rst")
    cmd = ["pandoc", "-s", "-f", reader, copy, "--pdf-engine=" + engine, "-V", "geometry:margin=2.5cm",
           "-o", os.path.join(work, "out.pdf")] + options
    if docclass:
        cmd += ["-V", "documentclass=" + docclass]
    run(cmd, cwd=work)
    placed(os.path.join(work, "out.pdf"), out)


def text_printout(src, tool, options, out, tmp):
    work = tempfile.mkdtemp(dir=tmp)
    ps = os.path.join(work, "out.ps")
    if tool == "enscript":
        run(["enscript", "-q", "-p", ps] + options + [src])
    else:
        run(["a2ps", "-q", "-o", ps, "--medium=A4"] + options + [src])
    run(["ps2pdf", ps, out])


def texi2pdf(src, reader, out, tmp):
    if reader:
        work, copy = ungzipped(src, tmp, ".md" if reader == "markdown" else ".rst")
        texi = os.path.join(work, "manual.texi")
        run(["pandoc", "-s", "-f", reader, "-t", "texinfo", copy, "-o", texi], cwd=work)
    else:
        work, texi = ungzipped(src, tmp, ".texi")
    run(["texi2pdf", "--batch", "-q", "-o", "out.pdf", texi], cwd=work)
    placed(os.path.join(work, "out.pdf"), out)


def docbook(src, reader, tmp):
    """A DocBook 4 article of a source: pandoc's, or a table article of a CSV file whose table is
    turned to landscape (the stylesheets rotate it on its page)."""
    if src.startswith("csv:"):
        import csv
        path = src[4:]
        work = tempfile.mkdtemp(dir=tmp)
        with open(path, encoding="utf-8") as f:
            rows = list(csv.reader(f))
        cols = len(rows[0])
        esc = html.escape
        body = "".join("<row>%s</row>\n" % "".join("<entry>%s</entry>" % esc(c) for c in r) for r in rows[1:])
        xml = os.path.join(work, short(path) + ".xml")
        with open(xml, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML '
                    'V4.5//EN" "http://www.oasis-open.org/docbook/xml/4.5/docbookx.dtd">\n<article><title>Debian '
                    'releases</title>\n<para>The releases of Debian, with their code names and the dates of their '
                    'creation, release and end of life, as the distro-info data lists them.</para>\n'
                    '<table orient="land" frame="all"><title>Debian releases and their support</title>'
                    '<tgroup cols="%d"><thead><row>%s</row></thead><tbody>\n%s</tbody></tgroup></table>\n'
                    '<para>A release is supported until its end-of-life date; long-term support extends some '
                    'of them.</para></article>\n' % (cols, "".join("<entry>%s</entry>" % esc(c) for c in rows[0]), body))
        return work, xml
    work, copy = ungzipped(src, tmp, ".md" if reader == "markdown" else ".rst")
    with open(copy, encoding="utf-8") as f:  # HTML comments holding "--" would be bad XML comments
        text = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text)
    xml = os.path.join(work, short(src) + ".xml")
    # (raw HTML, such as a README's <pre> blocks, would pass into the XML unbalanced)
    run(["pandoc", "-s", "-f", reader + ("-raw_html" if reader == "markdown" else ""), "-t", "docbook4", copy,
         "-o", xml], cwd=work)
    # The listings' languages (javascript, console...) are names the LaTeX side does not know.
    with open(xml, encoding="utf-8") as f:
        text = re.sub(r'(<programlisting)\s+language="[^"]*"', r"\1", f.read())
    with open(xml, "w", encoding="utf-8") as f:
        f.write(text)
    return work, xml


def dblatex(src, reader, out, tmp):
    work, xml = docbook(src, reader, tmp)
    run(["dblatex", "-q", "-o", os.path.join(work, "out.pdf"), xml], cwd=work)
    placed(os.path.join(work, "out.pdf"), out)


def fop(src, reader, out, tmp):
    work, xml = docbook(src, reader, tmp)
    fo = os.path.join(work, "out.fo")
    run(["xsltproc", "--nonet", "--novalid", "--stringparam", "paper.type", "A4", "--stringparam",
         "fop1.extensions", "1", "-o", fo, "/usr/share/xml/docbook/stylesheet/docbook-xsl/fo/docbook.xsl", xml])
    run(["fop", "-q", "-fo", fo, "-pdf", out])


def scan_images(src, first, last, dpi, gray, work):
    """Pages of a source rendered to PNG images, as a scanner would give them."""
    pdf = src
    if src.startswith("man:"):
        pdf = os.path.join(work, "man.pdf")
        groff(man_source(src[4:]), "-man", pdf, "ps")
    elif not src.endswith(".pdf"):
        pdf = os.path.join(work, "src.pdf")
        if ".ps" in src:
            ps2pdf(src, pdf)
        else:  # plain text, printed first
            text_printout(src, "enscript", ["-B", "--word-wrap", "-f", "Times-Roman11"], pdf, work)
    run(["pdftoppm", "-r", str(dpi), "-f", str(first), "-l", str(last), "-png"] + (["-gray"] if gray else []) +
        [pdf, os.path.join(work, "page")])
    return sorted(glob.glob(os.path.join(work, "page*.png")))


def ocrmypdf(src, first, last, out, tmp, index):
    import img2pdf
    work = tempfile.mkdtemp(dir=tmp)
    dpi = 200 if index % 2 else 300
    images = scan_images(src, first, last, dpi, index % 3 != 2, work)
    scan = os.path.join(work, "scan.pdf")
    with open(scan, "wb") as f:
        f.write(img2pdf.convert(images, layout_fun=img2pdf.get_fixed_dpi_layout_fun((dpi, dpi))))
    run(["ocrmypdf", "-q", "-j", "1", "-l", "eng", "--output-type", "pdf", "--optimize", "0", scan, out],
        env=dict(os.environ, OMP_THREAD_LIMIT="1"))


def tesseract(src, first, last, out, tmp, index):
    work = tempfile.mkdtemp(dir=tmp)
    dpi = 300 if index % 2 else 200
    images = scan_images(src, first, last, dpi, index % 3 != 1, work)
    listing = os.path.join(work, "pages.txt")
    with open(listing, "w") as f:
        f.write("\n".join(images) + "\n")
    run(["tesseract", listing, os.path.join(work, "out"), "-l", "eng", "--dpi", str(dpi), "pdf"],
        env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    placed(os.path.join(work, "out.pdf"), out)


def reportlab(kind, out):
    """Documents laid out with ReportLab's Platypus from Debian's data and licence texts."""
    import csv
    from reportlab.lib import colors
    from reportlab.lib.pagesizes import A4, landscape
    from reportlab.lib.styles import getSampleStyleSheet
    from reportlab.lib.units import cm
    from reportlab.platypus import (BaseDocTemplate, Frame, PageTemplate, Paragraph, SimpleDocTemplate, Spacer,
                                    Table, TableStyle)
    styles = getSampleStyleSheet()
    esc = html.escape
    story = []
    if kind == "currencies":
        with open("/usr/share/iso-codes/json/iso_4217.json", encoding="utf-8") as f:
            currencies = json.load(f)["4217"]
        story += [Paragraph("Currencies of the world", styles["Title"]),
                  Paragraph("The currency codes of ISO 4217 as the iso-codes package lists them: each currency's "
                            "three-letter code, its number and its name. The table's header has no rules between "
                            "its cells.", styles["BodyText"]), Spacer(1, 12)]
        rows = [["Code", "Number", "Currency name"]] + [[c["alpha_3"], c["numeric"], c["name"]] for c in currencies]
        table = Table(rows, colWidths=[3 * cm, 3 * cm, 10 * cm], repeatRows=1)
        table.setStyle(TableStyle([("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold"),
                                   ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#dde5f0")),
                                   ("LINEBELOW", (0, 0), (-1, 0), 1, colors.black),
                                   ("ROWBACKGROUNDS", (0, 1), (-1, -1), [colors.white, colors.HexColor("#f4f4f4")])]))
        story.append(table)
        SimpleDocTemplate(out, pagesize=A4, title="Currencies").build(story)
    elif kind == "releases":
        with open("/usr/share/distro-info/debian.csv", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        story += [Paragraph("Debian releases", styles["Title"]),
                  Paragraph("Every release of Debian with its version, code name and dates. See "
                            '<a href="https://www.debian.org/releases/" color="blue">the releases page</a> for '
                            "more.", styles["BodyText"]), Spacer(1, 12)]
        table = Table(rows, repeatRows=1)
        table.setStyle(TableStyle([("GRID", (0, 0), (-1, -1), 0.5, colors.grey), ("FONTSIZE", (0, 0), (-1, -1), 8),
                                   ("FONTNAME", (0, 0), (-1, 0), "Helvetica-Bold")]))
        story.append(table)
        SimpleDocTemplate(out, pagesize=landscape(A4), title="Debian releases").build(story)
    else:  # a licence: headings, a contents list linking to them, paragraphs; Apache's in two columns
        text = read_text(LICENSES + kind)
        paragraphs = [" ".join(p.split()) for p in text.split("\n\n") if p.strip()]
        heading = re.compile(r"^(?:\d+\.|[A-Z][A-Z ,]+$|TERMS|END OF|APPENDIX|How to Apply)")
        headings = [(i, p) for i, p in enumerate(paragraphs) if len(p) < 80 and heading.match(p)]
        story.append(Paragraph(esc(paragraphs[0]), styles["Title"]))
        story.append(Paragraph("Contents", styles["Heading2"]))
        for n, (i, p) in enumerate(headings[:30]):
            story.append(Paragraph('<a href="#h%d" color="blue">%s</a>' % (n, esc(p)), styles["Normal"]))
        marks = {i: n for n, (i, _) in enumerate(headings[:30])}
        for i, p in enumerate(paragraphs[1:], 1):
            if i in marks:
                story.append(Paragraph('<a name="h%d"/>%s' % (marks[i], esc(p)), styles["Heading3"]))
            else:
                story.append(Paragraph(re.sub(r"(https?://[^\s<>]+[^\s<>.,;)])", r'<a href="\1" color="blue">\1</a>',
                                              esc(p)), styles["BodyText"]))
        if kind == "Apache-2.0":
            doc = BaseDocTemplate(out, pagesize=A4, title=paragraphs[0])
            w = (doc.width - 0.8 * cm) / 2
            doc.addPageTemplates([PageTemplate(frames=[
                Frame(doc.leftMargin, doc.bottomMargin, w, doc.height, id="left"),
                Frame(doc.leftMargin + w + 0.8 * cm, doc.bottomMargin, w, doc.height, id="right")])])
            doc.build(story)
        else:
            SimpleDocTemplate(out, pagesize=A4, title=paragraphs[0]).build(story)


REPORTLAB = ["currencies", "releases", "GPL-3", "Apache-2.0", "MPL-2.0", "LGPL-3"]


def slides(src):
    """(title, [points]) of slides from a Markdown or reStructuredText document: a slide a section,
    its paragraphs as points (code, markup lines and tables aside)."""
    text = read_text(src)
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    lines = text.splitlines()
    out, title, para = [], None, []

    def flush():
        if para and title is not None:
            point = re.sub(r"[`*]|:\w+:|\[([^\]]*)\]\[?[^\]]*\]?", r"\1", " ".join(para)).strip()
            if len(point) > 20:
                out[-1][1].append(point[:220].rsplit(" ", 1)[0] + ("…" if len(point) > 220 else ""))
        para.clear()

    for i, line in enumerate(lines):
        underline = i + 1 < len(lines) and re.fullmatch(r"([=\-~^*])\1{3,}", lines[i + 1].strip() or "x")
        if line.startswith("#") or (underline and line.strip() and not line.startswith(" ")):
            flush()
            title = line.lstrip("#").strip()
            out.append((title, []))
        elif re.fullmatch(r"([=\-~^*])\1{3,}", line.strip() or "x") or line.startswith(("  ", "..", "|", ">")):
            flush()
        elif not line.strip():
            flush()
        else:
            para.append(line.strip())
    flush()
    return [(t, p[:5]) for t, p in out if p][:14]


def fodp(src, path):
    """A flat OpenDocument presentation of a document's slides: a title band on each slide and
    its points in a list below."""
    esc = html.escape
    pages = []
    for n, (title, points) in enumerate(slides(src)):
        items = "".join('<text:list-item><text:p text:style-name="P">%s</text:p></text:list-item>' % esc(p)
                        for p in points)
        pages.append(
            '<draw:page draw:name="s%d" draw:master-page-name="Default" draw:style-name="dp">'
            '<draw:rect draw:style-name="band" svg:x="0cm" svg:y="0cm" svg:width="28cm" svg:height="3.2cm"/>'
            '<draw:frame presentation:class="title" svg:x="1.2cm" svg:y="0.5cm" svg:width="25.6cm" svg:height="2.2cm">'
            '<draw:text-box><text:p text:style-name="T">%s</text:p></draw:text-box></draw:frame>'
            '<draw:frame presentation:class="outline" svg:x="1.2cm" svg:y="3.8cm" svg:width="25.6cm" svg:height="11cm">'
            '<draw:text-box><text:list text:style-name="L">%s</text:list></draw:text-box></draw:frame>'
            '</draw:page>' % (n, esc(title), items))
    ns = " ".join('xmlns:%s="urn:oasis:names:tc:opendocument:xmlns:%s"' % kv for kv in (
        ("office", "office:1.0"), ("style", "style:1.0"), ("text", "text:1.0"), ("draw", "drawing:1.0"),
        ("fo", "xsl-fo-compatible:1.0"), ("svg", "svg-compatible:1.0"), ("presentation", "presentation:1.0")))
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document %s office:version="1.2" '
                'office:mimetype="application/vnd.oasis.opendocument.presentation">'
                '<office:automatic-styles>'
                '<style:page-layout style:name="PM"><style:page-layout-properties fo:page-width="28cm" '
                'fo:page-height="15.75cm" fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" '
                'fo:margin-right="0cm" style:print-orientation="landscape"/></style:page-layout>'
                '<style:style style:name="dp" style:family="drawing-page"/>'
                '<style:style style:name="band" style:family="graphic"><style:graphic-properties draw:stroke="none" '
                'draw:fill="solid" draw:fill-color="#1f3b73"/></style:style>'
                '<style:style style:name="T" style:family="paragraph"><style:text-properties fo:font-size="30pt" '
                'fo:font-weight="bold" fo:color="#ffffff" style:font-name="DejaVu Sans"/></style:style>'
                '<style:style style:name="P" style:family="paragraph"><style:paragraph-properties '
                'fo:margin-bottom="0.3cm"/><style:text-properties fo:font-size="17pt" fo:color="#222222"/></style:style>'
                '<text:list-style style:name="L"><text:list-level-style-bullet text:level="1" text:bullet-char="•">'
                '<style:list-level-properties text:space-before="0.3cm" text:min-label-width="0.8cm"/>'
                '</text:list-level-style-bullet></text:list-style>'
                '</office:automatic-styles><office:master-styles><style:master-page style:name="Default" '
                'style:page-layout-name="PM"/></office:master-styles><office:body><office:presentation>%s'
                '</office:presentation></office:body></office:document>\n' % (ns, "".join(pages)))


def impress(srcs, outdir, tmp):
    """One LibreOffice for the list (its own profile, so that it runs beside the others)."""
    profile = tempfile.mkdtemp(dir=tmp)
    for src in srcs:
        work = tempfile.mkdtemp(dir=tmp)
        name = short(src) if src.endswith(".otp") else "slides-" + short(src.replace(".rst.txt", ""))
        copy = os.path.join(work, name + (".otp" if src.endswith(".otp") else ".fodp"))
        if src.endswith(".otp"):
            shutil.copy(src, copy)
        else:
            fodp(src, copy)
        run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to",
             "pdf:impress_pdf_Export", "--outdir", work, copy])
        placed(os.path.join(work, name + ".pdf"), os.path.join(outdir, name + ".pdf"))


def inkscape(src, out):
    # The drawing's whole area: a tutorial's page box holds only its first lines.
    run(["inkscape", "--export-type=pdf", "--export-area-drawing", "--export-filename=" + out, src],
        env=dict(os.environ, HOME=tempfile.gettempdir()))


def pages(path):
    out = run(["pdfinfo", path]).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return 0


PRODUCERS = ["weasyprint", "wkhtmltopdf", "reportlab", "ocrmypdf", "tesseract", "xelatex", "lualatex", "enscript",
             "a2ps", "texinfo", "dblatex", "fop", "impress", "inkscape", "chromium", "writer", "calc", "gropdf", "grops",
             "ghostscript", "cairo", "tex"]


def build(out_root, producers, workers):
    tmp = tempfile.mkdtemp(prefix="pdf-corpus-")
    jobs = []  # (producer, callable): the newer producers first

    def add(producer, name, fn):
        target = os.path.join(out_root, producer, name + ".pdf")
        if producer in producers and fresh(target):
            jobs.append((producer, lambda: fn(target)))

    def add_list(producer, fn, srcs, name):
        todo = [s for s in srcs if os.path.isfile(s) and fresh(os.path.join(out_root, producer, name(s) + ".pdf"))]
        if producer in producers and todo:
            jobs.append((producer, lambda: fn(todo, os.path.join(out_root, producer))))

    def exists(src):
        return os.path.isfile(src.split(":", 1)[1]) if src.startswith("csv:") else \
            bool(man_source(src[4:])) if src.startswith("man:") else os.path.isfile(src)

    for src in WEASYPRINT:
        if os.path.isfile(src):
            add("weasyprint", short(src), lambda t, s=src: weasyprint(s, t))
    for src in WKHTMLTOPDF:
        if os.path.isfile(src):
            add("wkhtmltopdf", short(src), lambda t, s=src: wkhtmltopdf(s, t))
    for kind in REPORTLAB:
        add("reportlab", short(kind), lambda t, k=kind: reportlab(k, t))
    for producer, scans, fn in (("ocrmypdf", SCANS_OCRMYPDF, ocrmypdf), ("tesseract", SCANS_TESSERACT, tesseract)):
        for i, (src, first, last) in enumerate(scans):
            if exists(src):
                add(producer, "scan-" + short(src.replace("man:", "")), lambda t, s=src, a=first, b=last, i=i, f=fn:
                    f(s, a, b, t, tmp, i))
    for producer, docs in (("xelatex", XELATEX), ("lualatex", LUALATEX)):
        for src, reader, docclass, options in docs:
            if os.path.isfile(src):
                add(producer, short(src) + ("-" + docclass if docclass else ""),
                    lambda t, s=src, r=reader, e=producer, d=docclass, o=options: pandoc_pdf(s, r, e, d, o, t, tmp))
    for producer, docs in (("enscript", ENSCRIPT), ("a2ps", A2PS)):
        for src, options in docs:
            if os.path.isfile(src):
                add(producer, short(src), lambda t, s=src, p=producer, o=options: text_printout(s, p, o, t, tmp))
    for src, reader in TEXINFO:
        if os.path.isfile(src):
            add("texinfo", short(src), lambda t, s=src, r=reader: texi2pdf(s, r, t, tmp))
    for producer, docs, fn in (("dblatex", DOCBOOK, dblatex), ("fop", FOP, fop)):
        for src, reader in docs:
            if exists(src):
                add(producer, short(src.replace("csv:", "")), lambda t, s=src, r=reader, f=fn: f(s, r, t, tmp))
    add_list("impress", lambda srcs, outdir: impress(srcs, outdir, tmp), IMPRESS_TEMPLATES + IMPRESS_SLIDES,
             lambda s: short(s) if s.endswith(".otp") else "slides-" + short(s.replace(".rst.txt", "")))
    for src in INKSCAPE:
        if os.path.isfile(src):
            add("inkscape", short(src), lambda t, s=src: inkscape(s, t))

    for src in CHROMIUM:
        if os.path.isfile(src):
            add("chromium", short(src), lambda t, s=src: chromium(s, t, tmp))
    # Office documents: one LibreOffice a list, the lists side by side.
    add_list("writer", lambda srcs, outdir: office(srcs, outdir, tmp, False), WRITER, short)
    add_list("writer", lambda srcs, outdir: office(srcs, outdir, tmp, False, True),
             [s for s in WRITER if os.path.isfile(s) and not s.endswith((".html", ".docx", ".odt", ".ott")) and
              open(s, "rb").read(4096).isascii()], lambda s: short(s) + "-prose")
    add_list("calc", lambda srcs, outdir: office(srcs, outdir, tmp, True), CALC, short)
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
    for producer in producers:
        os.makedirs(os.path.join(out_root, producer), exist_ok=True)

    left = collections.Counter(producer for producer, _ in jobs)
    lock = threading.Lock()

    def done(producer):
        # pdftocairo redraws PDFs the others made, so cairo's READY waits for them.
        if producer != "cairo":
            ready(out_root, producer)

    def one(producer, fn):
        try:
            fn()
        except Exception as error:  # one document that does not build leaves the others
            print("failed (%s): %s" % (producer, error), file=sys.stderr, flush=True)
        with lock:
            left[producer] -= 1
            finished = left[producer] == 0
        if finished:
            done(producer)

    for producer in producers:
        if not left[producer]:
            done(producer)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for future in [pool.submit(one, producer, fn) for producer, fn in jobs]:
            future.result()
    if "cairo" in producers:
        for src, name in CAIRO_PDFS:
            path = src if src.startswith("/") else os.path.join(out_root, src)
            target = os.path.join(out_root, "cairo", "pdftocairo-" + name + ".pdf")
            if os.path.isfile(path) and fresh(target):
                run(["pdftocairo", "-pdf", path, target])
        ready(out_root, "cairo")
    shutil.rmtree(tmp, ignore_errors=True)


def ready(out_root, producer):
    """Drops the producer's files that did not come out whole and writes its READY: its documents
    are done and can be read while the others build."""
    folder = os.path.join(out_root, producer)
    files = total = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.pdf"))):
        n = pages(path)
        if n == 0:
            os.remove(path)
            continue
        files, total = files + 1, total + n
    with open(os.path.join(folder, "READY"), "w") as f:
        f.write("%d files, %d pages\n" % (files, total))
    print("ready: %-12s %3d files %5d pages" % (producer, files, total), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "..", "build", "pdf-corpus"))
    parser.add_argument("--producer", action="append", help="build only these producers")
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--jobs", type=int, default=4, help="documents built side by side")
    args = parser.parse_args()
    out_root = os.path.abspath(args.out)
    unknown = set(args.producer or ()) - set(PRODUCERS)
    if unknown:
        parser.error("no such producer: " + ", ".join(sorted(unknown)))
    producers = [p for p in PRODUCERS if p in (args.producer or PRODUCERS)]
    if not args.no_install:
        install()
    build(out_root, producers, args.jobs)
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
