// The segments of the open file, each beside its translation, with its status. Arrow keys
// (or j / k) move between segments, Enter edits a translation, Space selects a segment.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { userText } from "../../bridge";
import { RichText } from "../../components/RichText";
import { StatusBadge } from "../../components/StatusBadge";
import { runErrorText } from "../../lib/runProgress";
import { humanize } from "../../lib/messages";
import { MessageText } from "../../components/ErrorNotice";
import type { DocumentRow } from "../../lib/segments";

interface Props {
  rows: DocumentRow[];
  selected: ReadonlySet<string>;
  onToggle: (segmentId: string) => void;
  editable: boolean;
  onSaveEdit: (segmentId: string, text: string) => Promise<boolean>;
  // The document's format: Markdown shows its inline markup rendered, plain text reflowed.
  format?: string;
  // The run's own error, already shown in the run bar: rows that failed with it say no more.
  runError?: string | null;
}

export function SegmentList({ rows, selected, onToggle, editable, onSaveEdit, format = "", runError }: Props) {
  const [focusIndex, setFocusIndex] = useState(0);
  const [editing, setEditing] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (focusIndex >= rows.length && rows.length > 0) setFocusIndex(rows.length - 1);
  }, [rows.length, focusIndex]);

  const focusRow = (index: number) => {
    const clamped = Math.max(0, Math.min(rows.length - 1, index));
    setFocusIndex(clamped);
    list.current?.querySelector<HTMLElement>(`[data-row-index="${clamped}"]`)?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>, index: number, row: DocumentRow) => {
    if (editing) return;
    if (e.key === "ArrowDown" || e.key === "j") {
      e.preventDefault();
      focusRow(index + 1);
    } else if (e.key === "ArrowUp" || e.key === "k") {
      e.preventDefault();
      focusRow(index - 1);
    } else if (e.key === "Home") {
      e.preventDefault();
      focusRow(0);
    } else if (e.key === "End") {
      e.preventDefault();
      focusRow(rows.length - 1);
    } else if (e.key === " " && row.segment && row.status !== "skipped") {
      e.preventDefault();
      onToggle(row.segment.id);
    } else if (e.key === "Enter" && row.segment && editable && row.status !== "skipped") {
      e.preventDefault();
      setEditing(row.segment.id);
    }
  };

  if (rows.length === 0) {
    return <div className="empty-state">这个文件还没有可翻译的段落。</div>;
  }

  return (
    <div className="segment-list" ref={list} role="list" aria-label="段落与译文">
      <div className="segment-head" aria-hidden="true">
        <span />
        <span>原文</span>
        <span>译文</span>
      </div>
      {rows.map((row, index) => {
        const id = row.segment?.id;
        // Said as the run bar says it: the network library's English becomes Chinese, with details.
        const rowError = row.error ? runErrorText(userText(row.error)) : null;
        const ownError = rowError && rowError !== runError ? rowError : null;
        const isSelected = !!id && selected.has(id);
        return (
          <div
            key={row.key}
            role="listitem"
            className={`segment-row status-${row.status}${isSelected ? " selected" : ""} kind-${row.blockType}`}
            tabIndex={index === focusIndex ? 0 : -1}
            data-row-index={index}
            data-segment-id={id ?? ""}
            onFocus={() => setFocusIndex(index)}
            onKeyDown={(e) => onKeyDown(e, index, row)}
          >
            <div className="segment-check">
              {row.segment && row.status !== "skipped" ? (
                <input
                  type="checkbox"
                  tabIndex={-1}
                  aria-label="选择此段"
                  checked={isSelected}
                  onChange={() => onToggle(row.segment!.id)}
                />
              ) : null}
            </div>
            <div className="segment-source">
              <RichText text={row.sourceText} format={format} verbatim={row.status === "skipped"} />
            </div>
            <div className="segment-target">
              {editing === id && row.segment ? (
                <TranslationEditor
                  initial={row.translatedText ?? ""}
                  onCancel={() => {
                    setEditing(null);
                    focusRow(index);
                  }}
                  onSave={async (text) => {
                    if (await onSaveEdit(row.segment!.id, text)) {
                      setEditing(null);
                      focusRow(index);
                    }
                  }}
                />
              ) : (
                <div
                  className={`segment-translation${row.translatedText ? "" : " placeholder"}`}
                  onDoubleClick={() =>
                    editable && row.segment && row.status !== "skipped" && setEditing(row.segment.id)
                  }
                >
                  {row.translatedText !== null ? (
                    <RichText text={row.translatedText} format={format} />
                  ) : row.status === "skipped" ? (
                    "（不翻译）"
                  ) : row.status === "translating" ? (
                    "翻译中…"
                  ) : row.status === "interrupted" ? (
                    "上次翻译被中断"
                  ) : (
                    "尚无译文"
                  )}
                </div>
              )}
              <div className="segment-meta">
                <StatusBadge status={row.status} title={rowError ? humanize(rowError).text : undefined} />
                {ownError ? <MessageText text={ownError} className="segment-error" /> : null}
                {editable && row.segment && row.status !== "skipped" && editing !== id ? (
                  <button className="link-button" onClick={() => setEditing(row.segment!.id)}>
                    编辑
                  </button>
                ) : null}
              </div>
            </div>
          </div>
        );
      })}
    </div>
  );
}

function TranslationEditor({
  initial,
  onSave,
  onCancel,
}: {
  initial: string;
  onSave: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    await onSave(text);
    setSaving(false);
  };
  return (
    <div className="translation-editor">
      <textarea
        className="input textarea"
        autoFocus
        value={text}
        aria-label="编辑译文"
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void save();
          }
        }}
      />
      <div className="editor-actions">
        <span className="hint">Ctrl+Enter 保存，Esc 取消</span>
        <button className="button" onClick={onCancel} disabled={saving}>
          取消
        </button>
        <button className="button button-primary" onClick={() => void save()} disabled={saving}>
          {saving ? "保存中…" : "保存译文"}
        </button>
      </div>
    </div>
  );
}
