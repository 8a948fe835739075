// Below the PDF view's toolbar: the run's bar, its counts and what it does now, and the other
// PDF whose run holds the engine.
import { ProgressBar } from "../../components/ProgressBar";
import { engineProgressText, type RunProgress } from "../../lib/pdfState";
import { useJobs } from "../../stores/jobsStore";
import { selectJob } from "../../stores/selectionStore";
import type { PdfEngine } from "./usePdfEngine";
import type { PdfRun } from "./usePdfRun";

// The pages of the run the engine was given, as its progress counts them.
export interface EnginePages {
  count: number;
  requested: readonly number[];
}

export function PdfRunStatus({
  run,
  engine,
  progress,
  enginePages,
}: {
  run: PdfRun;
  engine: PdfEngine;
  progress: RunProgress;
  enginePages: EnginePages;
}) {
  // The bar stays after a run ended, with what it did, until another starts.
  const showProgress = run.run.requested.length > 0;
  if (!showProgress && !run.busy && !run.failedPages.length) return null;
  const percent = progress.total ? (progress.done / progress.total) * 100 : 0;
  return (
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
      <span className="run-phase">
        {run.busy ?? phaseText(run, () => engineProgressText(engine.engine, enginePages), progress)}
      </span>
      {run.failedPages.length ? (
        <button className="button button-primary" onClick={run.retryFailed}>
          重试失败的页面
        </button>
      ) : null}
    </div>
  );
}

// What the run does now, below its bar.
function phaseText({ run: state }: PdfRun, engineText: () => string, progress: RunProgress): string {
  const { phase } = state;
  switch (phase.kind) {
    case "pausing":
      return "正在暂停…";
    case "starting":
    case "running":
      return engineText();
    case "paused":
      return phase.earlier === "interrupted"
        ? `上次翻译在应用退出时中断：还有 ${progress.total - progress.done} 页没有${state.forced ? "重新" : ""}翻译，可以继续翻译。`
        : "已暂停，可以继续翻译。";
    case "idle":
    case "ended":
      return "";
  }
}

export function OtherRunNotice({ run }: { run: PdfRun }) {
  const { jobs } = useJobs();
  const other = run.otherRunning;
  if (!other) return null;
  const name = jobs.find((j) => j.id === other)?.filename ?? "另一个 PDF";
  return (
    <div className="run-status pdf-other-run" role="status" data-testid="pdf-other-run">
      <span className="run-phase">
        “{name}”正在翻译。同一时间只能翻译一个 PDF，这里的翻译要等它暂停或完成后才能开始。
      </span>
      <button className="button" onClick={() => void run.pauseOther()}>
        暂停那边的翻译
      </button>
      <button className="button" onClick={() => selectJob(other)}>
        查看
      </button>
    </div>
  );
}
