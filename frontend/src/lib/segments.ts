// The document view's rows: each source segment with its translation, in reading order,
// and blocks that are not translated shown on their own.
import type { Segment, TranslationSegment, VelmoraBlock, VelmoraDocument } from "../bridge/records";

export type RowStatus = "pending" | "translating" | "interrupted" | "done" | "failed" | "edited" | "skipped";

export interface DocumentRow {
  key: string;
  blockId: string;
  blockType: string;
  segment: Segment | null;
  sourceText: string;
  translatedText: string | null;
  status: RowStatus;
  error: string | null;
}

export const STATUS_LABEL: Record<RowStatus, string> = {
  pending: "待翻译",
  translating: "翻译中",
  interrupted: "已中断",
  done: "已完成",
  failed: "失败",
  edited: "已编辑",
  skipped: "不翻译",
};

const FILE_ONE = "file-1";
export const fileIdOf = (item: { fileId: string | null }) => item.fileId ?? FILE_ONE;

// A segment is being translated only while a run of this page covers it. "translating"
// without one was left by a run that ended with the program (a crash, a kill). A core that
// reads such a segment back as pending says nothing more, so the page also knows the runs it
// started and never saw end (`cutOffIds`): what they left pending was interrupted too.

function rowStatus(translation: TranslationSegment | undefined, live: boolean, cutOff: boolean): RowStatus {
  const word = translation?.status;
  if (word === "translating") return live ? "translating" : "interrupted";
  if (word === "pending" && !live && cutOff) return "interrupted";
  switch (word) {
    case "done":
    case "failed":
    case "edited":
    case "skipped":
      return word;
    default:
      return "pending";
  }
}

export const isBlank = (text: string | null | undefined) => !text || text.trim() === "";

export function fileBlocks(document: VelmoraDocument, fileId: string): VelmoraBlock[] {
  return document.blocks.filter((b) => fileIdOf(b) === fileId).sort((a, b) => a.order - b.order);
}

export function buildRows(
  document: VelmoraDocument,
  segments: readonly Segment[],
  translations: readonly TranslationSegment[],
  fileId: string,
  liveSegmentIds: ReadonlySet<string> = new Set(),
  cutOffIds: ReadonlySet<string> = new Set(),
): DocumentRow[] {
  const byBlock = new Map<string, Segment[]>();
  for (const s of segments) {
    if (fileIdOf(s) !== fileId) continue;
    const list = byBlock.get(s.blockId) ?? [];
    list.push(s);
    byBlock.set(s.blockId, list);
  }
  const translationOf = new Map(translations.map((t) => [t.sourceSegmentId, t]));
  const rows: DocumentRow[] = [];
  for (const block of fileBlocks(document, fileId)) {
    const own = (byBlock.get(block.id) ?? []).sort(
      (a, b) => (a.segmentIndexInBlock ?? 0) - (b.segmentIndexInBlock ?? 0) || a.order - b.order,
    );
    byBlock.delete(block.id);
    if (own.length === 0) {
      if (isBlank(block.sourceText)) continue;
      rows.push({
        key: block.id,
        blockId: block.id,
        blockType: block.type,
        segment: null,
        sourceText: block.sourceText,
        translatedText: null,
        status: "skipped",
        error: null,
      });
      continue;
    }
    for (const segment of own)
      rows.push(segmentRow(segment, block.type, translationOf.get(segment.id), liveSegmentIds, cutOffIds));
  }
  // Segments whose block is gone still show, after the blocks, so nothing is hidden.
  for (const rest of byBlock.values()) {
    for (const segment of rest.sort((a, b) => a.order - b.order)) {
      rows.push(segmentRow(segment, segment.kind, translationOf.get(segment.id), liveSegmentIds, cutOffIds));
    }
  }
  return rows;
}

function segmentRow(
  segment: Segment,
  blockType: string,
  translation: TranslationSegment | undefined,
  live: ReadonlySet<string>,
  cutOff: ReadonlySet<string>,
): DocumentRow {
  const skipped = segment.status === "skipped" || isBlank(segment.sourceText);
  return {
    key: segment.id,
    blockId: segment.blockId,
    blockType,
    segment,
    sourceText: segment.sourceText,
    translatedText: translation?.translatedText ?? null,
    status: skipped ? "skipped" : rowStatus(translation, live.has(segment.id), cutOff.has(segment.id)),
    error: translation?.error ?? null,
  };
}

// The rows of `buildRows` again for other translations of the same document, file and runs
// (none live or cut off): a row whose translation reads the same is kept as the same object,
// so the list draws only the rows that changed; the array itself is kept when none did.
export function withTranslations(
  rows: readonly DocumentRow[],
  translations: readonly TranslationSegment[],
): DocumentRow[] {
  const translationOf = new Map(translations.map((t) => [t.sourceSegmentId, t]));
  const none: ReadonlySet<string> = new Set();
  let changed = false;
  const out = rows.map((row) => {
    if (!row.segment || row.status === "skipped") return row;
    const t = translationOf.get(row.segment.id);
    const status = rowStatus(t, false, false);
    if ((t?.translatedText ?? null) === row.translatedText && status === row.status && (t?.error ?? null) === row.error)
      return row;
    changed = true;
    return segmentRow(row.segment, row.blockType, t, none, none);
  });
  return changed ? out : (rows as DocumentRow[]);
}

// The segments a run should take: never skipped ones; finished ones only when forced.
export function runnableSegmentIds(rows: readonly DocumentRow[], force: boolean): string[] {
  return rows
    .filter((r) => r.segment && r.status !== "skipped")
    .filter((r) => force || (r.status !== "done" && r.status !== "edited"))
    .map((r) => r.segment!.id);
}

export function statusCounts(rows: readonly DocumentRow[]): Record<RowStatus, number> {
  const counts: Record<RowStatus, number> = {
    pending: 0,
    translating: 0,
    interrupted: 0,
    done: 0,
    failed: 0,
    edited: 0,
    skipped: 0,
  };
  for (const r of rows) if (r.segment) counts[r.status]++;
  return counts;
}

// The text of a TXT file as its editor shows it: paragraphs separated by a blank line.
export function txtSourceText(document: VelmoraDocument, fileId: string): string {
  return fileBlocks(document, fileId)
    .map((b) => b.sourceText)
    .join("\n\n");
}

// Copies each translation's state onto its segment, so a revision taken now records the
// translations the user sees.
export function segmentsWithTranslations(
  segments: readonly Segment[],
  translations: readonly TranslationSegment[],
  fileId: string,
): Segment[] {
  const translationOf = new Map(translations.map((t) => [t.sourceSegmentId, t]));
  return segments.map((s) => {
    const t = fileIdOf(s) === fileId ? translationOf.get(s.id) : undefined;
    if (!t || s.status === "skipped") return s;
    return { ...s, translatedText: t.translatedText, status: t.status, error: t.error };
  });
}

// Why a translation file cannot be exported yet, or null when it can: every entry that is
// translated at all must be finished and hold text.
export function exportBlocker(entries: readonly { status: string; translatedText: string | null }[]): string | null {
  const counted = entries.filter((e) => e.status !== "skipped");
  if (counted.length === 0) return "这个文件还没有可导出的译文。";
  const unfinished = counted.filter((e) => e.status !== "done" && e.status !== "edited").length;
  if (unfinished) return `还有 ${unfinished} 段没有完成翻译，全部完成后才能导出。`;
  const empty = counted.filter((e) => isBlank(e.translatedText)).length;
  if (empty) return `有 ${empty} 段译文是空的，填写后才能导出。`;
  return null;
}
