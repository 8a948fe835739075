// The TXT source editor: paragraphs are separated by blank lines; saving re-cuts the
// file into segments. The web view lays out a text area's whole text at once (about a second
// for every 800 KB), so a long text is edited in parts of a few hundred paragraphs, each its own
// text area, of which only those on screen are in the page; saving joins them again.
import {
  measureElement as measuredSize,
  observeElementRect,
  useVirtualizer,
  type Virtualizer,
} from "@tanstack/react-virtual";
import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";

// Above this size the text is edited in parts.
export const LONG_SOURCE_CHARS = 200_000;
const PART_PARAGRAPHS = 200;
const ESTIMATED_LINE_PX = 26;

// The text cut after every PART_PARAGRAPHS-th paragraph; joined with a blank line they are the
// text again.
export function sourceParts(text: string): string[] {
  const paragraphs = text.split("\n\n");
  const parts: string[] = [];
  for (let i = 0; i < paragraphs.length; i += PART_PARAGRAPHS)
    parts.push(paragraphs.slice(i, i + PART_PARAGRAPHS).join("\n\n"));
  return parts;
}

export function SourceEditor({
  initial,
  onSave,
  onClose,
  saving,
}: {
  initial: string;
  onSave: (contents: string) => void;
  onClose: () => void;
  saving: boolean;
}) {
  const long = initial.length > LONG_SOURCE_CHARS;
  const [text, setText] = useState(initial);
  const initialParts = useMemo(() => (long ? sourceParts(initial) : null), [long, initial]);
  const [parts, setParts] = useState<string[] | null>(initialParts);
  const current = () => (parts ? parts.join("\n\n") : text);
  const changed = parts && initialParts ? parts.some((p, i) => p !== initialParts[i]) : text !== initial;
  const save = () => onSave(current());
  const saveKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      save();
    }
  };
  return (
    <section className="source-editor" aria-label="原文编辑器">
      <div className="source-editor-head">
        <h2>编辑原文</h2>
        <span className="hint">段落之间空一行。保存后重新切分段落。</span>
      </div>
      {parts ? (
        <SourceParts parts={parts} onChange={setParts} onKeyDown={saveKey} />
      ) : (
        <textarea
          className="input textarea source-textarea"
          autoFocus
          value={text}
          aria-label="原文"
          placeholder="在此输入或粘贴要翻译的文字…"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={saveKey}
        />
      )}
      <div className="editor-actions">
        <button className="button" onClick={onClose} disabled={saving}>
          关闭
        </button>
        <button className="button button-primary" onClick={save} disabled={saving || !changed}>
          {saving ? "保存中…" : "保存原文"}
        </button>
      </div>
    </section>
  );
}

// A box not laid out yet counts as the window's height, so the first parts are there at once.
const observeRect = (
  instance: Virtualizer<HTMLDivElement, Element>,
  cb: (r: { width: number; height: number }) => void,
) => observeElementRect(instance, (r) => cb(r.height > 0 ? r : { width: r.width, height: window.innerHeight }));

function SourceParts({
  parts,
  onChange,
  onKeyDown,
}: {
  parts: string[];
  onChange: (parts: string[]) => void;
  onKeyDown: (e: KeyboardEvent) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const estimates = useMemo(() => parts.map((p) => (p.split("\n").length + 2) * ESTIMATED_LINE_PX), [parts]);
  const virtualizer = useVirtualizer({
    count: parts.length,
    getScrollElement: () => box.current,
    estimateSize: (i) => estimates[i] ?? ESTIMATED_LINE_PX,
    overscan: 1,
    observeElementRect: observeRect,
    // Unmeasured (a page that lays nothing out): its estimate.
    measureElement: (el, entry, instance) =>
      measuredSize(el, entry, instance) || estimates[Number(el.getAttribute("data-index"))] || ESTIMATED_LINE_PX,
  });
  return (
    <div className="input source-textarea source-parts" ref={box} role="group" aria-label="原文">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            style={{
              position: "absolute",
              top: 0,
              left: 0,
              right: 0,
              paddingBottom: "1.6em",
              transform: `translateY(${item.start}px)`,
            }}
          >
            <SourcePart
              text={parts[item.index]}
              label={`原文第 ${item.index + 1} 部分`}
              autoFocus={item.index === 0}
              onKeyDown={onKeyDown}
              onChange={(value) => onChange(parts.map((p, i) => (i === item.index ? value : p)))}
            />
          </div>
        ))}
      </div>
    </div>
  );
}

// A part's text area grows with its text: the outer box scrolls, not each part.
function SourcePart({
  text,
  label,
  autoFocus,
  onChange,
  onKeyDown,
}: {
  text: string;
  label: string;
  autoFocus: boolean;
  onChange: (text: string) => void;
  onKeyDown: (e: KeyboardEvent) => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [text]);
  return (
    <textarea
      ref={area}
      className="source-part"
      aria-label={label}
      autoFocus={autoFocus}
      spellCheck={false}
      value={text}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={onKeyDown}
    />
  );
}
