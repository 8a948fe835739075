// The segments of the open file, each beside its translation, with its status. Arrow keys
// (or j / k) move between segments, Enter edits a translation, Space selects a segment.
// A file may hold tens of thousands of segments: only the rows on screen and a margin around
// them are in the page, and a change re-renders only the rows it touches.
import {
  defaultRangeExtractor,
  measureElement as measuredSize,
  observeElementRect,
  useVirtualizer,
  type Range,
  type Virtualizer,
} from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { RichText } from "../../components/RichText";
import { StatusBadge } from "../../components/StatusBadge";
import { runErrorText } from "../../lib/runProgress";
import { humanize } from "../../lib/messages";
import { MessageText } from "../../components/ErrorNotice";
import type { DocumentRow } from "../../lib/segments";
import type { TranslationDraft } from "../../stores/translationDrafts";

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
  // A translation typed earlier and not saved: its row opens with the editor holding it.
  draft?: TranslationDraft | null;
  onDraft?: (draft: TranslationDraft | null) => void;
}

// A row's height before it is measured: one line of text each side, its status line and padding.
const ESTIMATED_ROW_PX = 72;
const OVERSCAN_ROWS = 8;

// A scroll box not laid out yet (or a test's page, which lays nothing out) counts as the
// window's height, so the first rows are there at once.
const observeRect = (
  instance: Virtualizer<HTMLDivElement, Element>,
  cb: (r: { width: number; height: number }) => void,
) => observeElementRect(instance, (r) => cb(r.height > 0 ? r : { width: r.width, height: window.innerHeight }));
const measureRow = (
  el: Element,
  entry: ResizeObserverEntry | undefined,
  instance: Virtualizer<HTMLDivElement, Element>,
) => measuredSize(el, entry, instance) || ESTIMATED_ROW_PX;

interface RowActions {
  toggle: (segmentId: string) => void;
  edit: (segmentId: string) => void;
  cancel: (index: number) => void;
  save: (segmentId: string, index: number, text: string) => Promise<void>;
  typed: (segmentId: string, text: string) => void;
  keyDown: (e: KeyboardEvent<HTMLDivElement>, index: number, row: DocumentRow) => void;
  focused: (index: number) => void;
}

export function SegmentList({
  rows,
  selected,
  onToggle,
  editable,
  onSaveEdit,
  format = "",
  runError,
  draft = null,
  onDraft,
}: Props) {
  const [focusIndex, setFocusIndex] = useState(0);
  const [editing, setEditing] = useState<string | null>(() => draft?.segmentId ?? null);
  // The draft the list opened with, for the editor of its row until that editor closes.
  const [openedDraft, setOpenedDraft] = useState(draft);
  const list = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [bodyOffset, setBodyOffset] = useState(0);
  const pendingFocus = useRef<number | null>(null);

  const editingIndex = useMemo(
    () => (editing ? rows.findIndex((r) => r.segment?.id === editing) : -1),
    [rows, editing],
  );
  // The focused row and the one being edited stay in the page while scrolled away, so focus and
  // a half-typed translation are not lost.
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      const extra = [focusIndex, editingIndex].filter((i) => i >= 0 && i < range.count && !indexes.includes(i));
      return extra.length ? [...new Set([...indexes, ...extra])].sort((a, b) => a - b) : indexes;
    },
    [focusIndex, editingIndex],
  );

  const getItemKey = useCallback((index: number) => rows[index]?.key ?? index, [rows]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => list.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    getItemKey,
    overscan: OVERSCAN_ROWS,
    scrollMargin: bodyOffset,
    rangeExtractor,
    observeElementRect: observeRect,
    measureElement: measureRow,
  });

  // The rows start below the sticky column heads.
  const hasRows = rows.length > 0;
  useLayoutEffect(() => {
    if (body.current) setBodyOffset(body.current.offsetTop);
  }, [hasRows]);

  useEffect(() => {
    if (focusIndex >= rows.length && rows.length > 0) setFocusIndex(rows.length - 1);
  }, [rows.length, focusIndex]);

  // A list scrolled to its end stays there while the rows that came into view are measured: a
  // drag of the scroll bar to the bottom reaches the last row, also when those rows are taller
  // than their estimate.
  const pinnedToEnd = useRef(false);
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    const onScroll = () => {
      pinnedToEnd.current = el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [hasRows]);
  const totalSize = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    const el = list.current;
    if (el && pinnedToEnd.current && el.scrollTop + el.clientHeight < el.scrollHeight - 2)
      el.scrollTop = el.scrollHeight;
  }, [totalSize]);

  // A list that opens with a draft shows its row.
  const draftIndex = openedDraft ? editingIndex : -1;
  const scrolledToDraft = useRef(false);
  useEffect(() => {
    if (draftIndex < 0 || scrolledToDraft.current) return;
    scrolledToDraft.current = true;
    virtualizer.scrollToIndex(draftIndex, { align: "center" });
  }, [draftIndex, virtualizer]);

  // Focus asked for a row that was not in the page yet lands once it is.
  useLayoutEffect(() => {
    if (pendingFocus.current === null) return;
    const el = list.current?.querySelector<HTMLElement>(`[data-row-index="${pendingFocus.current}"]`);
    if (el) {
      pendingFocus.current = null;
      el.focus({ preventScroll: true });
    }
  });

  // What the rows call, the same functions for the list's life: a row re-renders only when its
  // own data changes. They read the list's latest props through this reference.
  const latest = useRef({ rows, onToggle, onSaveEdit, onDraft, editable, editing, virtualizer });
  latest.current = { rows, onToggle, onSaveEdit, onDraft, editable, editing, virtualizer };
  const actions = useMemo<RowActions>(() => {
    const focusRow = (index: number) => {
      const { rows, virtualizer } = latest.current;
      const clamped = Math.max(0, Math.min(rows.length - 1, index));
      setFocusIndex(clamped);
      virtualizer.scrollToIndex(clamped, { align: "auto" });
      const el = list.current?.querySelector<HTMLElement>(`[data-row-index="${clamped}"]`);
      if (el) el.focus({ preventScroll: true });
      else pendingFocus.current = clamped;
    };
    return {
      toggle: (id) => latest.current.onToggle(id),
      edit: (id) => {
        latest.current.onDraft?.(null);
        setOpenedDraft(null);
        setEditing(id);
      },
      cancel: (index) => {
        latest.current.onDraft?.(null);
        setOpenedDraft(null);
        setEditing(null);
        focusRow(index);
      },
      save: async (id, index, text) => {
        if (await latest.current.onSaveEdit(id, text)) {
          if (latest.current.editing === id) {
            latest.current.onDraft?.(null);
            setOpenedDraft(null);
          }
          setEditing((current) => (current === id ? null : current));
          focusRow(index);
        }
      },
      typed: (id, text) => latest.current.onDraft?.({ segmentId: id, text }),
      keyDown: (e, index, row) => {
        const { rows, editable, editing } = latest.current;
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
          latest.current.onToggle(row.segment.id);
        } else if (
          e.key === "Enter" &&
          row.segment &&
          editable &&
          row.status !== "skipped" &&
          row.status !== "translating"
        ) {
          e.preventDefault();
          latest.current.onDraft?.(null);
          setOpenedDraft(null);
          setEditing(row.segment.id);
        }
      },
      focused: (index) => setFocusIndex(index),
    };
  }, []);

  if (rows.length === 0) {
    return <div className="empty-state">这个文件还没有可翻译的段落。</div>;
  }

  const items = virtualizer.getVirtualItems();
  return (
    <div className="segment-list" ref={list} role="list" aria-label="段落与译文">
      <div className="segment-head" aria-hidden="true">
        <span />
        <span>原文</span>
        <span>译文</span>
      </div>
      <div className="segment-rows" ref={body} style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item) => {
          const row = rows[item.index];
          const id = row.segment?.id;
          return (
            <SegmentRow
              key={row.key}
              row={row}
              index={item.index}
              count={rows.length}
              top={item.start - bodyOffset}
              measure={virtualizer.measureElement}
              selected={!!id && selected.has(id)}
              editing={!!id && editing === id}
              draftText={!!id && openedDraft?.segmentId === id ? openedDraft.text : null}
              tabbable={item.index === focusIndex}
              editable={editable}
              format={format}
              runError={runError ?? null}
              actions={actions}
            />
          );
        })}
      </div>
    </div>
  );
}

interface RowProps {
  row: DocumentRow;
  index: number;
  count: number;
  top: number;
  measure: (el: Element | null) => void;
  selected: boolean;
  editing: boolean;
  draftText: string | null;
  tabbable: boolean;
  editable: boolean;
  format: string;
  runError: string | null;
  actions: RowActions;
}

// Rows built again from a reloaded file are new objects with the same contents: they are the
// same row to the page.
export function sameRow(a: DocumentRow, b: DocumentRow): boolean {
  return (
    a === b ||
    (a.key === b.key &&
      a.status === b.status &&
      a.sourceText === b.sourceText &&
      a.translatedText === b.translatedText &&
      a.error === b.error &&
      a.blockType === b.blockType &&
      a.segment?.id === b.segment?.id)
  );
}

function sameRowProps(a: RowProps, b: RowProps): boolean {
  return (
    sameRow(a.row, b.row) &&
    a.index === b.index &&
    a.count === b.count &&
    a.top === b.top &&
    a.measure === b.measure &&
    a.selected === b.selected &&
    a.editing === b.editing &&
    a.draftText === b.draftText &&
    a.tabbable === b.tabbable &&
    a.editable === b.editable &&
    a.format === b.format &&
    a.runError === b.runError &&
    a.actions === b.actions
  );
}

const SegmentRow = memo(function SegmentRow({
  row,
  index,
  count,
  top,
  measure,
  selected,
  editing,
  draftText,
  tabbable,
  editable,
  format,
  runError,
  actions,
}: RowProps) {
  const segment = row.segment;
  // A row a run is translating has nothing to edit yet; every other row may be edited, also
  // while a run goes (the run leaves what is saved meanwhile as it is).
  const canEdit = editable && !!segment && row.status !== "skipped" && row.status !== "translating";
  // Said as the run bar says it: the network library's English becomes Chinese, with details.
  const rowError = row.error ? runErrorText(row.error) : null;
  const ownError = rowError && rowError !== runError ? rowError : null;
  return (
    <div
      ref={measure}
      role="listitem"
      aria-posinset={index + 1}
      aria-setsize={count}
      className={`segment-row status-${row.status}${selected ? " selected" : ""} kind-${row.blockType}`}
      style={{ transform: `translateY(${top}px)` }}
      tabIndex={tabbable ? 0 : -1}
      data-index={index}
      data-row-index={index}
      data-segment-id={segment?.id ?? ""}
      onFocus={() => actions.focused(index)}
      onKeyDown={(e) => actions.keyDown(e, index, row)}
    >
      <div className="segment-check">
        {segment && row.status !== "skipped" ? (
          <input
            type="checkbox"
            tabIndex={-1}
            aria-label="选择此段"
            checked={selected}
            onChange={() => actions.toggle(segment.id)}
          />
        ) : null}
      </div>
      <div className="segment-source">
        <RichText text={row.sourceText} format={format} verbatim={row.status === "skipped"} />
      </div>
      <div className="segment-target">
        {editing && segment ? (
          <TranslationEditor
            initial={draftText ?? row.translatedText ?? ""}
            onType={(text) => actions.typed(segment.id, text)}
            onCancel={() => actions.cancel(index)}
            onSave={(text) => actions.save(segment.id, index, text)}
          />
        ) : (
          <div
            className={`segment-translation${row.translatedText ? "" : " placeholder"}`}
            onDoubleClick={() => canEdit && actions.edit(segment.id)}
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
          {canEdit && !editing ? (
            <button className="link-button" onClick={() => actions.edit(segment.id)}>
              编辑
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}, sameRowProps);

function TranslationEditor({
  initial,
  onType,
  onSave,
  onCancel,
}: {
  initial: string;
  onType: (text: string) => void;
  onSave: (text: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      await onSave(text);
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="translation-editor">
      <textarea
        className="input textarea"
        autoFocus
        value={text}
        aria-label="编辑译文"
        onChange={(e) => {
          setText(e.target.value);
          onType(e.target.value);
        }}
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
