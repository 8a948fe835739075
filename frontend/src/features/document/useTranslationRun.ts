// Drives the text translation runs: start, live progress by polling, pause (a cancel of the
// run) and continue (a new run over what is left). Runs are kept per job outside the view,
// so leaving a document and coming back finds its run still followed.
import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import * as api from "../../bridge/commands";
import { errorText, userText } from "../../bridge";
import type { RwkvTranslationRunSnapshot } from "../../bridge/records";
import type { RuntimeStep } from "../../lib/runtime";
import { pollRun, runCounts, runErrorText, type RunCounts } from "../../lib/runProgress";
import { settingsStore, type UnfinishedRun } from "../settings/settingsStore";
import { resolveProviderAccess, RuntimeUnavailable } from "./providerAccess";

export interface RunTarget {
  jobId: string;
  translationFileId: string;
  sourceLang: string | null;
  targetLang: string;
}

export interface RunView {
  active: boolean; // from the first step until the start command answered
  phase: string; // what is happening, for the user
  runId: string | null;
  translationFileId: string | null;
  snapshot: RwkvTranslationRunSnapshot | null;
  requested: string[];
  counts: RunCounts;
  error: string | null;
  pausing: boolean;
  // The run replaces finished translations (a revision was kept first): a segment it fails
  // loses its earlier text, which only the revision holds.
  replacing: boolean;
  // The local engine could not take the run: what is missing, the steps offered, and the run
  // to start once it is fixed.
  blocked: { text: string; steps: RuntimeStep[]; target: RunTarget; ids: string[]; replacing: boolean } | null;
}

const idle: RunView = {
  active: false,
  phase: "",
  runId: null,
  translationFileId: null,
  snapshot: null,
  requested: [],
  counts: runCounts([], null),
  error: null,
  pausing: false,
  replacing: false,
  blocked: null,
};

const runs = new Map<string, RunView>();
const finishedHandlers = new Map<string, (snapshot: RwkvTranslationRunSnapshot | null) => void>();
const listeners = new Set<() => void>();

function update(jobId: string, change: (v: RunView) => RunView) {
  runs.set(jobId, change(runs.get(jobId) ?? idle));
  listeners.forEach((l) => l());
}

function rememberRun(jobId: string, run: UnfinishedRun | null) {
  settingsStore.update((s) => {
    const { [jobId]: _gone, ...rest } = s.unfinishedRuns;
    return { ...s, unfinishedRuns: run ? { ...rest, [jobId]: run } : rest };
  });
}

async function startRun(target: RunTarget, ids: string[], startRuntime = false, replacing = false) {
  const { jobId } = target;
  if (ids.length === 0 || runs.get(jobId)?.active) return;
  update(jobId, () => ({
    ...idle,
    active: true,
    phase: "正在准备翻译…",
    translationFileId: target.translationFileId,
    requested: ids,
    counts: runCounts(ids, null),
    replacing,
  }));
  let access;
  try {
    access = await resolveProviderAccess(settingsStore.get(), (phase) => update(jobId, (v) => ({ ...v, phase })), startRuntime);
  } catch (e) {
    if (e instanceof RuntimeUnavailable) {
      update(jobId, (v) => ({ ...v, active: false, phase: "", blocked: { text: e.message, steps: e.steps, target, ids, replacing } }));
    } else {
      update(jobId, (v) => ({ ...v, active: false, phase: "", error: errorText(e) }));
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
        return api.startRwkvRun({ ...request, endpoint: access.endpoint, internalToken: access.internalToken, bodyPassword: access.bodyPassword });
    }
  };
  update(jobId, (v) => ({ ...v, runId, phase: "翻译运行已开始。" }));
  rememberRun(jobId, { translationFileId: target.translationFileId, segmentIds: ids });
  pollRun({
    runId,
    start: startCommand,
    poll: api.getRunStatus,
    onSnapshot: (snapshot, final) => {
      const failed = final && snapshot.state === "failed";
      update(jobId, (v) => ({
        ...v,
        snapshot,
        phase: failed ? "" : snapshot.message,
        counts: runCounts(v.requested, snapshot),
        active: !final,
        pausing: final ? false : v.pausing,
        error: failed ? runErrorText(userText(snapshot.message)) : v.error,
      }));
      if (final) {
        rememberRun(jobId, null);
        finishedHandlers.get(jobId)?.(snapshot);
      }
    },
    onError: (message, final) => {
      update(jobId, (v) => ({
        ...v,
        error: runErrorText(userText(message)),
        phase: final ? "" : v.phase,
        active: final ? false : v.active,
        pausing: final ? false : v.pausing,
      }));
      if (final) {
        rememberRun(jobId, null);
        finishedHandlers.get(jobId)?.(null);
      }
    },
  });
}

async function pauseRun(jobId: string) {
  const runId = runs.get(jobId)?.runId;
  if (!runId) return;
  update(jobId, (v) => ({ ...v, pausing: true, phase: "正在停止翻译。" }));
  try {
    const snapshot = await api.cancelRun(runId);
    update(jobId, (v) => ({ ...v, snapshot, phase: snapshot.message }));
  } catch (e) {
    update(jobId, (v) => ({ ...v, pausing: false, error: errorText(e) }));
  }
}

export function useTranslationRun(jobId: string, onFinished: (snapshot: RwkvTranslationRunSnapshot | null) => void) {
  const view = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => runs.get(jobId) ?? idle,
  );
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
    (target: RunTarget, ids: string[], startRuntime = false, replacing = false) => startRun(target, ids, startRuntime, replacing),
    [],
  );
  const pause = useCallback(() => pauseRun(jobId), [jobId]);
  const clearError = useCallback(() => update(jobId, (v) => ({ ...v, error: null, blocked: null })), [jobId]);
  return { view, start, pause, clearError };
}

export function subscribeRuns(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Jobs whose run this page follows now, as a stable text for subscriptions.
function liveRunKey(): string {
  return [...runs.entries()]
    .filter(([, v]) => v.active)
    .map(([id]) => id)
    .sort()
    .join("\n");
}

// What the job list shows of the runs this page follows: the run's own counts while it goes
// on or after it paused, since the stored summary follows only at the run's end.
export interface RunOverlay {
  state: "translating" | "paused";
  // From the run's translation file; null until a snapshot carried one.
  completed: number | null;
  failed: number | null;
  total: number | null;
}

function overlayKey(): string {
  const out: Record<string, RunOverlay> = {};
  for (const [jobId, v] of runs.entries()) {
    const file = v.snapshot?.translationFile;
    const paused = !v.active && v.snapshot?.state === "cancelled";
    if (!v.active && !paused) continue;
    out[jobId] = {
      state: v.active ? "translating" : "paused",
      completed: file?.completedSegments ?? null,
      failed: file?.failedSegments ?? null,
      total: file?.segmentCount ?? null,
    };
  }
  return JSON.stringify(out);
}

export function useRunOverlays(): Record<string, RunOverlay> {
  const key = useSyncExternalStore(subscribeRuns, overlayKey);
  return useMemo(() => JSON.parse(key) as Record<string, RunOverlay>, [key]);
}

export function useLiveRunJobIds(): Set<string> {
  const key = useSyncExternalStore(subscribeRuns, liveRunKey);
  return useMemo(() => new Set(key ? key.split("\n") : []), [key]);
}

// Tests start each case without runs of earlier ones.
export function forgetRuns() {
  runs.clear();
  finishedHandlers.clear();
}
