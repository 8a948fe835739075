// The document view of a PDF job: each page's source beside its translation as PNG previews
// from the core, a navigator with every page's status, the run's page range, its controls
// and progress, the engine pack's readiness and the export of the translated PDF.
import type { VelmoraJobBundle, VelmoraSourceFile } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { ProgressBar } from "../../components/ProgressBar";
import { SettingsFixButton } from "../../components/SettingsFixButton";
import { languageLabel } from "../../lib/languages";
import { packStatusText } from "../../lib/pdfPack";
import { useJobs } from "../../stores/jobsStore";
import { isGoingOn, pdfPageTotals, shownRequested } from "../../stores/pdfRuns";
import { selectJob } from "../../stores/selectionStore";
import { openSettings } from "../../lib/hashRoute";
import { switchToRemoteService } from "../../stores/providerAccess";
import { PdfPageArea } from "./PdfPageArea";
import type { Problem } from "../../lib/pdfProblem";
import { enginePage, engineProgressText, runProgress, warmupLabelText } from "../../lib/pdfState";
import { PdfToolbar } from "./PdfToolbar";
import { usePageView } from "./usePageView";
import { usePdfEngine } from "./usePdfEngine";
import { usePdfPages } from "./usePdfPages";
import { usePdfRun } from "./usePdfRun";
import "./pdf.css";

const WORKER_LABELS: Record<string, string> = {
  idle: "PDF 引擎未启动",
  "not-installed": "PDF 组件未安装",
  starting: "PDF 引擎启动中",
  ready: "PDF 引擎就绪",
  translating: "PDF 引擎工作中",
  failed: "PDF 引擎启动失败",
};

export function PdfDocumentView({
  jobId,
  bundle,
  file,
  jobName,
  onBundle,
}: {
  jobId: string;
  bundle: VelmoraJobBundle;
  file: VelmoraSourceFile;
  jobName: string;
  onBundle: (b: VelmoraJobBundle) => void;
}) {
  const sourceLang = file.sourceLang ?? bundle.document.sourceLang;
  const targetLang = file.targetLang ?? bundle.document.targetLang;
  const pages = usePdfPages(jobId, targetLang);
  const engine = usePdfEngine(jobId, targetLang);
  const run = usePdfRun(
    { jobId, fileId: file.id, relativePath: file.relativePath, sourceLang, targetLang, onBundle },
    pages,
    engine,
  );
  const view = usePageView(jobId, targetLang, pages.n, pages.pageCount);

  const state = run.run;
  const { worker } = engine;
  // The engine counts the pages of the run it was given, as the status line says.
  const runPages = { count: pages.n, requested: state.requested };
  const totals = pdfPageTotals(state, pages.pages, enginePage(engine.engine, runPages));
  const progress = runProgress(pages.pages, shownRequested(state), state);
  // The bar stays after a run ended, with what it did, until another starts.
  const showProgress = state.requested.length > 0;
  const percent = progress.total ? (progress.done / progress.total) * 100 : 0;
  const { jobs } = useJobs();
  const nameOf = (id: string) => jobs.find((j) => j.id === id)?.filename ?? "另一个 PDF";

  // What the run does now, below its bar.
  const phaseText = (): string => {
    const phase = state.phase;
    switch (phase.kind) {
      case "pausing":
        return "正在暂停…";
      case "starting":
      case "running":
        return engineProgressText(engine.engine, runPages);
      case "paused":
        return phase.earlier === "interrupted"
          ? `上次翻译在应用退出时中断：还有 ${progress.total - progress.done} 页没有${state.forced ? "重新" : ""}翻译，可以继续翻译。`
          : "已暂停，可以继续翻译。";
      case "idle":
      case "ended":
        return "";
    }
  };

  const failedOnly = run.failedPages.length > 0 && progress.done + progress.failed === progress.total;
  const actionButtons = (p: Problem) =>
    p.actions.map((a) => {
      switch (a) {
        case "retry":
          // Once every page of the run is done or failed, trying the failed ones again is all
          // a retry does, which the button beside the counts offers already.
          if (p !== pages.snapshotProblem && failedOnly) return null;
          return p === pages.snapshotProblem ? (
            <button key={a} className="button" onClick={() => void pages.loadSnapshot()}>
              重新读取
            </button>
          ) : (
            <button key={a} className="button button-primary" onClick={run.retry} disabled={run.locked}>
              重试
            </button>
          );
        case "repair":
          return (
            <button key={a} className="button button-primary" onClick={() => void run.repair()} disabled={run.locked}>
              修复项目
            </button>
          );
        case "settings":
          return <SettingsFixButton key={a} text={p.text} always />;
        case "install":
          return (
            <button key={a} className="button button-primary" onClick={() => openSettings("engine")}>
              安装本地运行时
            </button>
          );
        case "start":
          return (
            <button key={a} className="button button-primary" onClick={() => run.startSelected(true)}>
              启动并翻译
            </button>
          );
        case "remote":
          return (
            <button key={a} className="button" onClick={switchToRemoteService}>
              改用远程服务
            </button>
          );
        case "pause-other":
        case "stop-other":
          // Said by the notice of the other run below, which offers its pause.
          return null;
      }
    });

  return (
    <div className="document pdf-document">
      <PdfToolbar
        jobName={jobName}
        pageCount={pages.pageCount}
        sourceLang={sourceLang}
        targetLang={targetLang}
        packReady={engine.packReady}
        run={run}
      />

      {run.rangeError ? (
        <div className="pdf-range-error" role="alert">
          {run.rangeError}
        </div>
      ) : null}

      {engine.packError ? (
        <ErrorNotice text={engine.packError}>
          <button className="button" onClick={() => void engine.checkPack()}>
            重新检查
          </button>
          <button className="button button-primary" onClick={() => openSettings("pdf")}>
            打开 PDF 组件设置
          </button>
        </ErrorNotice>
      ) : engine.pack && !engine.packReady ? (
        <ErrorNotice text={packStatusText(engine.pack) || "PDF 组件未安装。"}>
          <span className="hint">翻译按钮在安装 PDF 组件后可用；页面预览不受影响。</span>
          <button className="button button-primary" onClick={() => openSettings("pdf")}>
            安装 PDF 组件
          </button>
          <button className="button" onClick={() => void engine.checkPack()}>
            重新检查
          </button>
        </ErrorNotice>
      ) : null}

      {showProgress || run.busy || run.failedPages.length ? (
        <div className="run-status" aria-live="polite" data-testid="pdf-run-status">
          {showProgress ? (
            <>
              <ProgressBar
                percent={percent}
                failedPercent={progress.total ? (progress.failed / progress.total) * 100 : 0}
                label="翻译进度"
              />
              <span className="run-counts">
                已完成 {progress.done} / {progress.total} 页{progress.failed ? `，失败 ${progress.failed} 页` : ""}
                {progress.translatedUnits || progress.fallbackUnits
                  ? ` · 已译 ${progress.translatedUnits} 段文字${progress.fallbackUnits ? `，${progress.fallbackUnits} 段保留原文` : ""}`
                  : ""}
              </span>
            </>
          ) : null}
          <span className="run-phase">{run.busy ?? phaseText()}</span>
          {run.failedPages.length ? (
            <button className="button button-primary" onClick={run.retryFailed}>
              重试失败的页面
            </button>
          ) : null}
        </div>
      ) : null}

      {run.otherRunning ? (
        <div className="run-status pdf-other-run" role="status" data-testid="pdf-other-run">
          <span className="run-phase">
            “{nameOf(run.otherRunning)}”正在翻译。同一时间只能翻译一个 PDF，这里的翻译要等它暂停或完成后才能开始。
          </span>
          <button className="button" onClick={() => void run.pauseOther()}>
            暂停那边的翻译
          </button>
          <button className="button" onClick={() => run.otherRunning && selectJob(run.otherRunning)}>
            查看
          </button>
        </div>
      ) : null}

      {run.problem && !(run.otherRunning && run.problem.actions.includes("pause-other")) ? (
        <ErrorNotice text={run.problem.text} onClose={run.clearProblem}>
          <span className="hint">{run.problem.next}</span>
          {actionButtons(run.problem)}
          {run.problem.actions.includes("stop-other") ? (
            <button className="button" onClick={() => void run.stopOther()}>
              停止那个翻译
            </button>
          ) : null}
        </ErrorNotice>
      ) : null}
      {pages.snapshotProblem ? (
        <ErrorNotice text={pages.snapshotProblem.text}>
          <span className="hint">{pages.snapshotProblem.next}</span>
          {actionButtons(pages.snapshotProblem)}
        </ErrorNotice>
      ) : null}

      <div className="document-summary">
        <span>
          {languageLabel(sourceLang)} → {languageLabel(targetLang)}
        </span>
        <span data-testid="pdf-totals">
          已完成 {totals.translated} · 未翻译 {totals.pending} · 排队 {totals.queued} · 翻译中 {totals.translating} ·
          失败 {totals.failed}
        </span>
        {/* A job that cannot be read has nothing for the engine to do: its state would read as
            if the job were fine. */}
        {pages.snapshotProblem || pages.unreadable ? null : (
          <span className="pdf-engine">
            {worker ? (WORKER_LABELS[worker.state] ?? worker.state) : null}
            {worker?.state === "starting" && worker.warmupStep != null && worker.warmupTotalSteps
              ? `（${worker.warmupStep}/${worker.warmupTotalSteps}${worker.warmupLabel ? ` ${warmupLabelText(worker.warmupLabel)}` : ""}）`
              : null}
            {worker?.state === "failed" && worker.message ? `：${worker.message}` : null}
            {engine.readyJobs.includes(jobId) ? " · 已读取版面" : null}
          </span>
        )}
      </div>

      <PdfPageArea
        jobId={jobId}
        targetLang={targetLang}
        pages={pages.pages}
        pageCount={pages.pageCount}
        unreadable={pages.unreadable}
        view={view}
        runActive={isGoingOn(state)}
        onChoosePage={(page) => run.setRange(String(page))}
      />
    </div>
  );
}
