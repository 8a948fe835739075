// Saved revisions of the open file: what its translations were before a re-translation
// or a language change, segment by segment in document order, with today's text beside
// every translation the revision no longer matches. A revision in today's target language
// puts a saved translation back, one segment or every segment left without text.
import { useState } from "react";
import { RichText } from "../../components/RichText";
import { useEscapeCloses, useReturnFocus } from "../../components/returnFocus";
import type { Segment, TranslationRevision, TranslationSegment } from "../../bridge/records";
import { formatTime } from "../../lib/format";
import { languageLabel } from "../../lib/languages";

const REASON: Record<string, string> = {
  "file-retranslation": "整篇重新翻译前",
  "selection-retranslation": "所选段落重新翻译前",
  "language-change": "更改语言前",
};

export interface RevisionEntry {
  segmentId: string;
  source: string;
  saved: string;
  current: string | null;
  changed: boolean;
}

// A revision's entries in the order their segments stand in the document; entries whose
// segment is gone come last, in their stored order.
export function revisionEntries(
  revision: TranslationRevision,
  segments: readonly Segment[],
  current: readonly TranslationSegment[],
): RevisionEntry[] {
  const position = new Map(
    [...segments]
      .sort(
        (a, b) =>
          (a.blockOrder ?? a.order) - (b.blockOrder ?? b.order) ||
          (a.segmentIndexInBlock ?? 0) - (b.segmentIndexInBlock ?? 0) ||
          a.order - b.order,
      )
      .map((s, i) => [s.id, { i, source: s.sourceText }]),
  );
  const now = new Map(current.map((t) => [t.sourceSegmentId, t.translatedText]));
  return Object.entries(revision.segmentTranslations)
    .map(([segmentId, saved], stored) => ({ segmentId, saved, stored, at: position.get(segmentId) }))
    .sort((a, b) => (a.at?.i ?? Infinity) - (b.at?.i ?? Infinity) || a.stored - b.stored)
    .map(({ segmentId, saved, at }) => {
      const text = now.get(segmentId) ?? null;
      return { segmentId, source: at?.source ?? segmentId, saved, current: text, changed: text !== saved };
    });
}

export interface RestoredText {
  segmentId: string;
  text: string;
}

// The entries of a revision that "restore all" puts back: those whose segment has no text now.
export function emptiedEntries(entries: readonly RevisionEntry[]): RestoredText[] {
  return entries
    .filter((e) => e.changed && !e.current?.trim() && e.saved.trim())
    .map((e) => ({ segmentId: e.segmentId, text: e.saved }));
}

export function RevisionsPanel({
  revisions,
  segments,
  translations,
  targetLang,
  format = "",
  onRestore,
  onClose,
}: {
  revisions: TranslationRevision[];
  segments: Segment[];
  translations: TranslationSegment[];
  targetLang: string;
  // The file's format: texts read as the segment list shows them.
  format?: string;
  // Absent while the translation cannot be saved (a run goes on).
  onRestore?: (texts: RestoredText[]) => void;
  onClose: () => void;
}) {
  const [open, setOpen] = useState<string | null>(null);
  useReturnFocus();
  useEscapeCloses(onClose);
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
            const entries = revisionEntries(r, segments, translations);
            const changed = entries.filter((e) => e.changed).length;
            // A revision of another language would put the wrong language back.
            const restore = r.targetLang === targetLang ? onRestore : undefined;
            const emptied = emptiedEntries(entries);
            return (
              <li key={`${r.id}-${i}`} className="revision">
                <button
                  className="revision-title"
                  onClick={() => setOpen(open === r.id ? null : r.id)}
                  aria-expanded={open === r.id}
                >
                  <span>{REASON[r.reason] ?? r.reason}</span>
                  <span className="hint">
                    {formatTime(r.createdAt)} · {languageLabel(r.sourceLang)} → {languageLabel(r.targetLang)} ·{" "}
                    {entries.length} 段{changed ? `，其中 ${changed} 段已改变` : ""}
                  </span>
                </button>
                {open === r.id ? (
                  <>
                    {restore && emptied.length ? (
                      <button className="button" onClick={() => restore(emptied)}>
                        恢复原译文（{emptied.length} 段现在没有译文）
                      </button>
                    ) : null}
                    <dl className="revision-body">
                      {entries.map((e) => (
                        <div key={e.segmentId} className={`revision-entry${e.changed ? " changed" : ""}`}>
                          <dt>
                            <RichText text={e.source} format={format} />
                          </dt>
                          <dd>
                            <RichText text={e.saved} format={format} />
                          </dd>
                          {e.changed && e.current ? (
                            <dd className="revision-now">
                              现在：
                              <RichText text={e.current} format={format} />
                            </dd>
                          ) : null}
                          {e.changed && restore ? (
                            <dd>
                              <button
                                className="link-button"
                                onClick={() => restore([{ segmentId: e.segmentId, text: e.saved }])}
                              >
                                恢复这一段
                              </button>
                            </dd>
                          ) : null}
                        </div>
                      ))}
                    </dl>
                  </>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
