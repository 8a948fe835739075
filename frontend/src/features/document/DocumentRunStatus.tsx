// The text run's progress, phase and error, what a re-translation left without text, and
// what to do when the local engine could not take the run.
import { ErrorNotice } from "../../components/ErrorNotice";
import { ProgressBar } from "../../components/ProgressBar";
import { openSettings } from "../../lib/hashRoute";
import { switchToRemoteService } from "../../lib/providerAccess";
import type { useTranslationRun } from "./useTranslationRun";

export function DocumentRunStatus({ runControl, busy, paused }: {
  runControl: ReturnType<typeof useTranslationRun>;
  busy: string | null;
  paused: boolean;
}) {
  const { view: run, start, clearError } = runControl;
  const showProgress = run.active || paused || (run.snapshot && run.snapshot.state !== "completed");
  // Segments an ended re-translation left without text: their earlier text is in the revision.
  const lostByRun = !run.active && run.replacing && run.snapshot ? run.counts.failed + run.counts.remaining : 0;
  return (
    <>
      {showProgress || busy || run.error ? (
        <div className={`run-status${run.error ? " run-failed" : ""}`} aria-live="polite">
          {showProgress ? (
            <>
              <ProgressBar percent={run.counts.donePercent} failedPercent={run.counts.failedPercent} label="翻译进度" />
              <span className="run-counts">
                {run.active ? "本次已翻译" : "已完成"} {run.counts.completed} / {run.counts.total} 段
                {run.counts.failed ? `，失败 ${run.counts.failed} 段` : ""}
              </span>
            </>
          ) : null}
          {run.error ? (
            <span className="run-error" role="alert">
              <span className="inline-error-text">{run.error}</span>
              <button className="icon-button" aria-label="关闭错误" onClick={clearError}>
                ×
              </button>
            </span>
          ) : (
            <span className="run-phase">{busy ?? run.phase}</span>
          )}
          {lostByRun ? (
            <span className="run-note">
              未能重新翻译的 {lostByRun} 段现在没有译文（重新翻译会先清除原译文），原译文保存在「历史版本」中，可在那里找回。
            </span>
          ) : null}
        </div>
      ) : null}
      {run.blocked ? (
        <ErrorNotice text={run.blocked.text} onClose={clearError}>
          {run.blocked.steps.includes("install") ? (
            <button className="button button-primary" onClick={openSettings}>
              安装本地运行时
            </button>
          ) : null}
          {run.blocked.steps.includes("start") ? (
            <button className="button button-primary" onClick={() => void start(run.blocked!.target, run.blocked!.ids, true, run.blocked!.replacing)}>
              启动并翻译
            </button>
          ) : null}
          {run.blocked.steps.includes("remote") ? (
            <button className="button" onClick={switchToRemoteService}>
              改用远程服务
            </button>
          ) : null}
        </ErrorNotice>
      ) : null}
    </>
  );
}
