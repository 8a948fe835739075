// The PDF runs of this page and the pages they change, per job, outside any view: a run goes
// on (and can be paused or continued) while its document is not shown, coming back finds it
// as it is, and the job list, the run's bar and the page totals all count the same pages.
// The core takes one PDF run at a time.
import { useMemo } from "react";
import { bridge, errorCode, errorText, type ShellBridge, type Unlisten } from "../bridge";
import * as api from "../bridge/commands";
import { EVENTS } from "../bridge/events";
import type { PdfPageProgress, PdfPageTranslationState, PdfTranslationRun } from "../bridge/records";
import { subscribe } from "../bridge/subscribe";
import type { Problem } from "../lib/pdfProblem";
import {
  applyPageProgress,
  formatPageRange,
  pagesFromState,
  runProgress,
  statusTotals,
  type PageMap,
  type PageStatus,
  type RunProgress,
} from "../lib/pdfState";
import { refreshJobsQuietly } from "./jobsStore";
import { resolveProviderAccess, RuntimeUnavailable } from "./providerAccess";
import { settingsStore } from "./settingsStore";
import { createStore, useStore } from "./store";

export interface PdfRunState {
  // From the click until the run's command answered.
  active: boolean;
  // What happens before the run's command is sent ("正在准备翻译…"), for the user.
  preparing: string | null;
  pausing: boolean;
  // The last run ended in a pause the user asked for, and the core answered as paused.
  paused: boolean;
  runId: string | null;
  sourceLang: string | null;
  targetLang: string;
  requested: number[];
  selection: string;
  // Finished pages translated again.
  forced: boolean;
  problem: Problem | null;
  // The view's page range and re-translate box as the user left them.
  range: string;
  force: boolean;
  // A run of this page ended here (not paused): the list counts the pages as the view does.
  ended: boolean;
  // The service address the run sends to, fixed at its start.
  baseUrl: string | null;
  // The paused run is one an earlier start of the program left: cut by its exit, or paused.
  fromEarlierStart: "interrupted" | "paused" | null;
  // A re-translation continued after a pause goes on counting over the pages first asked for,
  // those the runs before it redid among them, so its figures do not start again.
  carried: { requested: number[]; runIds: string[] } | null;
}

export const IDLE_PDF_RUN: PdfRunState = {
  active: false,
  baseUrl: null,
  fromEarlierStart: null,
  carried: null,
  preparing: null,
  pausing: false,
  paused: false,
  runId: null,
  sourceLang: null,
  targetLang: "",
  requested: [],
  selection: "",
  forced: false,
  problem: null,
  range: "",
  force: false,
  ended: false,
};

// The pages of a job in one target language, as the snapshot and the page events leave them.
export interface PdfPagesEntry {
  targetLang: string;
  pageCount: number | null;
  pages: PageMap;
}

interface PdfRuns {
  runs: ReadonlyMap<string, PdfRunState>;
  pages: ReadonlyMap<string, PdfPagesEntry>;
}

const store = createStore<PdfRuns>({ runs: new Map(), pages: new Map() });
const EMPTY_PAGES: PageMap = new Map();

export function pdfRunOf(jobId: string): PdfRunState {
  return store.get().runs.get(jobId) ?? IDLE_PDF_RUN;
}

export function updatePdfRun(jobId: string, change: (run: PdfRunState) => PdfRunState) {
  const next = change(pdfRunOf(jobId));
  store.update((s) => ({ ...s, runs: new Map(s.runs).set(jobId, next) }));
}

export function usePdfRunState(jobId: string): PdfRunState {
  return useStore(store, (s) => s.runs.get(jobId) ?? IDLE_PDF_RUN);
}

// The job whose PDF run goes on now, if any (the core runs one at a time).
export function activePdfRunJob(): string | null {
  for (const [jobId, run] of store.get().runs) if (run.active) return jobId;
  return null;
}

export function useActivePdfRunJob(): string | null {
  return useStore(store, () => activePdfRunJob());
}

export function pdfPagesOf(jobId: string, targetLang: string): PdfPagesEntry | null {
  const entry = store.get().pages.get(jobId);
  return entry && entry.targetLang === targetLang ? entry : null;
}

export function usePdfPagesEntry(jobId: string, targetLang: string): PdfPagesEntry | null {
  return useStore(store, (s) => {
    const entry = s.pages.get(jobId);
    return entry && entry.targetLang === targetLang ? entry : null;
  });
}

export function setPdfPages(
  jobId: string,
  targetLang: string,
  change: (entry: PdfPagesEntry) => Partial<PdfPagesEntry> | null,
) {
  const before = pdfPagesOf(jobId, targetLang) ?? { targetLang, pageCount: null, pages: EMPTY_PAGES };
  const patch = change(before);
  if (!patch) return;
  store.update((s) => ({ ...s, pages: new Map(s.pages).set(jobId, { ...before, ...patch, targetLang }) }));
}

// The pages as the snapshot has them (with this page's live run laid over them by the core).
export function takePdfState(jobId: string, targetLang: string, state: PdfPageTranslationState, pageCount: number) {
  setPdfPages(jobId, targetLang, (e) => ({ pageCount, pages: pagesFromState(state, pageCount, e.pages) }));
}

export async function readPdfSnapshot(jobId: string, targetLang: string): Promise<number> {
  const snap = await api.getPdfSnapshot(jobId, targetLang);
  const n = snap.summary?.totalPages || snap.pages?.sourcePageCount || 0;
  const state = snap.pages ?? { schemaVersion: 2, sourcePageCount: n, targetLang, pages: [] };
  takePdfState(jobId, targetLang, state, n);
  adoptLiveRun(jobId, targetLang, snap.run ?? null, state);
  return n;
}

// A run of this process that the page does not follow (the page was loaded again while it
// went on): the core lays its pages over the snapshot as queued or translating only while it
// is live. It is followed from here by reading the snapshot until it ended, so its bar and its
// pause show as for a run started here.
const ADOPTED_POLL_MS = 2000;
const adopted = new Set<string>();
// Runs this page saw end: a snapshot read while one still went on does not bring it back.
const endedRuns = new Set<string>();

// A run an earlier start of the program left paused (the core reads one its exit cut off as
// paused): shown paused with what it has not reached, and 继续翻译 at hand. A run this page
// knows is left as this page has it.
// What the window takes over from a run record it did not start: its pages, mode and the range
// it runs over, as the view would have it typed.
function fieldsOfRecordedRun(r: PdfRunState, targetLang: string, run: PdfTranslationRun) {
  return {
    runId: run.runId,
    targetLang,
    requested: run.requestedPages,
    selection: formatPageRange(run.requestedPages),
    forced: run.mode !== "continue",
    problem: null,
    range: r.range || formatPageRange(run.requestedPages),
  };
}

function takeEarlierRun(jobId: string, targetLang: string, run: PdfTranslationRun) {
  const known = pdfRunOf(jobId);
  if (known.active || known.paused || known.runId === run.runId || endedRuns.has(run.runId)) return;
  if (run.targetLang !== targetLang || run.state !== "paused" || run.requestedPages.length === 0) return;
  const done = new Set(run.completedPages);
  if (run.requestedPages.every((n) => done.has(n))) return;
  updatePdfRun(jobId, (r) => ({
    ...r,
    paused: true,
    ended: false,
    ...fieldsOfRecordedRun(r, targetLang, run),
    fromEarlierStart: run.lastErrorCode === "run-interrupted" ? "interrupted" : "paused",
  }));
}

function adoptLiveRun(
  jobId: string,
  targetLang: string,
  run: PdfTranslationRun | null,
  state: PdfPageTranslationState,
) {
  const live =
    !!run &&
    (run.state === "running" || run.state === "pausing") &&
    (state.pages ?? []).some((p) => p.lastRunId === run.runId && (p.status === "queued" || p.status === "translating"));
  if (adopted.has(jobId)) {
    if (live) return;
    adopted.delete(jobId);
    // A record left "pausing" with no live run behind it stopped for that pause.
    const paused = run?.state === "paused" || run?.state === "pausing";
    updatePdfRun(jobId, (r) => ({ ...r, active: false, pausing: false, paused, ended: !paused }));
    void refreshJobsQuietly();
    return;
  }
  if (!live && run) takeEarlierRun(jobId, targetLang, run);
  if (!live || !run || pdfRunOf(jobId).active || endedRuns.has(run.runId)) return;
  adopted.add(jobId);
  followPdfPageEvents();
  updatePdfRun(jobId, (r) => ({
    ...r,
    active: true,
    preparing: null,
    pausing: run.state === "pausing",
    paused: false,
    ended: false,
    ...fieldsOfRecordedRun(r, targetLang, run),
  }));
  const poll = () => {
    if (!adopted.has(jobId)) return;
    readPdfSnapshot(jobId, targetLang).then(
      () => adopted.has(jobId) && setTimeout(poll, ADOPTED_POLL_MS),
      () => adopted.has(jobId) && setTimeout(poll, ADOPTED_POLL_MS),
    );
  };
  setTimeout(poll, ADOPTED_POLL_MS);
}

// Every page event, taken once for the whole page whichever view is shown. The listener is
// made again when the bridge changed (a test's fake).
let listening: { bridge: ShellBridge; unlisten: Promise<Unlisten> } | null = null;

function takePageEvent(event: PdfPageProgress) {
  const entry = store.get().pages.get(event.jobId);
  if (entry) {
    const pages = applyPageProgress(entry.pages, event, event.jobId, entry.targetLang);
    if (pages !== entry.pages) setPdfPages(event.jobId, entry.targetLang, () => ({ pages }));
  }
  // The run's page events name its run, which a pause and a forced continue need.
  const run = store.get().runs.get(event.jobId);
  const runId = event.runId;
  if (!run?.active || !runId || run.runId === runId || (event.targetLang ?? run.targetLang) !== run.targetLang) return;
  updatePdfRun(event.jobId, (r) => ({ ...r, runId }));
  // A pause sent before the run had taken the core's slot reached no run: it goes again, now
  // naming the run.
  if (run.pausing) void api.pausePdfRun(event.jobId, run.targetLang, runId).catch(() => undefined);
}

export function followPdfPageEvents() {
  const current = bridge();
  if (listening?.bridge === current) return;
  listening = { bridge: current, unlisten: subscribe(EVENTS.pdfPageProgress, takePageEvent) };
}

export interface PdfRunTarget {
  jobId: string;
  sourceLang: string | null;
  targetLang: string;
}

async function runPages(
  target: PdfRunTarget,
  selection: string,
  requested: number[],
  forced: boolean,
  startRuntime: boolean,
  carried: PdfRunState["carried"] = null,
) {
  const { jobId, targetLang } = target;
  if (pdfRunOf(jobId).active || requested.length === 0) return;
  followPdfPageEvents();
  const other = activePdfRunJob();
  if (other) {
    updatePdfRun(jobId, (r) => ({ ...r, problem: busyProblem(other) }));
    return;
  }
  updatePdfRun(jobId, (r) => ({
    ...r,
    active: true,
    preparing: "正在准备翻译…",
    pausing: false,
    paused: false,
    fromEarlierStart: null,
    carried,
    ended: false,
    runId: null,
    sourceLang: target.sourceLang,
    targetLang,
    requested,
    selection,
    forced,
    problem: null,
  }));
  const settings = settingsStore.get();
  let access;
  try {
    access = await resolveProviderAccess(
      settings,
      (t) => updatePdfRun(jobId, (r) => ({ ...r, preparing: t })),
      startRuntime,
    );
  } catch (e) {
    const problem: Problem =
      e instanceof RuntimeUnavailable
        ? {
            text: e.message,
            next: "本地运行时还不能翻译：安装或启动它，或改用远程服务。",
            actions: e.steps.filter(
              (s): s is "install" | "start" | "remote" => s === "install" || s === "start" || s === "remote",
            ),
          }
        : { text: errorText(e), next: "检查翻译服务设置后重试。", actions: ["settings", "retry"] };
    updatePdfRun(jobId, (r) => ({ ...r, active: false, preparing: null, problem }));
    return;
  }
  lastProvider = access.provider;
  updatePdfRun(jobId, (r) => ({ ...r, preparing: null, baseUrl: access.baseUrl }));
  // The pages asked for wait in the queue (a finished one only when it is redone).
  setPdfPages(jobId, targetLang, (e) => {
    const pages = new Map(e.pages);
    for (const page of requested) {
      const v = pages.get(page);
      if (v && (forced || v.status !== "translated")) pages.set(page, { ...v, status: "queued" });
    }
    return { pages };
  });
  let paused = false;
  let problem: Problem | null = null;
  try {
    const state = await api.translatePdfPages({
      jobId,
      pageSelection: selection,
      targetLang,
      rwkvBaseUrl: access.baseUrl,
      providerId: access.provider,
      providerEndpoint: access.endpoint || null,
      providerInternalToken: access.internalToken || null,
      providerBodyPassword: access.bodyPassword || null,
      sourceLang: target.sourceLang,
      timeoutMs: access.timeoutMs,
      force: forced,
    });
    const n = pdfPagesOf(jobId, targetLang)?.pageCount ?? state.sourcePageCount;
    takePdfState(jobId, targetLang, state, n);
  } catch (e) {
    // A pause ends the run's command with the core's cancel text; only a pause asked for
    // here reads as one, any other end says what went wrong.
    const text = errorText(e);
    paused = pdfRunOf(jobId).pausing && errorCode(e) === "cancelled";
    if (!paused)
      problem =
        errorCode(e) === "pdf-run-busy"
          ? { text, next: "另一个 PDF 的翻译还在进行：可以停止它，再开始这里的翻译。", actions: ["stop-other"] }
          : { text, next: "检查翻译服务与 PDF 组件后重试，已完成的页面会保留。", actions: ["retry", "settings"] };
  }
  const ranId = pdfRunOf(jobId).runId;
  if (ranId) endedRuns.add(ranId);
  updatePdfRun(jobId, (r) => ({ ...r, active: false, pausing: false, paused, ended: !paused, problem }));
  // The pages and the list as the run's end left them.
  await Promise.allSettled([readPdfSnapshot(jobId, targetLang), refreshJobsQuietly()]);
}

// The provider of the last run, which the view's pre-parse asks for.
let lastProvider: string | null = null;
export const lastPdfProvider = () => lastProvider;

function busyProblem(otherJobId: string): Problem {
  return {
    text: "另一个 PDF 正在翻译，同一时间只能翻译一个 PDF。",
    next: "可以先暂停那边的翻译，再开始这里的。",
    actions: ["pause-other"],
    otherJobId,
  };
}

export function startPdfRun(
  target: PdfRunTarget,
  selection: string,
  requested: number[],
  forced: boolean,
  startRuntime = false,
) {
  return runPages(target, selection, requested, forced, startRuntime);
}

// A paused run goes on over what it left; a forced one over the pages it has not redone yet,
// which a run that is not forced would skip as finished.
export function continuePdfRun(jobId: string) {
  const run = pdfRunOf(jobId);
  if (run.requested.length === 0) return;
  const target = { jobId, sourceLang: run.sourceLang, targetLang: run.targetLang };
  if (!run.forced)
    return runPages(target, run.selection || formatPageRange(run.requested), run.requested, false, false);
  const pages = pdfPagesOf(jobId, run.targetLang)?.pages ?? EMPTY_PAGES;
  const left = run.requested.filter((n) => !(run.runId && pages.get(n)?.runId === run.runId));
  if (left.length === 0) return;
  const carried = {
    requested: run.carried?.requested ?? run.requested,
    runIds: [...(run.carried?.runIds ?? []), ...(run.runId ? [run.runId] : [])],
  };
  return runPages(target, formatPageRange(left), left, true, false, carried);
}

export async function pausePdfRun(jobId: string) {
  const run = pdfRunOf(jobId);
  if (!run.active || run.pausing) return;
  updatePdfRun(jobId, (r) => ({ ...r, pausing: true }));
  try {
    await api.pausePdfRun(jobId, run.targetLang, run.runId);
  } catch (e) {
    updatePdfRun(jobId, (r) => ({
      ...r,
      pausing: false,
      problem: { text: errorText(e), next: "暂停没有生效，翻译仍在进行；可以稍后再试。", actions: [] },
    }));
  }
}

// A run this page does not follow (started before the page was loaded again) holds the core's
// one PDF slot: it is asked to stop.
export async function stopUnknownPdfRun(jobId: string) {
  updatePdfRun(jobId, (r) => ({ ...r, problem: null }));
  try {
    await api.cancelTranslatedPdf();
  } catch (e) {
    updatePdfRun(jobId, (r) => ({
      ...r,
      problem: { text: errorText(e), next: "停止没有生效，可以稍后再试。", actions: [] },
    }));
  }
}

export function clearPdfProblem(jobId: string) {
  updatePdfRun(jobId, (r) => (r.problem ? { ...r, problem: null } : r));
}

export function setPdfRunProblem(jobId: string, problem: Problem | null) {
  updatePdfRun(jobId, (r) => ({ ...r, problem }));
}

// The run's progress over the pages it was asked for, from the pages as they are now.
export function pdfRunProgress(run: PdfRunState, entry: PdfPagesEntry | null): RunProgress {
  return runProgress(entry?.pages ?? EMPTY_PAGES, shownRequested(run), run);
}

// The pages a run's figures count over: those first asked for when it continues another.
export const shownRequested = (run: PdfRunState): number[] => run.carried?.requested ?? run.requested;

// The document's page totals, counting a run that goes on or is paused as its bar does, with
// the page the engine works on (`inFlight`, a document page number) under way.
export function pdfPageTotals(
  run: PdfRunState,
  pages: PageMap,
  inFlight: number | null = null,
): Record<PageStatus, number> {
  if (!run.active && !run.paused) return statusTotals(pages);
  return statusTotals(pages, { scope: run, requested: shownRequested(run), inFlight: run.active ? inFlight : null });
}

// What the job list shows of a PDF job this page follows: the run's own pages while it goes
// on or after it paused, the job's pages as the view counts them once it ended.
export interface PdfListCounts {
  state: "translating" | "paused" | "ended";
  targetLang: string;
  completed: number;
  failed: number;
  total: number;
}

function listKey(s: PdfRuns): string {
  const out: Record<string, PdfListCounts> = {};
  for (const [jobId, run] of s.runs) {
    if (!run.active && !run.paused && !run.ended) continue;
    const entry = s.pages.get(jobId);
    const pages = entry && entry.targetLang === run.targetLang ? entry : null;
    if (run.active || run.paused) {
      const p = pdfRunProgress(run, pages);
      out[jobId] = {
        state: run.active ? "translating" : "paused",
        targetLang: run.targetLang,
        completed: p.done,
        failed: p.failed,
        total: p.total,
      };
    } else if (pages?.pageCount) {
      const t = pdfPageTotals(run, pages.pages);
      out[jobId] = {
        state: "ended",
        targetLang: run.targetLang,
        completed: t.translated,
        failed: t.failed,
        total: pages.pageCount,
      };
    }
  }
  return JSON.stringify(out);
}

export function usePdfListCounts(): Record<string, PdfListCounts> {
  const key = useStore(store, listKey);
  return useMemo(() => JSON.parse(key) as Record<string, PdfListCounts>, [key]);
}

// Tests start each case without runs of earlier ones.
export function forgetPdfRuns() {
  store.set({ runs: new Map(), pages: new Map() });
  adopted.clear();
  endedRuns.clear();
  void listening?.unlisten.then((u) => u());
  listening = null;
  lastProvider = null;
}
