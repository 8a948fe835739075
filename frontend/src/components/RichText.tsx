// Source or translated text as the document view shows it (see lib/inlineText).
import type { ReactNode } from "react";
import { parseInline, reflowPlainText, type InlinePiece } from "../lib/inlineText";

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

export function RichText({ text, format }: { text: string; format: string }) {
  if (format === "markdown") return <>{render(parseInline(text))}</>;
  if (format === "txt") return <>{reflowPlainText(text)}</>;
  return <>{text}</>;
}
