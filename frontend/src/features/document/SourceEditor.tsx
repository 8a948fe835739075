// The TXT source editor: paragraphs are separated by blank lines; saving re-cuts the
// file into segments.
import { useState } from "react";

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
  const [text, setText] = useState(initial);
  return (
    <section className="source-editor" aria-label="原文编辑器">
      <div className="source-editor-head">
        <h2>编辑原文</h2>
        <span className="hint">段落之间空一行。保存后重新切分段落。</span>
      </div>
      <textarea
        className="input textarea source-textarea"
        autoFocus
        value={text}
        aria-label="原文"
        placeholder="在此输入或粘贴要翻译的文字…"
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            onSave(text);
          }
        }}
      />
      <div className="editor-actions">
        <button className="button" onClick={onClose} disabled={saving}>
          关闭
        </button>
        <button className="button button-primary" onClick={() => onSave(text)} disabled={saving || text === initial}>
          {saving ? "保存中…" : "保存原文"}
        </button>
      </div>
    </section>
  );
}
