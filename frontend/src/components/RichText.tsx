// Source or translated text as the document view shows it (see lib/inlineText).
import type { ReactNode } from "react";
import { parseInline, reflowMarkdownText, reflowPlainText, type InlinePiece } from "../lib/inlineText";

function render(pieces: InlinePiece[], key = ""): ReactNode[] {
  return pieces.map((p, i) => {
    const k = `${key}${i}`;
    switch (p.kind) {
      case "text":
        return p.text;
      case "code":
        return <code key={k}>{p.text}</code>;
      case "strong":
        return <strong key={k}>{render(p.children, `${k}-`)}</strong>;
      case "em":
        return <em key={k}>{render(p.children, `${k}-`)}</em>;
      case "link":
        return (
          <span key={k} className="md-link" title={p.href}>
            {render(p.children, `${k}-`)}
          </span>
        );
    }
  });
}

// `verbatim`: a block kept as written (code, comments...), shown line for line.
export function RichText({ text, format, verbatim = false }: { text: string; format: string; verbatim?: boolean }) {
  if (verbatim) return <>{text}</>;
  if (format === "markdown") return <>{render(parseInline(reflowMarkdownText(text)))}</>;
  if (format === "txt") return <>{reflowPlainText(text)}</>;
  return <>{text}</>;
}
