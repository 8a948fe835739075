// The text run's progress, phase and error, what a re-translation left without text, and
// what to do when the local engine could not take the run.
import { ErrorNotice, MessageText } from "../../components/ErrorNotice";
import { ProgressBar } from "../../components/ProgressBar";
import { SettingsFixButton } from "../../components/SettingsFixButton";
import { openSettings } from "../../lib/hashRoute";
import { switchToRemoteService } from "../../stores/providerAccess";
import { useSettings } from "../../stores/settingsStore";
import type { useTranslationRun } from "./useTranslationRun";

export function DocumentRunStatus({
  runControl,
  busy,
  paused,
  failedRows,
  emptiedRows,
  onOpenRevisions,
  onRetryFailed,
}: {
  runControl: ReturnType<typeof useTranslationRun>;
  busy: string | null;
  paused: boolean;
  // The file's segments that are failed now, which a run over just them may translate.
  failedRows: number;
  // The run's segments that hold no translation now.
  emptiedRows: number;
  onOpenRevisions: () => void;
  onRetryFailed: () => void;
}) {
  const { view: run, start, clearError } = runControl;
  // What the local runtime lacked says nothing once runs go to the remote service.
  const local = useSettings().rwkv.providerPreference === "local";
  const blocked = local ? run.blocked : null;
  const { counts } = run;
  // After a run that left failed segments, they can be tried again on their own.
  const retryable = !run.active && !busy && failedRows > 0 && (!!run.snapshot || !!run.error);
  const showProgress =
    run.active || paused || (run.snapshot && (run.snapshot.state !== "completed" || counts.failed > 0));
  const replaced = !run.active && run.replacing && !!run.snapshot;
  // Segments an ended re-translation left without text: their earlier text is in the revision.
  // A failed or stopped batch gives its segments their earlier text back, so only those that
  // hold none now count.
  const lostByRun = replaced ? Math.min(emptiedRows, counts.failed + counts.remaining) : 0;
  // Segments it did not redo still hold their earlier translation: those of a failed batch
  // (given their text back) and those it never reached.
  const keptByRun = replaced ? counts.completed - counts.redone : 0;
  const failedIds = new Set(run.snapshot?.failedSegmentIds ?? []);
  const failedInRun = run.requested.filter((id) => failedIds.has(id)).length;
  const keptFailed = replaced ? Math.max(0, Math.min(failedInRun - counts.failed, keptByRun)) : 0;
  const unreached = keptByRun - keptFailed;
  return (
    <>
      {showProgress || busy || run.error || retryable ? (
        <div className={`run-status${run.error ? " run-failed" : ""}`} aria-live="polite">
          {showProgress ? (
            <>
              {/* The bar says what the line says: an ended re-translation fills with what it redid. */}
              <ProgressBar
                percent={replaced && counts.total ? (counts.redone * 100) / counts.total : counts.donePercent}
                failedPercent={counts.failedPercent}
                label="翻译进度"
              />
              <span className="run-counts">
                {replaced
                  ? `重新翻译了 ${counts.redone} / ${counts.total} 段`
                  : `${run.active ? "本次已翻译" : "已完成"} ${counts.completed} / ${counts.total} 段`}
                {counts.failed ? `，失败 ${counts.failed} 段` : ""}
                {keptFailed > 0 ? `；${keptFailed} 段重新翻译失败，保留原译文` : ""}
                {unreached > 0 ? `；${unreached} 段没有重新翻译，保留原译文` : ""}
              </span>
            </>
          ) : null}
          {retryable ? (
            <button className="button button-primary" onClick={onRetryFailed}>
              重试失败的段落
            </button>
          ) : null}
          {run.error ? (
            <span className="run-error" role="alert">
              <MessageText text={run.error} />
              <SettingsFixButton text={run.error} fix={run.errorFix} />
              <button className="icon-button" aria-label="关闭错误" onClick={clearError}>
                ×
              </button>
            </span>
          ) : (
            <span className="run-phase">{busy ?? run.phase}</span>
          )}
          {lostByRun ? (
            <span className="run-note">
              未能重新翻译的 {lostByRun}{" "}
              段现在没有译文（重新翻译会先清除原译文）。原译文保存在「历史版本」中，可以在那里用「恢复原译文」放回。
              <button className="link-button" onClick={onOpenRevisions}>
                打开历史版本
              </button>
            </span>
          ) : null}
        </div>
      ) : null}
      {blocked ? (
        <ErrorNotice text={blocked.text} onClose={clearError}>
          {blocked.steps.includes("install") ? (
            <button className="button button-primary" onClick={() => openSettings("engine")}>
              安装本地运行时
            </button>
          ) : null}
          {blocked.steps.includes("start") ? (
            <button
              className="button button-primary"
              onClick={() => void start(blocked.target, blocked.ids, true, blocked.replacing)}
            >
              启动并翻译
            </button>
          ) : null}
          {blocked.steps.includes("remote") ? (
            <button className="button" onClick={switchToRemoteService}>
              改用远程服务
            </button>
          ) : null}
        </ErrorNotice>
      ) : null}
    </>
  );
}
