// Saved revisions of the open file: what its translations were before a re-translation
// or a language change.
import { useState } from "react";
import type { Segment, TranslationRevision } from "../../bridge/records";
import { formatTime } from "../../lib/format";
import { languageLabel } from "../../lib/languages";

const REASON: Record<string, string> = {
  "file-retranslation": "整篇重新翻译前",
  "selection-retranslation": "所选段落重新翻译前",
  "language-change": "更改语言前",
};

export function RevisionsPanel({
  revisions,
  segments,
  onClose,
}: {
  revisions: TranslationRevision[];
  segments: Segment[];
  onClose: () => void;
}) {
  const [open, setOpen] = useState<string | null>(null);
  const sourceOf = new Map(segments.map((s) => [s.id, s.sourceText]));
  const list = [...revisions].sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  return (
    <aside className="revisions" aria-label="历史版本">
      <div className="revisions-head">
        <h2>历史版本</h2>
        <button className="icon-button" aria-label="关闭历史版本" onClick={onClose}>
          ×
        </button>
      </div>
      {list.length === 0 ? (
        <p className="hint">还没有历史版本。重新翻译或更改语言前会自动保存一份。</p>
      ) : (
        <ul className="revision-list">
          {list.map((r, i) => {
            const entries = Object.entries(r.segmentTranslations);
            return (
              <li key={`${r.id}-${i}`} className="revision">
                <button className="revision-title" onClick={() => setOpen(open === r.id ? null : r.id)} aria-expanded={open === r.id}>
                  <span>{REASON[r.reason] ?? r.reason}</span>
                  <span className="hint">
                    {formatTime(r.createdAt)} · {languageLabel(r.sourceLang)} → {languageLabel(r.targetLang)} · {entries.length} 段
                  </span>
                </button>
                {open === r.id ? (
                  <dl className="revision-body">
                    {entries.map(([id, text]) => (
                      <div key={id} className="revision-entry">
                        <dt>{sourceOf.get(id) ?? id}</dt>
                        <dd>{text}</dd>
                      </div>
                    ))}
                  </dl>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
