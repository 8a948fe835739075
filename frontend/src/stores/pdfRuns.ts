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
import { sectionOf } from "../lib/messages";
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
import {
  IDLE_PDF_RUN,
  isFollowedBySnapshot,
  isGoingOn,
  nextPdfRun,
  type PdfRunAction,
  type PdfRunState,
  type RecordedRun,
  type RunRequest,
} from "./pdfRunState";
import { createStore, useStore } from "./store";

export { IDLE_PDF_RUN, isGoingOn, preparingText, type PdfRunPhase, type PdfRunState } from "./pdfRunState";

// The pages of a job in one target language, as the snapshot and the page events leave them.
export interface PdfPagesEntry {
  targetLang: string;
  pageCount: number | null;
  pages: PageMap;
}

interface PdfRuns {
  runs: ReadonlyMap<string, PdfRunState>;
  pages: ReadonlyMap<string, PdfPagesEntry>;
  // Runs this page saw end: a snapshot read while one still went on does not bring it back.
  endedRunIds: ReadonlySet<string>;
}

const EMPTY: PdfRuns = { runs: new Map(), pages: new Map(), endedRunIds: new Set() };
const store = createStore<PdfRuns>(EMPTY);
const EMPTY_PAGES: PageMap = new Map();

export function pdfRunOf(jobId: string): PdfRunState {
  return store.get().runs.get(jobId) ?? IDLE_PDF_RUN;
}

export function dispatchPdfRun(jobId: string, action: PdfRunAction) {
  const before = pdfRunOf(jobId);
  const next = nextPdfRun(before, action);
  if (next !== before) store.update((s) => ({ ...s, runs: new Map(s.runs).set(jobId, next) }));
}

function noteRunEnded(runId: string) {
  store.update((s) => ({ ...s, endedRunIds: new Set(s.endedRunIds).add(runId) }));
}

export function usePdfRunState(jobId: string): PdfRunState {
  return useStore(store, (s) => s.runs.get(jobId) ?? IDLE_PDF_RUN);
}

// The job whose PDF run goes on now, if any (the core runs one at a time).
export function activePdfRunJob(): string | null {
  for (const [jobId, run] of store.get().runs) if (isGoingOn(run)) return jobId;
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

// What the core's codes say of a run; its texts are only shown.
const cutByExit = (run: PdfTranslationRun) => run.lastErrorCode === "run-interrupted";
const endedByPause = (e: unknown) => errorCode(e) === "cancelled";
const heldByUnknownRun = (e: unknown) => errorCode(e) === "pdf-run-busy";

const recordedRun = (targetLang: string, run: PdfTranslationRun): RecordedRun => ({
  runId: run.runId,
  targetLang,
  requested: run.requestedPages,
  forced: run.mode !== "continue",
});

// A run an earlier start of the program left paused (the core reads one its exit cut off as
// paused): shown paused with what it has not reached, and 继续翻译 at hand. A run this page
// knows is left as this page has it.
function takeEarlierRun(jobId: string, targetLang: string, run: PdfTranslationRun) {
  const known = pdfRunOf(jobId);
  if (isGoingOn(known) || known.phase.kind === "paused" || known.runId === run.runId) return;
  if (store.get().endedRunIds.has(run.runId)) return;
  if (run.targetLang !== targetLang || run.state !== "paused" || run.requestedPages.length === 0) return;
  const done = new Set(run.completedPages);
  if (run.requestedPages.every((n) => done.has(n))) return;
  dispatchPdfRun(jobId, { type: "take-earlier", record: recordedRun(targetLang, run), interrupted: cutByExit(run) });
}

// A run of this process that the page does not follow (the page was loaded again while it
// went on): the core lays its pages over the snapshot as queued or translating only while it
// is live. It is followed from here by reading the snapshot until it ended, so its bar and its
// pause show as for a run started here.
const ADOPTED_POLL_MS = 2000;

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
  if (isFollowedBySnapshot(pdfRunOf(jobId))) {
    if (live) return;
    // A record left "pausing" with no live run behind it stopped for that pause.
    const paused = run?.state === "paused" || run?.state === "pausing";
    dispatchPdfRun(jobId, { type: "end", paused });
    void refreshJobsQuietly();
    return;
  }
  if (!live && run) takeEarlierRun(jobId, targetLang, run);
  if (!live || !run || isGoingOn(pdfRunOf(jobId)) || store.get().endedRunIds.has(run.runId)) return;
  followPdfPageEvents();
  dispatchPdfRun(jobId, { type: "adopt", record: recordedRun(targetLang, run), pausing: run.state === "pausing" });
  const followed = () => isFollowedBySnapshot(pdfRunOf(jobId));
  const poll = () => {
    if (!followed()) return;
    readPdfSnapshot(jobId, targetLang).then(
      () => followed() && setTimeout(poll, ADOPTED_POLL_MS),
      () => followed() && setTimeout(poll, ADOPTED_POLL_MS),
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
  if (!run || !isGoingOn(run) || !runId || run.runId === runId) return;
  if ((event.targetLang ?? run.targetLang) !== run.targetLang) return;
  dispatchPdfRun(event.jobId, { type: "name", runId });
  // A pause sent before the run had taken the core's slot reached no run: it goes again, now
  // naming the run.
  if (run.phase.kind === "pausing") void api.pausePdfRun(event.jobId, run.targetLang, runId).catch(() => undefined);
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

const PREPARING = "正在准备翻译…";

async function runPages(jobId: string, request: RunRequest, startRuntime: boolean) {
  const { targetLang, requested, forced } = request;
  if (isGoingOn(pdfRunOf(jobId)) || requested.length === 0) return;
  followPdfPageEvents();
  const other = activePdfRunJob();
  if (other) {
    dispatchPdfRun(jobId, { type: "set-problem", problem: busyProblem(other) });
    return;
  }
  dispatchPdfRun(jobId, { type: "start", request, preparing: PREPARING });
  const access = await accessFor(jobId, startRuntime);
  if (!access) return;
  lastProvider = access.provider;
  dispatchPdfRun(jobId, { type: "send", baseUrl: access.baseUrl });
  // The pages asked for wait in the queue (a finished one only when it is redone).
  setPdfPages(jobId, targetLang, (e) => {
    const pages = new Map(e.pages);
    for (const page of requested) {
      const v = pages.get(page);
      if (v && (forced || v.status !== "translated")) pages.set(page, { ...v, status: "queued" });
    }
    return { pages };
  });
  const end = await translatePages(jobId, request, access);
  const ranId = pdfRunOf(jobId).runId;
  if (ranId) noteRunEnded(ranId);
  dispatchPdfRun(jobId, { type: "end", ...end });
  // The pages and the list as the run's end left them.
  await Promise.allSettled([readPdfSnapshot(jobId, targetLang), refreshJobsQuietly()]);
}

type Access = Awaited<ReturnType<typeof resolveProviderAccess>>;

// The service the run sends to, or null once the start failed for want of one.
async function accessFor(jobId: string, startRuntime: boolean): Promise<Access | null> {
  try {
    const onStep = (text: string) => dispatchPdfRun(jobId, { type: "prepare", text });
    return await resolveProviderAccess(settingsStore.get(), onStep, startRuntime);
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
        : { text: errorText(e), next: "检查翻译服务设置后重试。", actions: ["settings", "retry"], fix: sectionOf(e) };
    dispatchPdfRun(jobId, { type: "fail-start", problem });
    return null;
  }
}

// The run's command, until it answered: how the run ended.
async function translatePages(
  jobId: string,
  request: RunRequest,
  access: Access,
): Promise<{ paused: boolean; problem: Problem | null }> {
  const { targetLang } = request;
  try {
    const state = await api.translatePdfPages({
      jobId,
      pageSelection: request.selection,
      targetLang,
      rwkvBaseUrl: access.baseUrl,
      providerId: access.provider,
      providerEndpoint: access.endpoint || null,
      providerInternalToken: access.internalToken || null,
      providerBodyPassword: access.bodyPassword || null,
      sourceLang: request.sourceLang,
      timeoutMs: access.timeoutMs,
      force: request.forced,
    });
    const n = pdfPagesOf(jobId, targetLang)?.pageCount ?? state.sourcePageCount;
    takePdfState(jobId, targetLang, state, n);
    return { paused: false, problem: null };
  } catch (e) {
    // A pause ends the run's command with the core's cancel text; only a pause asked for
    // here reads as one, any other end says what went wrong.
    const text = errorText(e);
    if (pdfRunOf(jobId).phase.kind === "pausing" && endedByPause(e)) return { paused: true, problem: null };
    const problem: Problem = heldByUnknownRun(e)
      ? { text, next: "另一个 PDF 的翻译还在进行：可以停止它，再开始这里的翻译。", actions: ["stop-other"] }
      : { text, next: "检查翻译服务与 PDF 组件后重试，已完成的页面会保留。", actions: ["retry", "settings"] };
    return { paused: false, problem };
  }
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
  const { jobId, sourceLang, targetLang } = target;
  return runPages(jobId, { sourceLang, targetLang, selection, requested, forced, carried: null }, startRuntime);
}

// A paused run goes on over what it left; a forced one over the pages it has not redone yet,
// which a run that is not forced would skip as finished.
export function continuePdfRun(jobId: string) {
  const run = pdfRunOf(jobId);
  if (run.requested.length === 0) return;
  const { sourceLang, targetLang } = run;
  if (!run.forced) {
    const selection = run.selection || formatPageRange(run.requested);
    return runPages(
      jobId,
      { sourceLang, targetLang, selection, requested: run.requested, forced: false, carried: null },
      false,
    );
  }
  const pages = pdfPagesOf(jobId, run.targetLang)?.pages ?? EMPTY_PAGES;
  const left = run.requested.filter((n) => !(run.runId && pages.get(n)?.runId === run.runId));
  if (left.length === 0) return;
  const carried = {
    requested: run.carried?.requested ?? run.requested,
    runIds: [...(run.carried?.runIds ?? []), ...(run.runId ? [run.runId] : [])],
  };
  const selection = formatPageRange(left);
  return runPages(jobId, { sourceLang, targetLang, selection, requested: left, forced: true, carried }, false);
}

export async function pausePdfRun(jobId: string) {
  const run = pdfRunOf(jobId);
  if (!isGoingOn(run) || run.phase.kind === "pausing") return;
  dispatchPdfRun(jobId, { type: "pause" });
  try {
    await api.pausePdfRun(jobId, run.targetLang, run.runId);
  } catch (e) {
    const problem = { text: errorText(e), next: "暂停没有生效，翻译仍在进行；可以稍后再试。", actions: [] };
    dispatchPdfRun(jobId, { type: "fail-pause", problem });
  }
}

// A run this page does not follow (started before the page was loaded again) holds the core's
// one PDF slot: it is asked to stop.
export async function stopUnknownPdfRun(jobId: string) {
  setPdfRunProblem(jobId, null);
  try {
    await api.cancelTranslatedPdf();
  } catch (e) {
    setPdfRunProblem(jobId, { text: errorText(e), next: "停止没有生效，可以稍后再试。", actions: [] });
  }
}

export function clearPdfProblem(jobId: string) {
  setPdfRunProblem(jobId, null);
}

export function setPdfRunProblem(jobId: string, problem: Problem | null) {
  dispatchPdfRun(jobId, { type: "set-problem", problem });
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
  const goingOn = isGoingOn(run);
  if (!goingOn && run.phase.kind !== "paused") return statusTotals(pages);
  return statusTotals(pages, { scope: run, requested: shownRequested(run), inFlight: goingOn ? inFlight : null });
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

function listCounts(run: PdfRunState, pages: PdfPagesEntry | null): PdfListCounts | null {
  const { targetLang } = run;
  switch (run.phase.kind) {
    case "idle":
      return null;
    case "starting":
    case "running":
    case "pausing":
    case "paused": {
      const p = pdfRunProgress(run, pages);
      const state = run.phase.kind === "paused" ? "paused" : "translating";
      return { state, targetLang, completed: p.done, failed: p.failed, total: p.total };
    }
    case "ended": {
      if (!pages?.pageCount) return null;
      const t = pdfPageTotals(run, pages.pages);
      return { state: "ended", targetLang, completed: t.translated, failed: t.failed, total: pages.pageCount };
    }
  }
}

function listKey(s: PdfRuns): string {
  const out: Record<string, PdfListCounts> = {};
  for (const [jobId, run] of s.runs) {
    const entry = s.pages.get(jobId);
    const counts = listCounts(run, entry && entry.targetLang === run.targetLang ? entry : null);
    if (counts) out[jobId] = counts;
  }
  return JSON.stringify(out);
}

export function usePdfListCounts(): Record<string, PdfListCounts> {
  const key = useStore(store, listKey);
  return useMemo(() => JSON.parse(key) as Record<string, PdfListCounts>, [key]);
}

// Tests start each case without runs of earlier ones.
export function forgetPdfRuns() {
  store.set(EMPTY);
  void listening?.unlisten.then((u) => u());
  listening = null;
  lastProvider = null;
}
