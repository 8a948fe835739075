// Drives the text translation runs: start, live progress by polling, pause (a cancel of the
// run) and continue (a new run over what is left). Their state is kept in stores/runStore.
import { useCallback, useEffect, useRef } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { RwkvTranslationRunSnapshot } from "../../bridge/records";
import { resolveProviderAccess, RuntimeUnavailable } from "../../stores/providerAccess";
import { sectionOf, sectionOfCode } from "../../lib/messages";
import { pollRun, runCounts, runErrorText } from "../../lib/runProgress";
import {
  forgetRunStates,
  IDLE_RUN,
  pauseTextRun,
  runOf,
  updateRun,
  useRun,
  type RunTarget,
} from "../../stores/runStore";
import { refreshJobsQuietly } from "../../stores/jobsStore";
import { settingsStore } from "../../stores/settingsStore";
import { rememberRun } from "../../stores/unfinishedRuns";
import { forgetRecentDocument } from "./recentDocuments";

const finishedHandlers = new Map<string, (snapshot: RwkvTranslationRunSnapshot | null) => void>();
async function startRun(target: RunTarget, ids: string[], startRuntime = false, replacing = false) {
  const { jobId } = target;
  if (ids.length === 0 || runOf(jobId).active) return;
  updateRun(jobId, () => ({
    ...IDLE_RUN,
    active: true,
    phase: "正在准备翻译…",
    translationFileId: target.translationFileId,
    requested: ids,
    counts: runCounts(ids, null),
    replacing,
  }));
  let access;
  try {
    access = await resolveProviderAccess(
      settingsStore.get(),
      (phase) => updateRun(jobId, (v) => ({ ...v, phase })),
      startRuntime,
    );
  } catch (e) {
    if (e instanceof RuntimeUnavailable) {
      updateRun(jobId, (v) => ({
        ...v,
        active: false,
        phase: "",
        blocked: { text: e.message, steps: e.steps, target, ids, replacing },
      }));
    } else {
      updateRun(jobId, (v) => ({ ...v, active: false, phase: "", error: errorText(e), errorFix: sectionOf(e) }));
    }
    return;
  }
  const runId = `run-${Date.now()}`;
  const request = {
    runId,
    jobId,
    translationFileId: target.translationFileId,
    sourceSegmentIds: ids,
    baseUrl: access.baseUrl,
    timeoutMs: access.timeoutMs,
    sourceLang: target.sourceLang,
    targetLang: target.targetLang,
    batchSize: access.batchSize,
  };
  const startCommand = () => {
    switch (access.provider) {
      case "llama-cpp-chat-completions":
        return api.startLlamaCppRun(request);
      case "rwkv-mobile-batch-chat":
        return api.startBatchChatRun(request);
      case "rwkv-lightning-contents":
        return api.startRwkvRun({
          ...request,
          endpoint: access.endpoint,
          internalToken: access.internalToken,
          bodyPassword: access.bodyPassword,
        });
    }
  };
  updateRun(jobId, (v) => ({ ...v, runId, baseUrl: access.baseUrl, phase: "翻译运行已开始。" }));
  rememberRun(jobId, { translationFileId: target.translationFileId, segmentIds: ids });
  pollRun({
    runId,
    start: startCommand,
    poll: api.getRunStatus,
    onSnapshot: (snapshot, final) => {
      const failed = final && snapshot.state === "failed";
      updateRun(jobId, (v) => ({
        ...v,
        snapshot,
        phase: failed ? "" : snapshot.message,
        counts: runCounts(v.requested, snapshot),
        active: !final,
        settling: final,
        pausing: final ? false : v.pausing,
        error: failed ? runErrorText(snapshot.message) : v.error,
        errorFix: failed ? sectionOfCode(snapshot.errorCode) : v.errorFix,
      }));
      if (final) {
        rememberRun(jobId, null);
        settle(jobId);
        finishedHandlers.get(jobId)?.(snapshot);
      }
    },
    onError: (message, final) => {
      updateRun(jobId, (v) => ({
        ...v,
        error: runErrorText(message),
        errorFix: null,
        phase: final ? "" : v.phase,
        active: final ? false : v.active,
        settling: final,
        pausing: final ? false : v.pausing,
      }));
      if (final) {
        rememberRun(jobId, null);
        settle(jobId);
        finishedHandlers.get(jobId)?.(null);
      }
    },
  });
}

// The list reads the summary the run's end stored, also when the document is not shown; until
// then it shows the run's own end counts (the summary read last was taken while it ran).
function settle(jobId: string) {
  forgetRecentDocument(jobId);
  void refreshJobsQuietly().then(() => updateRun(jobId, (v) => (v.active ? v : { ...v, settling: false })));
}

export function useTranslationRun(jobId: string, onFinished: (snapshot: RwkvTranslationRunSnapshot | null) => void) {
  const view = useRun(jobId);
  const finished = useRef(onFinished);
  finished.current = onFinished;
  useEffect(() => {
    const handler = (s: RwkvTranslationRunSnapshot | null) => finished.current(s);
    finishedHandlers.set(jobId, handler);
    return () => {
      if (finishedHandlers.get(jobId) === handler) finishedHandlers.delete(jobId);
    };
  }, [jobId]);

  const start = useCallback(
    (target: RunTarget, ids: string[], startRuntime = false, replacing = false) =>
      startRun(target, ids, startRuntime, replacing),
    [],
  );
  const pause = useCallback(() => pauseTextRun(jobId), [jobId]);
  const clearError = useCallback(
    () => updateRun(jobId, (v) => ({ ...v, error: null, errorFix: null, blocked: null })),
    [jobId],
  );
  return { view, start, pause, clearError };
}

// Tests start each case without runs of earlier ones.
export function forgetRuns() {
  forgetRunStates();
  finishedHandlers.clear();
}
