// The PDF view's toolbar: name, page count, languages, page range and the run's buttons.
import { LanguageSelects } from "../../components/LanguageSelects";
import { useFocusBackAfterRun } from "../../components/returnFocus";
import { isGoingOn } from "../../stores/pdfRuns";
import type { PdfRun } from "./usePdfRun";

export interface PdfToolbarProps {
  jobName: string;
  pageCount: number | null;
  sourceLang: string | null;
  targetLang: string;
  packReady: boolean;
  run: PdfRun;
}

export function PdfToolbar({ jobName, pageCount, sourceLang, targetLang, packReady, run }: PdfToolbarProps) {
  const n = pageCount ?? 0;
  const { locked, rangeError } = run;
  const active = isGoingOn(run.run);
  // Another PDF's run holds the engine: the view says so beside the buttons.
  const blocked = !!run.otherRunning;
  const blockedTitle = blocked ? "另一个 PDF 正在翻译，暂停或等它完成后才能开始" : undefined;
  const noteStarter = useFocusBackAfterRun(active);
  return (
    <div className="toolbar" role="toolbar" aria-label="PDF 工具栏" onClickCapture={noteStarter}>
      <div className="toolbar-group">
        <span className="toolbar-title" title={jobName} data-testid="document-name">
          {jobName}
        </span>
        {pageCount !== null ? (
          <span className="page-count" data-testid="pdf-page-count">
            共 {pageCount} 页
          </span>
        ) : null}
        <LanguageSelects
          sourceLang={sourceLang}
          targetLang={targetLang}
          disabled={locked}
          onChange={(s, t) => void run.changeLanguages(s, t)}
        />
      </div>
      <div className="toolbar-group">
        <RunOptions run={run} placeholder={n ? `1-${n}` : "全部"} disabled={active} />
        <button
          className="button button-primary"
          onClick={() => run.startSelected()}
          disabled={locked || !n || !!rangeError || !packReady || blocked}
          title={blockedTitle}
        >
          翻译所选页
        </button>
        <button
          className="button"
          onClick={() => void run.startAll()}
          disabled={locked || !n || !packReady || blocked}
          title={blockedTitle}
        >
          翻译全部
        </button>
        {/* After the start buttons, so a second click on one never lands on 暂停. */}
        <RunButton run={run} blockedTitle={blockedTitle} />
        <button className="button" onClick={() => void run.exportPdf()} disabled={locked || !n}>
          导出译文 PDF
        </button>
      </div>
    </div>
  );
}

// Pause while the run goes on, continue once it paused.
function RunButton({ run, blockedTitle }: { run: PdfRun; blockedTitle: string | undefined }) {
  const { kind } = run.run.phase;
  switch (kind) {
    case "starting":
    case "running":
    case "pausing":
      return (
        <button className="button" onClick={() => void run.pause()} disabled={kind === "pausing" || !!run.busy}>
          {kind === "pausing" ? "正在暂停…" : "暂停"}
        </button>
      );
    case "paused":
      return (
        <button
          className="button button-primary"
          onClick={run.continueRun}
          disabled={run.locked || !!run.otherRunning}
          title={blockedTitle}
        >
          继续翻译
        </button>
      );
    case "idle":
    case "ended":
      return null;
  }
}

// The page range and the re-translate box, fixed while the run goes on.
function RunOptions({ run, placeholder, disabled }: { run: PdfRun; placeholder: string; disabled: boolean }) {
  return (
    <>
      <label className="pdf-range">
        <span>页码范围</span>
        <input
          className="input"
          aria-label="页码范围"
          placeholder={placeholder}
          value={run.range}
          onChange={(e) => run.setRange(e.target.value)}
          disabled={disabled}
          aria-invalid={!!run.rangeError}
        />
      </label>
      <label className="pdf-force" title="已完成的页面也重新翻译">
        <input
          type="checkbox"
          checked={run.force}
          onChange={(e) => run.setForce(e.target.checked)}
          disabled={disabled}
        />
        重译已完成页
      </label>
    </>
  );
}
