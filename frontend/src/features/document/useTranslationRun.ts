// Drives one text translation run of the open file: start, live progress by polling,
// pause (a cancel of the run) and continue (a new run over what is left).
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { RwkvTranslationRunSnapshot } from "../../bridge/records";
import { pollRun, runCounts, type RunCounts, type RunPoller } from "../../lib/runProgress";
import { settingsStore } from "../settings/settingsStore";
import { resolveProviderAccess } from "./providerAccess";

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
  snapshot: RwkvTranslationRunSnapshot | null;
  requested: string[];
  counts: RunCounts;
  error: string | null;
  pausing: boolean;
}

const idle: RunView = {
  active: false,
  phase: "",
  runId: null,
  snapshot: null,
  requested: [],
  counts: runCounts([], null),
  error: null,
  pausing: false,
};

export function useTranslationRun(onFinished: (snapshot: RwkvTranslationRunSnapshot | null) => void) {
  const [view, setView] = useState<RunView>(idle);
  const poller = useRef<RunPoller | null>(null);
  const finished = useRef(onFinished);
  finished.current = onFinished;

  useEffect(() => () => poller.current?.stop(), []);

  const start = useCallback(async (target: RunTarget, ids: string[]) => {
    if (ids.length === 0) return;
    setView({ ...idle, active: true, phase: "正在准备翻译…", requested: ids, counts: runCounts(ids, null) });
    let access;
    try {
      access = await resolveProviderAccess(settingsStore.get(), (phase) => setView((v) => ({ ...v, phase })));
    } catch (e) {
      setView((v) => ({ ...v, active: false, phase: "", error: errorText(e) }));
      return;
    }
    const runId = `run-${Date.now()}`;
    const request = {
      runId,
      jobId: target.jobId,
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
    setView((v) => ({ ...v, runId, phase: "翻译运行已开始。" }));
    poller.current = pollRun({
      runId,
      start: startCommand,
      poll: api.getRunStatus,
      onSnapshot: (snapshot, final) => {
        setView((v) => ({
          ...v,
          snapshot,
          phase: snapshot.message,
          counts: runCounts(v.requested, snapshot),
          active: !final,
          pausing: final ? false : v.pausing,
          error: final && snapshot.state === "failed" ? snapshot.message : v.error,
        }));
        if (final) finished.current(snapshot);
      },
      onError: (message, final) => {
        setView((v) => ({ ...v, error: message, active: final ? false : v.active, pausing: final ? false : v.pausing }));
        if (final) finished.current(null);
      },
    });
  }, []);

  const pause = useCallback(async () => {
    const runId = view.runId;
    if (!runId) return;
    setView((v) => ({ ...v, pausing: true, phase: "正在停止翻译。" }));
    try {
      const snapshot = await api.cancelRun(runId);
      setView((v) => ({ ...v, snapshot, phase: snapshot.message }));
    } catch (e) {
      setView((v) => ({ ...v, pausing: false, error: errorText(e) }));
    }
  }, [view.runId]);

  const clearError = useCallback(() => setView((v) => ({ ...v, error: null })), []);

  return { view, start, pause, clearError };
}
