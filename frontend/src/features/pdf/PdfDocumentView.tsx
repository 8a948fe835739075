// The document view of a PDF job: each page's source beside its translation as PNG previews
// from the core, a navigator with every page's status, the run's page range, its controls
// and progress, the engine pack's readiness and the export of the translated PDF.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../../bridge";
import { useBridgeEvent } from "../../bridge/subscribe";
import * as api from "../../bridge/commands";
import { EVENTS } from "../../bridge/events";
import type {
  Pdf2zhStatus,
  Pdf2zhWorkerStatus,
  PdfPageTranslationState,
  VelmoraJobBundle,
  VelmoraSourceFile,
} from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { ProgressBar } from "../../components/ProgressBar";
import { exportFileName } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { AUTO_SOURCE, LANGUAGES, languageLabel } from "../../lib/languages";
import { pushInfo } from "../../lib/notices";
import { providerFromEndpoint } from "../../lib/provider";
import { updateSummary } from "../../lib/jobsStore";
import { rememberLanguages } from "../../lib/selectionStore";
import { settingsStore, useSettings } from "../../lib/settingsStore";
import { packStatusText } from "../../lib/pdfPack";
import { resolveProviderAccess, RuntimeUnavailable } from "../../lib/providerAccess";
import { PagePreview } from "./PagePreview";
import {
  applyEngineProgress,
  applyPageProgress,
  formatPageRange,
  pagesFromState,
  parsePageRange,
  phaseLabel,
  previewWidth,
  runProgress,
  STATUS_LABELS,
  statusTotals,
  type EngineProgress,
  type PageMap,
} from "./pdfState";
import "./pdf.css";

type Zoom = "fit" | number;
const ZOOMS: number[] = [0.5, 0.75, 1, 1.25, 1.5];
// The CSS width of a page at 100 %.
const BASE_WIDTH = 600;
const PREPARSE_DELAY_MS = 600;

const WORKER_LABELS: Record<string, string> = {
  idle: "PDF 引擎未启动",
  "not-installed": "PDF 组件未安装",
  starting: "PDF 引擎启动中",
  ready: "PDF 引擎就绪",
  translating: "PDF 引擎工作中",
  failed: "PDF 引擎启动失败",
};

interface RunState {
  active: boolean;
  pausing: boolean;
  paused: boolean;
  runId: string | null;
  requested: number[];
  selection: string;
}

// An error in place, with the step that helps next.
interface Problem {
  text: string;
  next: string;
  actions: ("retry" | "settings" | "repair" | "install" | "start" | "remote")[];
}

const IDLE_RUN: RunState = { active: false, pausing: false, paused: false, runId: null, requested: [], selection: "" };

export function PdfDocumentView({ jobId, bundle, file, jobName, onBundle }: {
  jobId: string;
  bundle: VelmoraJobBundle;
  file: VelmoraSourceFile;
  jobName: string;
  onBundle: (b: VelmoraJobBundle) => void;
}) {
  const settings = useSettings();
  const sourceLang = file.sourceLang ?? bundle.document.sourceLang;
  const targetLang = file.targetLang ?? bundle.document.targetLang;

  const [pageCount, setPageCount] = useState<number | null>(null);
  const [pages, setPages] = useState<PageMap>(new Map());
  const [snapshotProblem, setSnapshotProblem] = useState<Problem | null>(null);
  // Neither the snapshot nor the source gave a page count: nothing more is coming.
  const [unreadable, setUnreadable] = useState(false);
  const [current, setCurrent] = useState(1);
  const [zoom, setZoom] = useState<Zoom>("fit");
  const [range, setRange] = useState("");
  const [force, setForce] = useState(false);
  const [run, setRun] = useState<RunState>(IDLE_RUN);
  const [engine, setEngine] = useState<EngineProgress | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [pack, setPack] = useState<Pdf2zhStatus | null>(null);
  const [packError, setPackError] = useState<string | null>(null);
  const [worker, setWorker] = useState<Pdf2zhWorkerStatus | null>(null);
  const [readyJobs, setReadyJobs] = useState<string[]>([]);
  const [lastProvider, setLastProvider] = useState<string | null>(null);

  // The snapshot, with the page count it carries (or null when it could not be read).
  const readSnapshot = useCallback(async (): Promise<number> => {
    const snap = await api.getPdfSnapshot(jobId, targetLang);
    const n = snap.summary?.totalPages || snap.pages?.sourcePageCount || 0;
    setPageCount(n);
    setPages((prev) => pagesFromState(snap.pages ?? emptyState(targetLang, n), n, prev));
    setSnapshotProblem(null);
    setUnreadable(false);
    return n;
  }, [jobId, targetLang]);

  // A job that fails to load is repaired and loaded once more; one the repair cannot recover
  // says why with its first warning. Without a snapshot the pages still come from the source.
  const repairAndReload = useCallback(async (cause: string | null): Promise<number | null> => {
    let result;
    try {
      result = await api.repairPdfJob(jobId);
    } catch (e) {
      setSnapshotProblem({ text: errorText(e), next: "修复没有完成；可以重新导入这个 PDF。", actions: ["retry"] });
      return null;
    }
    if (!result.recoverable) {
      setSnapshotProblem({ text: result.warnings[0] ?? cause ?? "这个项目无法恢复。", next: "这个项目无法自动恢复：可以从列表删除它，再重新导入 PDF。", actions: [] });
      return null;
    }
    try {
      return await readSnapshot();
    } catch (e) {
      setSnapshotProblem({ text: errorText(e), next: "修复后仍无法读取页面状态；可以再试一次，或重新导入这个 PDF。", actions: ["repair", "retry"] });
      return null;
    }
  }, [jobId, readSnapshot]);

  const loadSnapshot = useCallback(async (): Promise<number | null> => {
    try {
      return await readSnapshot();
    } catch (e) {
      const n = await repairAndReload(errorText(e));
      if (n !== null) return n;
      try {
        const counted = await api.countPdfPages(jobId);
        setPageCount(counted);
        setPages((prev) => pagesFromState(emptyState(targetLang, counted), counted, prev));
        setUnreadable(false);
        return counted;
      } catch {
        // the snapshot's text already says what is wrong
        setUnreadable(true);
        return null;
      }
    }
  }, [jobId, targetLang, readSnapshot, repairAndReload]);

  useEffect(() => {
    setPages(new Map());
    setPageCount(null);
    setUnreadable(false);
    setCurrent(1);
    setEngine(null);
    setProblem(null);
    void loadSnapshot();
  }, [loadSnapshot]);

  useEffect(() => {
    setRun(IDLE_RUN);
    setRange("");
  }, [jobId]);

  // Events of the run and of the engine worker.
  useBridgeEvent(EVENTS.pdfPageProgress, (event) => {
    setPages((p) => applyPageProgress(p, event, jobId, targetLang));
    if (event.jobId === jobId && (event.targetLang == null || event.targetLang === targetLang) && event.runId) {
      setRun((r) => (r.active && r.runId !== event.runId ? { ...r, runId: event.runId } : r));
    }
  });
  useBridgeEvent(EVENTS.pdf2zhProgress, (event) => setEngine((prev) => applyEngineProgress(prev, event, jobId)));
  useBridgeEvent(EVENTS.pdf2zhWorkerStatus, (s) => setWorker(s));
  useBridgeEvent(EVENTS.pdf2zhPrepareCacheStatus, (s) => setReadyJobs(s.readyJobIds ?? []));

  // The engine pack: ready, or the way to install it; a ready pack warms the worker.
  const checkPack = useCallback(async () => {
    try {
      const status = await api.getPdf2zhStatus();
      setPack(status);
      setPackError(null);
      if (status.state === "installed") {
        void api.prewarmPdf2zhWorker().catch(() => undefined);
        void api.getPdf2zhWorkerStatus().then(setWorker, () => undefined);
        void api.getPdf2zhPrepareCacheStatus().then((s) => setReadyJobs(s.readyJobIds ?? []), () => undefined);
      }
    } catch (e) {
      setPackError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void checkPack();
  }, [checkPack]);
  const packReady = pack?.state === "installed";

  const n = pageCount ?? 0;
  const parsed = useMemo(() => parsePageRange(range, n), [range, n]);
  const rangeError = typeof parsed === "string" && n > 0 ? parsed : null;
  const providerId =
    settings.rwkv.providerPreference === "remote-api" ? providerFromEndpoint(settings.rwkv.endpoint) : lastProvider;

  // Background pre-parse of the first window of the selection; its answer and its errors
  // do not matter to the view.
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
        setProblem({ text: e.message, next: "本地运行时还不能翻译：安装或启动它，或改用远程服务。", actions: e.steps.filter((s): s is "install" | "start" | "remote" => s === "install" || s === "start" || s === "remote") });
      } else {
        setProblem({ text: errorText(e), next: "检查翻译服务设置后重试。", actions: ["settings", "retry"] });
      }
      return;
    }
    setBusy(null);
    setLastProvider(access.provider);
    setEngine(null);
    setRun({ active: true, pausing: false, paused: false, runId: null, requested, selection });
    setPages((p) => {
      const out = new Map(p);
      for (const page of requested) {
        const v = out.get(page);
        if (v && (forced || v.status !== "translated")) out.set(page, { ...v, status: "queued" });
      }
      return out;
    });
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
      setPages((p) => pagesFromState(state, n, p));
      paused = pauseAsked.current;
    } catch (e) {
      paused = pauseAsked.current;
      if (!paused) setProblem({ text: errorText(e), next: "检查翻译服务与 PDF 组件后重试，已完成的页面会保留。", actions: ["retry", "settings"] });
    } finally {
      pauseAsked.current = false;
      setRun((r) => ({ ...r, active: false, pausing: false, paused }));
      void loadSnapshot();
      void api.getPdf2zhWorkerStatus().then(setWorker, () => undefined);
    }
  };
  const pauseAsked = useRef(false);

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
    void translate(`1-${count}`, Array.from({ length: count }, (_, i) => i + 1), force);
  };
  const continueRun = () => {
    if (run.requested.length === 0) return;
    void translate(run.selection || formatPageRange(run.requested), run.requested, false);
  };
  const retry = () => (run.requested.length ? void translate(run.selection, run.requested, force) : startSelected());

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
      const path = await api.pickExportPath(exportFileName(file.relativePath, "pdf", targetLang, "translation"), "pdf");
      if (!path) return;
      setBusy("正在导出译文 PDF…");
      const result = await api.exportTranslatedPdf(jobId, targetLang, path);
      updateSummary(result.job);
      pushInfo(`已导出到 ${result.targetPath}（${formatBytes(result.bytesWritten)}）。`);
    } catch (e) {
      setProblem({ text: errorText(e), next: "换一个导出位置，或确认页面已翻译后再导出。", actions: [] });
    } finally {
      setBusy(null);
    }
  };

  const repair = async () => {
    setBusy("正在修复项目…");
    try {
      await repairAndReload(snapshotProblem?.text ?? null);
    } finally {
      setBusy(null);
    }
  };

  const changeLanguages = async (nextSource: string | null, nextTarget: string) => {
    setBusy("正在更改语言…");
    try {
      const b = await api.updateFileLanguages(jobId, file.id, nextSource, nextTarget);
      onBundle(b);
      updateSummary(b.job);
      rememberLanguages(jobId, { sourceLang: nextSource, targetLang: nextTarget });
    } catch (e) {
      setProblem({ text: errorText(e), next: "语言没有更改，可以再试一次。", actions: [] });
    } finally {
      setBusy(null);
    }
  };

  const go = useCallback((page: number) => setCurrent(() => Math.min(Math.max(1, page), Math.max(1, n))), [n]);

  // Keyboard paging, unless the keys go to a field.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      const step: Record<string, (p: number) => number> = {
        ArrowRight: (p) => p + 1,
        ArrowDown: (p) => p + 1,
        PageDown: (p) => p + 1,
        ArrowLeft: (p) => p - 1,
        ArrowUp: (p) => p - 1,
        PageUp: (p) => p - 1,
        Home: () => 1,
        End: () => n,
      };
      const f = step[e.key];
      if (!f) return;
      e.preventDefault();
      setCurrent((p) => Math.min(Math.max(1, f(p)), Math.max(1, n)));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [n]);

  // Fit to width: each of the two columns takes half of the preview area.
  const area = useRef<HTMLDivElement>(null);
  const [areaWidth, setAreaWidth] = useState(0);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setAreaWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [pageCount]);
  const columnWidth = Math.max(240, Math.floor(((areaWidth || 2 * BASE_WIDTH + 48) - 48) / 2));
  const displayWidth = zoom === "fit" ? columnWidth : Math.round(BASE_WIDTH * zoom);
  const width = previewWidth(displayWidth, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);

  const page = pages.get(current);
  const totals = statusTotals(pages);
  const progress = runProgress(pages, run.requested);
  const locked = run.active || !!busy;
  const showProgress = run.active || run.paused || (run.requested.length > 0 && progress.done + progress.failed < progress.total);
  const percent = progress.total ? (progress.done / progress.total) * 100 : 0;
  const goSettings = () => {
    window.location.hash = "#/settings";
  };

  const actionButtons = (p: Problem) =>
    p.actions.map((a) => {
      switch (a) {
        case "retry":
          return p === snapshotProblem ? (
            <button key={a} className="button" onClick={() => void loadSnapshot()}>重新读取</button>
          ) : (
            <button key={a} className="button button-primary" onClick={retry} disabled={locked}>重试</button>
          );
        case "repair":
          return <button key={a} className="button button-primary" onClick={() => void repair()} disabled={locked}>修复项目</button>;
        case "settings":
          return <button key={a} className="button" onClick={goSettings}>打开设置</button>;
        case "install":
          return <button key={a} className="button button-primary" onClick={goSettings}>安装本地运行时</button>;
        case "start":
          return <button key={a} className="button button-primary" onClick={() => startSelected(true)}>启动并翻译</button>;
        case "remote":
          return (
            <button key={a} className="button" onClick={() => { settingsStore.patchRwkv({ providerPreference: "remote-api" }); goSettings(); }}>
              改用远程服务
            </button>
          );
      }
    });

  return (
    <div className="document pdf-document">
      <div className="toolbar" role="toolbar" aria-label="PDF 工具栏">
        <div className="toolbar-group">
          <span className="toolbar-title" title={jobName} data-testid="document-name">{jobName}</span>
          {pageCount !== null ? <span className="page-count" data-testid="pdf-page-count">共 {pageCount} 页</span> : null}
          <select className="select" aria-label="源语言" value={sourceLang ?? AUTO_SOURCE} disabled={locked}
            onChange={(e) => void changeLanguages(e.target.value === AUTO_SOURCE ? null : e.target.value, targetLang)}>
            <option value={AUTO_SOURCE}>自动检测</option>
            {withCurrent(sourceLang).map((l) => <option key={l.code} value={l.code}>{l.label}</option>)}
          </select>
          <span aria-hidden="true">→</span>
          <select className="select" aria-label="目标语言" value={targetLang} disabled={locked}
            onChange={(e) => void changeLanguages(sourceLang, e.target.value)}>
            {withCurrent(targetLang).map((l) => <option key={l.code} value={l.code}>{l.label}</option>)}
          </select>
        </div>
        <div className="toolbar-group">
          <label className="pdf-range">
            <span>页码范围</span>
            <input className="input" aria-label="页码范围" placeholder={n ? `1-${n}` : "全部"} value={range}
              onChange={(e) => setRange(e.target.value)} disabled={run.active} aria-invalid={!!rangeError} />
          </label>
          <label className="pdf-force" title="已完成的页面也重新翻译">
            <input type="checkbox" checked={force} onChange={(e) => setForce(e.target.checked)} disabled={run.active} />
            重译已完成页
          </label>
          {run.active ? (
            <button className="button" onClick={() => void pause()} disabled={run.pausing}>
              {run.pausing ? "正在暂停…" : "暂停"}
            </button>
          ) : run.paused ? (
            <button className="button button-primary" onClick={continueRun} disabled={locked}>继续翻译</button>
          ) : null}
          <button className="button button-primary" onClick={() => startSelected()} disabled={locked || !n || !!rangeError || !packReady}>
            翻译所选页
          </button>
          <button className="button" onClick={() => void startAll()} disabled={locked || !n || !packReady}>翻译全部</button>
          <button className="button" onClick={() => void exportPdf()} disabled={locked || !n}>导出译文 PDF</button>
        </div>
      </div>

      {rangeError ? <div className="pdf-range-error" role="alert">{rangeError}</div> : null}

      {packError ? (
        <ErrorNotice text={packError}>
          <button className="button" onClick={() => void checkPack()}>重新检查</button>
          <button className="button button-primary" onClick={goSettings}>打开设置</button>
        </ErrorNotice>
      ) : pack && !packReady ? (
        <ErrorNotice text={packStatusText(pack) || "PDF 组件未安装。"}>
          <span className="hint">翻译按钮在安装 PDF 组件后可用；页面预览不受影响。</span>
          <button className="button button-primary" onClick={goSettings}>安装 PDF 组件</button>
          <button className="button" onClick={() => void checkPack()}>重新检查</button>
        </ErrorNotice>
      ) : null}

      {showProgress || busy ? (
        <div className="run-status" aria-live="polite" data-testid="pdf-run-status">
          {showProgress ? (
            <>
              <ProgressBar percent={percent} failedPercent={progress.total ? (progress.failed / progress.total) * 100 : 0} label="翻译进度" />
              <span className="run-counts">
                已完成 {progress.done} / {progress.total} 页{progress.failed ? `，失败 ${progress.failed} 页` : ""}
                {progress.translatedUnits || progress.fallbackUnits
                  ? ` · 已译 ${progress.translatedUnits} 个文本单元${progress.fallbackUnits ? `，保留原文 ${progress.fallbackUnits} 个` : ""}`
                  : ""}
              </span>
            </>
          ) : null}
          <span className="run-phase">
            {busy ??
              (run.pausing ? "正在暂停…" : run.active ? engineText(engine) : run.paused ? "已暂停，可以继续翻译。" : "")}
          </span>
        </div>
      ) : null}

      {problem ? (
        <ErrorNotice text={problem.text} onClose={() => setProblem(null)}>
          <span className="hint">{problem.next}</span>
          {actionButtons(problem)}
        </ErrorNotice>
      ) : null}
      {snapshotProblem ? (
        <ErrorNotice text={snapshotProblem.text}>
          <span className="hint">{snapshotProblem.next}</span>
          {actionButtons(snapshotProblem)}
        </ErrorNotice>
      ) : null}

      <div className="document-summary">
        <span>{languageLabel(sourceLang)} → {languageLabel(targetLang)}</span>
        <span data-testid="pdf-totals">
          已完成 {totals.translated} · 未翻译 {totals.pending} · 排队 {totals.queued} · 翻译中 {totals.translating} · 失败 {totals.failed}
        </span>
        <span className="pdf-engine">
          {worker ? WORKER_LABELS[worker.state] ?? worker.state : null}
          {worker?.state === "starting" && worker.warmupStep != null && worker.warmupTotalSteps
            ? `（${worker.warmupStep}/${worker.warmupTotalSteps}${worker.warmupLabel ? ` ${worker.warmupLabel}` : ""}）`
            : null}
          {worker?.state === "failed" && worker.message ? `：${worker.message}` : null}
          {readyJobs.includes(jobId) ? " · 版面已预解析" : null}
        </span>
      </div>

      <div className="pdf-body">
        <nav className="pdf-nav" aria-label="页面">
          {[...pages.values()].map((p) => (
            <button
              key={p.pageNumber}
              className={`pdf-nav-page pdf-status-${p.status}${p.pageNumber === current ? " pdf-nav-current" : ""}`}
              onClick={() => go(p.pageNumber)}
              aria-current={p.pageNumber === current ? "page" : undefined}
              title={`第 ${p.pageNumber} 页：${STATUS_LABELS[p.status]}${p.error ? `：${p.error}` : ""}`}
              data-status={p.status}
            >
              <span className="pdf-nav-number">{p.pageNumber}</span>
              <span className="pdf-nav-status">{STATUS_LABELS[p.status]}</span>
            </button>
          ))}
        </nav>
        <div className="pdf-main">
          <div className="pdf-viewbar">
            <button className="button" onClick={() => go(current - 1)} disabled={current <= 1} aria-label="上一页">‹</button>
            <span data-testid="pdf-current-page">第 {n ? current : 0} / {n} 页</span>
            <button className="button" onClick={() => go(current + 1)} disabled={current >= n} aria-label="下一页">›</button>
            <select className="select" aria-label="缩放" value={String(zoom)} onChange={(e) => setZoom(e.target.value === "fit" ? "fit" : Number(e.target.value))}>
              <option value="fit">适合宽度</option>
              {ZOOMS.map((z) => <option key={z} value={String(z)}>{Math.round(z * 100)}%</option>)}
            </select>
            {page ? (
              <span className={`pdf-page-status pdf-status-${page.status}`}>
                {STATUS_LABELS[page.status]}
                {page.status === "translated" && page.resultKind === "partial" ? "（部分保留原文）" : null}
                {page.status === "translated" && page.resultKind === "no_text" ? "（无文本）" : null}
              </span>
            ) : null}
          </div>
          {page?.status === "failed" && page.error ? (
            <ErrorNotice text={`第 ${page.pageNumber} 页翻译失败：${page.error}`}>
              <span className="hint">把这一页填入页码范围后重新翻译。</span>
              <button className="button" onClick={() => setRange(String(page.pageNumber))} disabled={run.active}>只选这一页</button>
            </ErrorNotice>
          ) : null}
          <div className="pdf-pages" ref={area}>
            {page ? (
              <>
                <PagePreview
                  request={{ jobId, kind: "source", pageNumber: current, targetLang, width, renderVersion: 0 }}
                  displayWidth={displayWidth}
                  label="原文"
                />
                <PagePreview
                  request={{ jobId, kind: "translated", pageNumber: current, targetLang, width, renderVersion: page.renderVersion }}
                  displayWidth={displayWidth}
                  label={`译文（${languageLabel(targetLang)}）`}
                  placeholder={translatedPlaceholder(page.status, page.resultKind)}
                />
              </>
            ) : (
              <div className="empty-state">
                {pageCount === 0 ? "这个 PDF 没有页面。" : unreadable ? "无法读取这个 PDF 的页面。" : "正在读取页面…"}
              </div>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}

function emptyState(targetLang: string, n: number): PdfPageTranslationState {
  return { schemaVersion: 2, sourcePageCount: n, targetLang, pages: [] };
}

function translatedPlaceholder(status: string, resultKind: string | null): string | null {
  if (status === "translated") return resultKind === "no_text" ? "这一页没有可翻译的文本。" : null;
  if (status === "translating") return "正在翻译这一页…";
  if (status === "queued") return "这一页在排队等待翻译。";
  if (status === "failed") return "这一页翻译失败。";
  return "这一页还没有翻译。";
}

function engineText(engine: EngineProgress | null): string {
  if (!engine) return "正在翻译…";
  const parts = [phaseLabel(engine.phase)];
  if (engine.currentPage != null && engine.totalPages != null) parts.push(`第 ${engine.currentPage} / ${engine.totalPages} 页`);
  else if (engine.completedPages != null && engine.totalPages != null) parts.push(`${engine.completedPages} / ${engine.totalPages} 页`);
  if (engine.percent != null) parts.push(`${engine.percent}%`);
  if (engine.translatedChars != null) parts.push(`${engine.translatedChars} 字符`);
  return parts.join(" · ");
}

function withCurrent(code: string | null) {
  if (!code || LANGUAGES.some((l) => l.code === code)) return LANGUAGES;
  return [...LANGUAGES, { code, label: code }];
}
