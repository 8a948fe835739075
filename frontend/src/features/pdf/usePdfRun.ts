// A PDF job's page runs as its view offers them: the page range, start (of the chosen pages,
// of all, again after a pause or a failure), pause and the background pre-parse, beside the
// view's own tasks (usePdfTasks). The run itself, its range and options are kept with the job
// in stores/pdfRuns, so they outlive the view.
import { useEffect, useMemo } from "react";
import * as api from "../../bridge/commands";
import type { VelmoraJobBundle } from "../../bridge/records";
import { formatPageRange, parsePageRange } from "../../lib/pdfState";
import { providerFromEndpoint } from "../../lib/provider";
import { pushInfo } from "../../stores/notices";
import {
  clearPdfProblem,
  continuePdfRun,
  dispatchPdfRun,
  IDLE_PDF_RUN,
  isGoingOn,
  lastPdfProvider,
  pausePdfRun,
  preparingText,
  startPdfRun,
  stopUnknownPdfRun,
  useActivePdfRunJob,
  usePdfRunState,
  type PdfRunState,
} from "../../stores/pdfRuns";
import { useSettings } from "../../stores/settingsStore";
import type { PdfEngine } from "./usePdfEngine";
import type { PdfPages } from "./usePdfPages";
import { usePdfTasks } from "./usePdfTasks";

const PREPARSE_DELAY_MS = 600;

export interface PdfRunTarget {
  jobId: string;
  fileId: string;
  relativePath: string;
  sourceLang: string | null;
  targetLang: string;
  onBundle: (b: VelmoraJobBundle) => void;
}

export function usePdfRun(target: PdfRunTarget, pages: PdfPages, engine: PdfEngine) {
  const { jobId, targetLang } = target;
  const run = usePdfRunState(jobId);
  const goingOn = isGoingOn(run);
  const { busy, setBusy, exportPdf, repair, changeLanguages } = usePdfTasks(target, pages);
  // The core takes one PDF run at a time: another job's holds it.
  const runningJob = useActivePdfRunJob();
  const otherRunning = runningJob !== null && runningJob !== jobId ? runningJob : null;
  useRunFollowers(target, run, engine);

  const { n } = pages;
  const parsed = useMemo(() => parsePageRange(run.range, n), [run.range, n]);
  const rangeError = typeof parsed === "string" && n > 0 ? parsed : null;
  usePreparse(target, run.range, n, parsed, engine.packReady && runningJob === null);
  // The failed pages, which a run over just them may translate again: also after the view was
  // left for the settings that fix their cause, when the run that failed them is forgotten.
  const failedPages =
    goingOn || busy ? [] : [...pages.pages.values()].filter((p) => p.status === "failed").map((p) => p.pageNumber);
  const { translate, ...starts } = runStarts(target, run, pages, parsed, setBusy);

  // A run of another language of this job is not this view's.
  const ownRun = !run.targetLang || run.targetLang === targetLang;
  const busyText = busy ?? preparingText(run);
  return {
    run: ownRun ? run : { ...run, phase: IDLE_PDF_RUN.phase, requested: [] },
    range: run.range,
    setRange: (range: string) => dispatchPdfRun(jobId, { type: "set-range", range }),
    force: run.force,
    setForce: (force: boolean) => dispatchPdfRun(jobId, { type: "set-force", force }),
    rangeError,
    problem: ownRun ? run.problem : null,
    clearProblem: () => clearPdfProblem(jobId),
    busy: busyText,
    locked: goingOn || !!busyText,
    otherRunning,
    ...starts,
    failedPages,
    retryFailed: () => {
      if (failedPages.length) translate(formatPageRange(failedPages), failedPages, run.force);
    },
    pause: () => pausePdfRun(jobId),
    pauseOther: () => (otherRunning ? pausePdfRun(otherRunning) : undefined),
    stopOther: () => stopUnknownPdfRun(jobId),
    exportPdf,
    repair,
    changeLanguages,
  };
}

export type PdfRun = ReturnType<typeof usePdfRun>;

// What the view keeps in step with its run: a problem of another language does not belong
// here; the engine's progress starts afresh with a run, and its worker is read again after one.
function useRunFollowers(target: PdfRunTarget, run: PdfRunState, engine: PdfEngine) {
  const { jobId, targetLang } = target;
  const goingOn = isGoingOn(run);
  useEffect(() => {
    if (!goingOn && run.targetLang && run.targetLang !== targetLang) clearPdfProblem(jobId);
  }, [jobId, targetLang, goingOn, run.targetLang]);

  const { clearProgress, refreshWorker } = engine;
  useEffect(() => {
    if (goingOn) clearProgress();
    else refreshWorker();
  }, [goingOn, clearProgress, refreshWorker]);
}

// Background pre-parse of the first window of the selection while no run goes on; its
// answer and its errors do not matter to the view.
function usePreparse(target: PdfRunTarget, range: string, n: number, parsed: number[] | string, allowed: boolean) {
  const { jobId, sourceLang, targetLang } = target;
  const settings = useSettings();
  const providerId =
    settings.rwkv.providerPreference === "remote-api"
      ? providerFromEndpoint(settings.rwkv.endpoint)
      : lastPdfProvider();
  useEffect(() => {
    if (!allowed || n === 0 || typeof parsed === "string") return;
    const selection = range.trim() || `1-${n}`;
    const timer = setTimeout(() => {
      void api.preparsePdfPages(jobId, selection, targetLang, providerId, sourceLang).catch(() => undefined);
    }, PREPARSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [allowed, n, parsed, range, jobId, targetLang, providerId, sourceLang]);
}

// The ways the view starts a run: over the chosen pages, over every page, on from a pause,
// or again over the last run's pages.
function runStarts(
  target: PdfRunTarget,
  run: PdfRunState,
  pages: PdfPages,
  parsed: number[] | string,
  setBusy: (text: string | null) => void,
) {
  const { jobId, sourceLang, targetLang } = target;
  const { n } = pages;
  const { range, force } = run;
  const translate = (selection: string, requested: number[], forced: boolean, startRuntime = false) =>
    void startPdfRun({ jobId, sourceLang, targetLang }, selection, requested, forced, startRuntime);
  const startSelected = (startRuntime = false) => {
    if (typeof parsed === "string" || n === 0) return;
    translate(range.trim() || `1-${n}`, parsed, force, startRuntime);
  };
  // Every page as the document has them now: the count is read again first, so pages the
  // source gained or lost since the view opened are taken as they are.
  const startAll = async () => {
    setBusy("正在读取页数…");
    const fresh = await pages.loadSnapshot();
    setBusy(null);
    const count = fresh ?? n;
    if (count === 0) return;
    // Without 重译已完成页 a run over finished pages has nothing to do: say how to redo them.
    const done = [...pages.pages.values()].filter((p) => p.status === "translated").length;
    if (!force && done >= count) {
      pushInfo("所有页面都已翻译完成。要重新翻译，请先勾选「重译已完成页」。");
      return;
    }
    translate(
      `1-${count}`,
      Array.from({ length: count }, (_, i) => i + 1),
      force,
    );
  };
  return {
    translate,
    startSelected,
    startAll,
    continueRun: () => void continuePdfRun(jobId),
    retry: () => (run.requested.length ? translate(run.selection, run.requested, force) : startSelected()),
  };
}
