// The document view of a PDF job: each page's source beside its translation as PNG previews
// from the core, a navigator with every page's status, the run's page range, its controls
// and progress, the engine pack's readiness and the export of the translated PDF.
import type { VelmoraJobBundle, VelmoraSourceFile } from "../../bridge/records";
import { languageLabel } from "../../lib/languages";
import { enginePage, runProgress, warmupLabelText, type PageStatus } from "../../lib/pdfState";
import { isGoingOn, pdfPageTotals, shownRequested } from "../../stores/pdfRuns";
import { PdfPageArea } from "./PdfPageArea";
import { PackNotice, ProblemNotices } from "./PdfNotices";
import { OtherRunNotice, PdfRunStatus } from "./PdfRunStatus";
import { PdfToolbar } from "./PdfToolbar";
import { usePageView } from "./usePageView";
import { usePdfEngine, type PdfEngine } from "./usePdfEngine";
import { usePdfPages, type PdfPages } from "./usePdfPages";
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

export interface PdfDocumentViewProps {
  jobId: string;
  bundle: VelmoraJobBundle;
  file: VelmoraSourceFile;
  jobName: string;
  onBundle: (b: VelmoraJobBundle) => void;
}

export function PdfDocumentView({ jobId, bundle, file, jobName, onBundle }: PdfDocumentViewProps) {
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
  // The engine counts the pages of the run it was given, as the status line says.
  const enginePages = { count: pages.n, requested: state.requested };
  const progress = runProgress(pages.pages, shownRequested(state), state);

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
      <PackNotice engine={engine} />
      <PdfRunStatus run={run} engine={engine} progress={progress} enginePages={enginePages} />
      <OtherRunNotice run={run} />
      <ProblemNotices run={run} pages={pages} progress={progress} />

      <PdfSummary
        jobId={jobId}
        languages={`${languageLabel(sourceLang)} → ${languageLabel(targetLang)}`}
        totals={pdfPageTotals(state, pages.pages, enginePage(engine.engine, enginePages))}
        engine={engine}
        pages={pages}
      />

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

// The languages, the page totals and the engine's state.
function PdfSummary({
  jobId,
  languages,
  totals,
  engine,
  pages,
}: {
  jobId: string;
  languages: string;
  totals: Record<PageStatus, number>;
  engine: PdfEngine;
  pages: PdfPages;
}) {
  return (
    <div className="document-summary">
      <span>{languages}</span>
      <span data-testid="pdf-totals">
        已完成 {totals.translated} · 未翻译 {totals.pending} · 排队 {totals.queued} · 翻译中 {totals.translating} · 失败{" "}
        {totals.failed}
      </span>
      <EngineState jobId={jobId} engine={engine} pages={pages} />
    </div>
  );
}

// The engine's state in the summary line. A job that cannot be read has nothing for the
// engine to do: its state would read as if the job were fine.
function EngineState({ jobId, engine, pages }: { jobId: string; engine: PdfEngine; pages: PdfPages }) {
  const { worker } = engine;
  if (pages.snapshotProblem || pages.unreadable) return null;
  return (
    <span className="pdf-engine">
      {worker ? (WORKER_LABELS[worker.state] ?? worker.state) : null}
      {worker?.state === "starting" && worker.warmupStep != null && worker.warmupTotalSteps
        ? `（${worker.warmupStep}/${worker.warmupTotalSteps}${worker.warmupLabel ? ` ${warmupLabelText(worker.warmupLabel)}` : ""}）`
        : null}
      {worker?.state === "failed" && worker.message ? `：${worker.message}` : null}
      {engine.readyJobs.includes(jobId) ? " · 已读取版面" : null}
    </span>
  );
}
