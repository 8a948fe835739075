// How source and translated text read in the document view. The stored text never changes:
// a plain-text paragraph that the file broke over several lines reads as one flowing
// paragraph, and Markdown's inline markup (bold, emphasis, code, links) is shown rendered.

export function reflowPlainText(text: string): string {
  return text
    .split(/\n[ \t]*\n/)
    .map((paragraph) => paragraph.replace(/[ \t]*\n[ \t]*/g, " "))
    .join("\n\n");
}

// A Markdown paragraph, list item or quote reads the same way: its wrapped lines flow into one,
// except where the writer asked for a hard break (two spaces or a backslash at the line's end).
export function reflowMarkdownText(text: string): string {
  return text
    .split(/\n[ \t]*\n/)
    .map((paragraph) =>
      paragraph.replace(/( {2,}|\\)\n[ \t]*|[ \t]*\n[ \t]*/g, (_all, hard?: string) => (hard ? "\n" : " ")),
    )
    .join("\n\n");
}

export type InlinePiece =
  | { kind: "text"; text: string }
  | { kind: "strong"; children: InlinePiece[] }
  | { kind: "em"; children: InlinePiece[] }
  | { kind: "code"; text: string }
  | { kind: "link"; href: string; children: InlinePiece[] };

// A small reader of Markdown's inline markup: code spans first (their content is literal),
// then links, strong and emphasis, which may nest. Anything that does not close reads as
// the characters it is.
export function parseInline(text: string): InlinePiece[] {
  const out: InlinePiece[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\\" && i + 1 < text.length && /[\\`*_[\]()#!~-]/.test(text[i + 1])) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (c === "`") {
      let run = 1;
      while (text[i + run] === "`") run++;
      const fence = "`".repeat(run);
      const end = text.indexOf(fence, i + run);
      if (end > i + run - 1 && end !== -1) {
        flush();
        out.push({ kind: "code", text: text.slice(i + run, end).replace(/^ (.*) $/s, "$1") });
        i = end + run;
        continue;
      }
      plain += fence;
      i += run;
      continue;
    }
    if (c === "[") {
      const close = findClosing(text, i + 1, "]");
      if (close !== -1 && text[close + 1] === "(") {
        const paren = text.indexOf(")", close + 2);
        if (paren !== -1) {
          flush();
          out.push({
            kind: "link",
            href: text.slice(close + 2, paren).trim(),
            children: parseInline(text.slice(i + 1, close)),
          });
          i = paren + 1;
          continue;
        }
      }
      // A reference link, full ("[text][label]") or collapsed ("[text][]"): its target is
      // defined elsewhere in the file, so it shows as a link named by its label.
      if (close !== -1 && text[close + 1] === "[") {
        const end = findClosing(text, close + 2, "]");
        if (end !== -1 && !text.slice(close + 2, end).includes("[")) {
          flush();
          const label = (text.slice(close + 2, end).trim() || text.slice(i + 1, close)).replace(/`/g, "");
          out.push({ kind: "link", href: label, children: parseInline(text.slice(i + 1, close)) });
          i = end + 1;
          continue;
        }
      }
    }
    if ((c === "*" || c === "_") && text[i + 1] === c) {
      const end = text.indexOf(c + c, i + 2);
      if (end > i + 2 && !/\s/.test(text[i + 2]) && !/\s/.test(text[end - 1])) {
        flush();
        out.push({ kind: "strong", children: parseInline(text.slice(i + 2, end)) });
        i = end + 2;
        continue;
      }
    }
    if (c === "*" || (c === "_" && !/[\p{L}\p{N}]/u.test(text[i - 1] ?? ""))) {
      const end = findEmphasisEnd(text, i + 1, c);
      if (end !== -1) {
        flush();
        out.push({ kind: "em", children: parseInline(text.slice(i + 1, end)) });
        i = end + 1;
        continue;
      }
    }
    plain += c;
    i++;
  }
  flush();
  return out;
}

function findClosing(text: string, from: number, close: string): number {
  for (let j = from; j < text.length; j++) {
    if (text[j] === "\\") j++;
    else if (text[j] === close) return j;
  }
  return -1;
}

function findEmphasisEnd(text: string, from: number, mark: string): number {
  if (from >= text.length || /\s/.test(text[from]) || text[from] === mark) return -1;
  for (let j = from + 1; j < text.length; j++) {
    if (text[j] === mark && text[j + 1] !== mark && !/\s/.test(text[j - 1])) {
      if (mark === "_" && /[\p{L}\p{N}]/u.test(text[j + 1] ?? "")) continue;
      return j;
    }
  }
  return -1;
}

// The text a piece list reads as, without markup (for titles and tests).
export function plainOf(pieces: InlinePiece[]): string {
  return pieces.map((p) => (p.kind === "text" || p.kind === "code" ? p.text : plainOf(p.children))).join("");
}
