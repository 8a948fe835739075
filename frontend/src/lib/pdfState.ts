// The PDF view's own state rules: page statuses from the snapshot and the run's page events,
// the engine's progress, the page range and the widths asked of the core for previews.
import type { Pdf2zhProgress, PdfPageProgress, PdfPageTranslation, PdfPageTranslationState } from "../bridge/records";

export type PageStatus = "pending" | "queued" | "translating" | "translated" | "failed";

export interface PageView {
  pageNumber: number;
  status: PageStatus;
  resultKind: string | null;
  error: string | null;
  sourceUnitCount: number | null;
  translatedUnitCount: number | null;
  fallbackUnitCount: number | null;
  runId: string | null;
  // When the page's translated file was written, as the core records it.
  artifactVersion: string | null;
  // Goes up each time the page's translated file changes, so its preview is fetched again.
  renderVersion: number;
  // The page has a translated file: a failed re-translation keeps the earlier one, which the
  // view and the export still show.
  hasTranslatedPage: boolean;
}

export type PageMap = Map<number, PageView>;

const STATUSES: readonly PageStatus[] = ["pending", "queued", "translating", "translated", "failed"];

function statusOf(text: string | null | undefined): PageStatus {
  return STATUSES.includes(text as PageStatus) ? (text as PageStatus) : "pending";
}

const opt = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

// The pages of a snapshot or of a run's answer, one view per page of the document. A page
// whose file has changed since the previous map (another artifact version) gets a new
// render version.
export function pagesFromState(state: PdfPageTranslationState, pageCount: number, previous?: PageMap): PageMap {
  const records = new Map<number, PdfPageTranslation>();
  for (const r of state.pages ?? []) if (!records.has(r.pageNumber)) records.set(r.pageNumber, r);
  const out: PageMap = new Map();
  for (let n = 1; n <= pageCount; n += 1) {
    const r = records.get(n);
    const before = previous?.get(n);
    const version = r?.artifactVersion ?? null;
    const changed =
      !!before &&
      (before.artifactVersion !== version || (before.status !== "translated" && r?.status === "translated"));
    const renderVersion = before ? before.renderVersion + (changed ? 1 : 0) : 0;
    out.set(n, {
      pageNumber: n,
      status: statusOf(r?.status),
      resultKind: opt(r?.resultKind),
      error: opt(r?.error),
      sourceUnitCount: opt(r?.sourceUnitCount),
      translatedUnitCount: opt(r?.translatedUnitCount),
      fallbackUnitCount: opt(r?.fallbackUnitCount),
      runId: opt(r?.lastRunId),
      artifactVersion: version,
      renderVersion,
      hasTranslatedPage: (r?.status === "translated" || r?.status === "failed") && !!r?.translatedPdfPath,
    });
  }
  return out;
}

// One page event of a run. Events of another job, or of another language when the event
// names one, are dropped (the map comes back unchanged). A page committed with a result
// gets a new render version.
export function applyPageProgress(pages: PageMap, event: PdfPageProgress, jobId: string, targetLang: string): PageMap {
  if (event.jobId !== jobId) return pages;
  if (event.targetLang != null && event.targetLang !== targetLang) return pages;
  const before = pages.get(event.pageNumber);
  if (!before) return pages;
  const committed = event.resultKind != null;
  const status = statusOf(event.status);
  const next: PageView = {
    ...before,
    status,
    resultKind: opt(event.resultKind),
    translatedUnitCount: opt(event.translatedUnitCount),
    fallbackUnitCount: opt(event.fallbackUnitCount),
    runId: opt(event.runId),
    error: status === "failed" ? before.error : null,
    renderVersion: before.renderVersion + (committed ? 1 : 0),
    // A page file stays until its replacement is committed, also when the page then fails.
    hasTranslatedPage: before.hasTranslatedPage || (status === "translated" && committed),
  };
  const out = new Map(pages);
  out.set(event.pageNumber, next);
  return out;
}

export interface EngineProgress {
  phase: string;
  percent: number | null;
  currentPage: number | null;
  totalPages: number | null;
  completedPages: number | null;
  translatedChars: number | null;
}

const NUMERIC = ["percent", "currentPage", "totalPages", "completedPages", "translatedChars"] as const;

// The engine's progress of the open job: the last phase, and for each number the new value
// when the event carries one, else the one before. A page commit carries only the pages done:
// the page under way becomes the next one, and the percent of the stage before it, which
// would stand still from then on, is dropped. Events of another job are dropped.
export function applyEngineProgress(
  prev: EngineProgress | null,
  event: Pdf2zhProgress,
  jobId: string,
): EngineProgress | null {
  if (event.jobId !== jobId) return prev;
  const next: EngineProgress = {
    phase: event.phase,
    percent: prev?.percent ?? null,
    currentPage: prev?.currentPage ?? null,
    totalPages: prev?.totalPages ?? null,
    completedPages: prev?.completedPages ?? null,
    translatedChars: prev?.translatedChars ?? null,
  };
  for (const key of NUMERIC) {
    const v = event[key];
    if (typeof v === "number") next[key] = v;
  }
  if (typeof event.completedPages === "number" && typeof event.currentPage !== "number") {
    next.currentPage =
      next.totalPages != null && event.completedPages >= next.totalPages ? null : event.completedPages + 1;
    if (typeof event.percent !== "number") next.percent = null;
  }
  return next;
}

// The engine's phases in words; a phase this build does not know is said generally, never
// by its internal name.
const PHASE_LABELS: Record<string, string> = {
  warmup: "正在准备翻译引擎",
  preparse: "正在读取版面",
  parse: "正在分析版面",
  translate: "正在翻译",
  render: "正在生成 PDF",
};

export function phaseLabel(phase: string): string {
  return PHASE_LABELS[phase] ?? "正在处理";
}

// The worker's warm-up step in the window's words: the worker names its engine in English.
export function warmupLabelText(label: string): string {
  return label.replace(/PDF engine/g, "PDF 引擎");
}

// The document page the engine works on: it counts the document's pages, or only the run's
// (`pages`; none given: the document's), else none is known.
export function enginePage(
  engine: EngineProgress | null,
  pages?: { count: number; requested: readonly number[] },
): number | null {
  const at = engine?.currentPage;
  if (!engine || at == null || engine.totalPages == null) return null;
  if (!pages || engine.totalPages === pages.count) return at;
  if (engine.totalPages === pages.requested.length) return pages.requested[at - 1] ?? null;
  return null;
}

// The engine's progress as the run's status line says it: its phase and the page it works on,
// and no figure of its own beside the bar's (the engine's percent is of its stage in one window
// of pages, and its page numbers count the pages it takes). Its page is said as the document
// numbers it: the engine counts the document's pages, or only the run's (`pages`; none given:
// the document's), else it is left out.
export function engineProgressText(
  engine: EngineProgress | null,
  pages?: { count: number; requested: readonly number[] },
): string {
  if (!engine) return "正在翻译…";
  const parts = [phaseLabel(engine.phase)];
  const page = enginePage(engine, pages);
  if (page != null) parts.push(`第 ${page} 页`);
  if (engine.translatedChars != null) parts.push(`${engine.translatedChars} 字符`);
  return parts.join(" · ");
}

// A failed page that still shows (and exports) the translation it had before.
export const keptEarlierTranslation = (page: PageView): boolean => page.status === "failed" && page.hasTranslatedPage;

export const STATUS_LABELS: Record<PageStatus, string> = {
  pending: "未翻译",
  queued: "排队中",
  translating: "翻译中",
  translated: "已完成",
  failed: "失败",
};

// The pages of a range as typed ("1-3, 5"), ascending without repeats, or an error text.
// An empty range means every page.
export function parsePageRange(text: string, pageCount: number): number[] | string {
  const trimmed = text.trim();
  if (!trimmed) return Array.from({ length: pageCount }, (_, i) => i + 1);
  const pages = new Set<number>();
  for (const raw of trimmed.split(/[,，]/)) {
    const part = raw.trim();
    if (!part) continue;
    const m = /^(\d+)\s*(?:[-–~]\s*(\d+))?$/.exec(part);
    if (!m) return `页码范围无法识别：“${part}”。请写成 1-3, 5 这样的形式。`;
    const from = Number(m[1]);
    const to = m[2] === undefined ? from : Number(m[2]);
    if (from < 1 || to < from || to > pageCount) return `页码范围超出文档：“${part}”。本文档共 ${pageCount} 页。`;
    for (let n = from; n <= to; n += 1) pages.add(n);
  }
  if (pages.size === 0) return "请填写要翻译的页码。";
  return [...pages].sort((a, b) => a - b);
}

// The pages as a range text: runs of successive pages joined ("1-3,5").
export function formatPageRange(pages: readonly number[]): string {
  const sorted = [...new Set(pages)].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j += 1;
    parts.push(i === j ? `${sorted[i]}` : `${sorted[i]}-${sorted[j]}`);
    i = j + 1;
  }
  return parts.join(",");
}

// The width asked of the core for a preview shown `displayWidth` CSS pixels wide: for the
// device pixel ratio (held to 1..2), rounded up to a multiple of 64, kept to 720..1200, so
// the core sees few distinct widths.
export function previewWidth(displayWidth: number, devicePixelRatio: number): number {
  const ratio = Math.min(2, Math.max(1, Number.isFinite(devicePixelRatio) ? devicePixelRatio : 1));
  const wanted = Math.ceil((Math.max(0, displayWidth) * ratio) / 64) * 64;
  return Math.min(1200, Math.max(720, wanted));
}

export interface RunProgress {
  total: number;
  done: number;
  failed: number;
  active: number;
  translatedUnits: number;
  fallbackUnits: number;
  sourceUnits: number;
}

export interface RunScope {
  runId: string | null;
  forced: boolean;
  carried?: { runIds: string[] } | null;
}

// A page's status as a run's figures count it. A forced run translates finished pages again:
// a page holding an earlier translation is not done for the run (it waits to be redone) until
// this run, or one it continues, committed it. The page the engine works on (`inFlight`) is
// under way even while its window's other pages still queue.
function statusForRun(page: PageView, run: RunScope, inFlight: number | null): PageStatus {
  if (page.status === "translated" && run.forced && !ownPage(page, run)) return "pending";
  if (page.status === "queued" && page.pageNumber === inFlight) return "translating";
  return page.status;
}

const ownPage = (page: PageView, run: RunScope) =>
  page.runId !== null && (page.runId === run.runId || !!run.carried?.runIds.includes(page.runId));

// The progress of a run over its pages: pages finished, failed and under way, and the text
// units this run rendered with a translation or with their source text.
export function runProgress(
  pages: PageMap,
  requested: readonly number[],
  run: RunScope = { runId: null, forced: false },
): RunProgress {
  const p: RunProgress = {
    total: requested.length,
    done: 0,
    failed: 0,
    active: 0,
    translatedUnits: 0,
    fallbackUnits: 0,
    sourceUnits: 0,
  };
  for (const n of requested) {
    const page = pages.get(n);
    if (!page) continue;
    const status = statusForRun(page, run, null);
    if (status === "translated") p.done += 1;
    else if (status === "failed") p.failed += 1;
    else if (status === "queued" || status === "translating") p.active += 1;
    // The text units are this run's own: those of pages it committed.
    if (page.status !== "translated" || !ownPage(page, run)) continue;
    p.translatedUnits += page.translatedUnitCount ?? 0;
    p.fallbackUnits += page.fallbackUnitCount ?? 0;
    p.sourceUnits += page.sourceUnitCount ?? 0;
  }
  return p;
}

// The document's pages by status. While a run goes on or is paused (`run`), the pages it asked
// for (`requested`) are counted as its figures count them, so the totals and the run's bar agree.
export function statusTotals(
  pages: PageMap,
  run?: { scope: RunScope; requested: readonly number[]; inFlight: number | null },
): Record<PageStatus, number> {
  const t: Record<PageStatus, number> = { pending: 0, queued: 0, translating: 0, translated: 0, failed: 0 };
  const inRun = new Set(run?.requested ?? []);
  for (const p of pages.values())
    t[run && inRun.has(p.pageNumber) ? statusForRun(p, run.scope, run.inFlight) : p.status] += 1;
  return t;
}

// The pages an export takes from the source: neither translated nor keeping an earlier
// translation. Said after the core's own text ("其中 31 页尚未翻译（第 6–36 页），导出的是原文。"),
// empty when every page is translated or none is.
export function untranslatedExportNote(pages: PageMap): string {
  const left = [...pages.values()].filter((p) => p.status !== "translated" && !p.hasTranslatedPage);
  if (left.length === 0 || left.length === pages.size) return "";
  const numbers = left.map((p) => p.pageNumber);
  const ranges = formatPageRange(numbers).replace(/-/g, "–").split(",").join("、");
  return `其中 ${left.length} 页尚未翻译（第 ${ranges} 页），导出的是原文。`;
}
