// A PDF job's page runs and the other actions of its view: the page range, start (of the
// chosen pages, of all, again after a pause or a failure), pause, the background pre-parse,
// the export of the translated PDF, the repair of the job and a change of languages.
import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import { EVENTS } from "../../bridge/events";
import type { VelmoraJobBundle } from "../../bridge/records";
import { useBridgeEvent } from "../../bridge/subscribe";
import { exportFileName } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { refreshJobsQuietly, updateSummary } from "../../stores/jobsStore";
import { pushInfo } from "../../stores/notices";
import { providerFromEndpoint } from "../../lib/provider";
import { resolveProviderAccess, RuntimeUnavailable } from "../../stores/providerAccess";
import { endPdfRunOverlay, setPdfRunOverlay } from "../../stores/runStore";
import { rememberLanguages } from "../../stores/selectionStore";
import { useSettings } from "../../stores/settingsStore";
import type { Problem } from "./pdfProblem";
import { formatPageRange, parsePageRange } from "./pdfState";
import type { PdfEngine } from "./usePdfEngine";
import type { PdfPages } from "./usePdfPages";

const PREPARSE_DELAY_MS = 600;

export interface PdfRunState {
  active: boolean;
  pausing: boolean;
  paused: boolean;
  runId: string | null;
  requested: number[];
  selection: string;
  // Finished pages translated again.
  forced: boolean;
}

const IDLE_RUN: PdfRunState = {
  active: false,
  pausing: false,
  paused: false,
  runId: null,
  requested: [],
  selection: "",
  forced: false,
};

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
  const [range, setRange] = useState("");
  const [force, setForce] = useState(false);
  const [run, setRun] = useState<PdfRunState>(IDLE_RUN);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [lastProvider, setLastProvider] = useState<string | null>(null);
  const pauseAsked = useRef(false);

  useEffect(() => {
    setProblem(null);
  }, [jobId, targetLang]);
  useEffect(() => {
    setRun(IDLE_RUN);
    setRange("");
  }, [jobId]);

  // The run's page events name its run, which a pause needs.
  useBridgeEvent(EVENTS.pdfPageProgress, (event) => {
    if (event.jobId === jobId && (event.targetLang == null || event.targetLang === targetLang) && event.runId) {
      setRun((r) => (r.active && r.runId !== event.runId ? { ...r, runId: event.runId } : r));
    }
  });

  const { n, loadSnapshot } = pages;
  const parsed = useMemo(() => parsePageRange(range, n), [range, n]);
  const rangeError = typeof parsed === "string" && n > 0 ? parsed : null;
  const providerId =
    settings.rwkv.providerPreference === "remote-api" ? providerFromEndpoint(settings.rwkv.endpoint) : lastProvider;

  // Background pre-parse of the first window of the selection; its answer and its errors
  // do not matter to the view.
  const { packReady } = engine;
  useEffect(() => {
    if (!packReady || run.active || n === 0 || typeof parsed === "string") return;
    const selection = range.trim() || `1-${n}`;
    const timer = setTimeout(() => {
      void api.preparsePdfPages(jobId, selection, targetLang, providerId, sourceLang).catch(() => undefined);
    }, PREPARSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [packReady, run.active, n, parsed, range, jobId, targetLang, providerId, sourceLang]);

  const translate = async (selection: string, requested: number[], forced: boolean, startRuntime = false) => {
    setProblem(null);
    setBusy("正在准备翻译…");
    let access;
    try {
      access = await resolveProviderAccess(settings, (t) => setBusy(t), startRuntime);
    } catch (e) {
      setBusy(null);
      if (e instanceof RuntimeUnavailable) {
        setProblem({
          text: e.message,
          next: "本地运行时还不能翻译：安装或启动它，或改用远程服务。",
          actions: e.steps.filter(
            (s): s is "install" | "start" | "remote" => s === "install" || s === "start" || s === "remote",
          ),
        });
      } else {
        setProblem({ text: errorText(e), next: "检查翻译服务设置后重试。", actions: ["settings", "retry"] });
      }
      return;
    }
    setBusy(null);
    setLastProvider(access.provider);
    engine.clearProgress();
    setRun({ active: true, pausing: false, paused: false, runId: null, requested, selection, forced });
    setPdfRunOverlay(jobId, { state: "translating", completed: null, failed: null, total: requested.length });
    pages.markQueued(requested, forced);
    let paused = false;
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
        sourceLang,
        timeoutMs: access.timeoutMs,
        force: forced,
      });
      pages.takeState(state);
      paused = pauseAsked.current;
    } catch (e) {
      paused = pauseAsked.current;
      if (!paused)
        setProblem({
          text: errorText(e),
          next: "检查翻译服务与 PDF 组件后重试，已完成的页面会保留。",
          actions: ["retry", "settings"],
        });
    } finally {
      pauseAsked.current = false;
      endPdfRunOverlay(jobId, paused);
      // The list shows the stored summary again, as the run's end left it.
      void refreshJobsQuietly();
      setRun((r) => ({ ...r, active: false, pausing: false, paused }));
      void loadSnapshot();
      engine.refreshWorker();
    }
  };

  const startSelected = (startRuntime = false) => {
    if (typeof parsed === "string" || n === 0) return;
    void translate(range.trim() || `1-${n}`, parsed, force, startRuntime);
  };
  // Every page as the document has them now: the count is read again first, so pages the
  // source gained or lost since the view opened are taken as they are.
  const startAll = async () => {
    setBusy("正在读取页数…");
    const fresh = await loadSnapshot();
    setBusy(null);
    const count = fresh ?? n;
    if (count === 0) return;
    void translate(
      `1-${count}`,
      Array.from({ length: count }, (_, i) => i + 1),
      force,
    );
  };
  // A paused run goes on over what it left; a forced one over the pages it has not redone yet,
  // which a run that is not forced would skip as finished.
  const continueRun = () => {
    if (run.requested.length === 0) return;
    if (!run.forced) return void translate(run.selection || formatPageRange(run.requested), run.requested, false);
    const left = run.requested.filter((n) => !(run.runId && pages.pages.get(n)?.runId === run.runId));
    if (left.length === 0) return;
    void translate(formatPageRange(left), left, true);
  };
  const retry = () => (run.requested.length ? void translate(run.selection, run.requested, force) : startSelected());
  // The failed pages, which a run over just them may translate again: also after the view was
  // left for the settings that fix their cause, when the run that failed them is forgotten.
  const failedPages =
    run.active || busy ? [] : [...pages.pages.values()].filter((p) => p.status === "failed").map((p) => p.pageNumber);
  const retryFailed = () => {
    if (failedPages.length) void translate(formatPageRange(failedPages), failedPages, force);
  };

  const pause = async () => {
    pauseAsked.current = true;
    setRun((r) => ({ ...r, pausing: true }));
    try {
      await api.pausePdfRun(jobId, targetLang, run.runId);
    } catch (e) {
      pauseAsked.current = false;
      setRun((r) => ({ ...r, pausing: false }));
      setProblem({ text: errorText(e), next: "暂停没有生效，翻译仍在进行；可以稍后再试。", actions: [] });
    }
  };

  const exportPdf = async () => {
    setProblem(null);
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
      // The core says what the file holds (a translation, or only the source's pages).
      pushInfo(
        `${result.message || "译文 PDF 已导出。"}文件在 ${result.targetPath}（${formatBytes(result.bytesWritten)}）。`,
      );
    } catch (e) {
      setProblem({ text: errorText(e), next: "换一个导出位置，或确认页面已翻译后再导出。", actions: [] });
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
      setProblem({ text: errorText(e), next: "语言没有更改，可以再试一次。", actions: [] });
    } finally {
      setBusy(null);
    }
  };

  return {
    run,
    range,
    setRange,
    force,
    setForce,
    rangeError,
    problem,
    clearProblem: () => setProblem(null),
    busy,
    locked: run.active || !!busy,
    startSelected,
    startAll,
    continueRun,
    retry,
    failedPages,
    retryFailed,
    pause,
    exportPdf,
    repair,
    changeLanguages,
  };
}

export type PdfRun = ReturnType<typeof usePdfRun>;
