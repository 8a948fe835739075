// A PDF job's page runs as its view offers them, and the other actions of the view: the page
// range, start (of the chosen pages, of all, again after a pause or a failure), pause, the
// background pre-parse, the export of the translated PDF, the repair of the job and a change
// of languages. The run itself, its range and options are kept with the job in
// stores/pdfRuns, so they outlive the view.
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import type { VelmoraJobBundle } from "../../bridge/records";
import { exportFileName } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { formatPageRange, parsePageRange, untranslatedExportNote } from "../../lib/pdfState";
import { providerFromEndpoint } from "../../lib/provider";
import { updateSummary } from "../../stores/jobsStore";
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
  setPdfRunProblem,
  startPdfRun,
  stopUnknownPdfRun,
  useActivePdfRunJob,
  usePdfRunState,
} from "../../stores/pdfRuns";
import { rememberLanguages } from "../../stores/selectionStore";
import { useSettings } from "../../stores/settingsStore";
import type { PdfEngine } from "./usePdfEngine";
import type { PdfPages } from "./usePdfPages";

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
  const { jobId, sourceLang, targetLang } = target;
  const settings = useSettings();
  const run = usePdfRunState(jobId);
  const { range, force } = run;
  const goingOn = isGoingOn(run);
  const setRange = (value: string) => dispatchPdfRun(jobId, { type: "set-range", range: value });
  const setForce = (value: boolean) => dispatchPdfRun(jobId, { type: "set-force", force: value });
  const [busy, setBusy] = useState<string | null>(null);
  // The core takes one PDF run at a time: another job's holds it.
  const runningJob = useActivePdfRunJob();
  const otherRunning = runningJob !== null && runningJob !== jobId ? runningJob : null;

  // A problem of another language does not belong here.
  useEffect(() => {
    if (!goingOn && run.targetLang && run.targetLang !== targetLang) clearPdfProblem(jobId);
  }, [jobId, targetLang, goingOn, run.targetLang]);

  // The engine's progress starts afresh with a run, and its worker is read again after one.
  const { clearProgress, refreshWorker } = engine;
  useEffect(() => {
    if (goingOn) clearProgress();
    else refreshWorker();
  }, [goingOn, clearProgress, refreshWorker]);

  const { n } = pages;
  const parsed = useMemo(() => parsePageRange(range, n), [range, n]);
  const rangeError = typeof parsed === "string" && n > 0 ? parsed : null;
  const providerId =
    settings.rwkv.providerPreference === "remote-api"
      ? providerFromEndpoint(settings.rwkv.endpoint)
      : lastPdfProvider();

  // Background pre-parse of the first window of the selection; its answer and its errors
  // do not matter to the view.
  const { packReady } = engine;
  const anyRun = runningJob !== null;
  useEffect(() => {
    if (!packReady || anyRun || n === 0 || typeof parsed === "string") return;
    const selection = range.trim() || `1-${n}`;
    const timer = setTimeout(() => {
      void api.preparsePdfPages(jobId, selection, targetLang, providerId, sourceLang).catch(() => undefined);
    }, PREPARSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [packReady, anyRun, n, parsed, range, jobId, targetLang, providerId, sourceLang]);

  const runTarget = { jobId, sourceLang, targetLang };
  const translate = (selection: string, requested: number[], forced: boolean, startRuntime = false) =>
    void startPdfRun(runTarget, selection, requested, forced, startRuntime);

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
  const continueRun = () => void continuePdfRun(jobId);
  const retry = () => (run.requested.length ? translate(run.selection, run.requested, force) : startSelected());
  // The failed pages, which a run over just them may translate again: also after the view was
  // left for the settings that fix their cause, when the run that failed them is forgotten.
  const failedPages =
    goingOn || busy ? [] : [...pages.pages.values()].filter((p) => p.status === "failed").map((p) => p.pageNumber);
  const retryFailed = () => {
    if (failedPages.length) translate(formatPageRange(failedPages), failedPages, force);
  };

  const exportPdf = async () => {
    clearPdfProblem(jobId);
    setBusy("正在选择导出位置…");
    try {
      const path = await api.pickExportPath(
        exportFileName(target.relativePath, "pdf", targetLang, "translation"),
        "pdf",
      );
      if (!path) return;
      setBusy("正在导出译文 PDF…");
      const result = await api.exportTranslatedPdf(jobId, targetLang, path);
      updateSummary(result.job);
      // The core says what the file holds (a translation, or only the source's pages); the
      // pages it took from the source are named after it.
      const translatedFile = !result.message || result.message.startsWith("翻译后 PDF 已导出");
      const note = translatedFile ? untranslatedExportNote(pages.pages) : "";
      pushInfo(
        `${result.message || "译文 PDF 已导出。"}${note}文件在 ${result.targetPath}（${formatBytes(result.bytesWritten)}）。`,
      );
    } catch (e) {
      setPdfRunProblem(jobId, {
        text: errorText(e),
        next: "换一个导出位置，或确认页面已翻译后再导出。",
        actions: [],
      });
    } finally {
      setBusy(null);
    }
  };

  const repair = async () => {
    setBusy("正在修复项目…");
    try {
      await pages.repairAndReload(pages.snapshotProblem?.text ?? null);
    } finally {
      setBusy(null);
    }
  };

  const changeLanguages = async (nextSource: string | null, nextTarget: string) => {
    setBusy("正在更改语言…");
    try {
      const b = await api.updateFileLanguages(jobId, target.fileId, nextSource, nextTarget);
      target.onBundle(b);
      updateSummary(b.job);
      rememberLanguages(jobId, { sourceLang: nextSource, targetLang: nextTarget });
    } catch (e) {
      setPdfRunProblem(jobId, { text: errorText(e), next: "语言没有更改，可以再试一次。", actions: [] });
    } finally {
      setBusy(null);
    }
  };

  // A run of another language of this job is not this view's.
  const ownRun = !run.targetLang || run.targetLang === targetLang;
  const busyText = busy ?? preparingText(run);
  return {
    run: ownRun ? run : { ...run, phase: IDLE_PDF_RUN.phase, requested: [] },
    range,
    setRange,
    force,
    setForce,
    rangeError,
    problem: ownRun ? run.problem : null,
    clearProblem: () => clearPdfProblem(jobId),
    busy: busyText,
    locked: goingOn || !!busyText,
    otherRunning,
    startSelected,
    startAll,
    continueRun,
    retry,
    failedPages,
    retryFailed,
    pause: () => pausePdfRun(jobId),
    pauseOther: () => (otherRunning ? pausePdfRun(otherRunning) : undefined),
    stopOther: () => stopUnknownPdfRun(jobId),
    exportPdf,
    repair,
    changeLanguages,
  };
}

export type PdfRun = ReturnType<typeof usePdfRun>;
