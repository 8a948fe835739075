// The PDF view's notices: the engine pack's state, and what went wrong with the run or the
// snapshot, each with the buttons that fix it.
import { ErrorNotice } from "../../components/ErrorNotice";
import { SettingsFixButton } from "../../components/SettingsFixButton";
import { openSettings } from "../../lib/hashRoute";
import { packStatusText } from "../../lib/pdfPack";
import type { Problem } from "../../lib/pdfProblem";
import type { RunProgress } from "../../lib/pdfState";
import { switchToRemoteService } from "../../stores/providerAccess";
import type { PdfEngine } from "./usePdfEngine";
import type { PdfPages } from "./usePdfPages";
import type { PdfRun } from "./usePdfRun";

export function PackNotice({ engine }: { engine: PdfEngine }) {
  if (engine.packError)
    return (
      <ErrorNotice text={engine.packError}>
        <button className="button" onClick={() => void engine.checkPack()}>
          重新检查
        </button>
        <button className="button button-primary" onClick={() => openSettings("pdf")}>
          打开 PDF 组件设置
        </button>
      </ErrorNotice>
    );
  if (!engine.pack || engine.packReady) return null;
  return (
    <ErrorNotice text={packStatusText(engine.pack) || "PDF 组件未安装。"}>
      <span className="hint">翻译按钮在安装 PDF 组件后可用；页面预览不受影响。</span>
      <button className="button button-primary" onClick={() => openSettings("pdf")}>
        安装 PDF 组件
      </button>
      <button className="button" onClick={() => void engine.checkPack()}>
        重新检查
      </button>
    </ErrorNotice>
  );
}

export function ProblemNotices({ run, pages, progress }: { run: PdfRun; pages: PdfPages; progress: RunProgress }) {
  const failedOnly = run.failedPages.length > 0 && progress.done + progress.failed === progress.total;
  const { problem } = run;
  return (
    <>
      {problem && !(run.otherRunning && problem.actions.includes("pause-other")) ? (
        <ErrorNotice text={problem.text} onClose={run.clearProblem}>
          <span className="hint">{problem.next}</span>
          <ProblemActions problem={problem} run={run} pages={pages} failedOnly={failedOnly} />
          {problem.actions.includes("stop-other") ? (
            <button className="button" onClick={() => void run.stopOther()}>
              停止那个翻译
            </button>
          ) : null}
        </ErrorNotice>
      ) : null}
      {pages.snapshotProblem ? (
        <ErrorNotice text={pages.snapshotProblem.text}>
          <span className="hint">{pages.snapshotProblem.next}</span>
          <ProblemActions problem={pages.snapshotProblem} run={run} pages={pages} failedOnly={failedOnly} />
        </ErrorNotice>
      ) : null}
    </>
  );
}

function ProblemActions({
  problem: p,
  run,
  pages,
  failedOnly,
}: {
  problem: Problem;
  run: PdfRun;
  pages: PdfPages;
  failedOnly: boolean;
}) {
  return p.actions.map((a) => {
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
        return <SettingsFixButton key={a} text={p.text} fix={p.fix} always />;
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
}
