// The PDF engine as the view shows it: the pack's readiness (a ready pack warms the worker),
// the worker's state, which jobs are pre-parsed, and the engine's progress on the open job.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import { EVENTS } from "../../bridge/events";
import type { Pdf2zhStatus, Pdf2zhWorkerStatus } from "../../bridge/records";
import { useBridgeEvent } from "../../bridge/subscribe";
import { applyEngineProgress, type EngineProgress } from "../../lib/pdfState";

export function usePdfEngine(jobId: string, targetLang: string) {
  const [pack, setPack] = useState<Pdf2zhStatus | null>(null);
  const [packError, setPackError] = useState<string | null>(null);
  const [worker, setWorker] = useState<Pdf2zhWorkerStatus | null>(null);
  const [readyJobs, setReadyJobs] = useState<string[]>([]);
  const [engine, setEngine] = useState<EngineProgress | null>(null);

  useBridgeEvent(EVENTS.pdf2zhProgress, (event) => setEngine((prev) => applyEngineProgress(prev, event, jobId)));
  useBridgeEvent(EVENTS.pdf2zhWorkerStatus, (s) => setWorker(s));
  useBridgeEvent(EVENTS.pdf2zhPrepareCacheStatus, (s) => setReadyJobs(s.readyJobIds ?? []));

  useEffect(() => {
    setEngine(null);
  }, [jobId, targetLang]);

  const refreshWorker = useCallback(() => {
    void api.getPdf2zhWorkerStatus().then(setWorker, () => undefined);
  }, []);

  const checkPack = useCallback(async () => {
    try {
      const status = await api.getPdf2zhStatus();
      setPack(status);
      setPackError(null);
      if (status.state === "installed") {
        void api.prewarmPdf2zhWorker().catch(() => undefined);
        refreshWorker();
        void api.getPdf2zhPrepareCacheStatus().then(
          (s) => setReadyJobs(s.readyJobIds ?? []),
          () => undefined,
        );
      }
    } catch (e) {
      setPackError(errorText(e));
    }
  }, [refreshWorker]);
  useEffect(() => {
    void checkPack();
  }, [checkPack]);

  const packReady = pack?.state === "installed";
  const clearProgress = useCallback(() => setEngine(null), []);
  return { pack, packError, packReady, worker, readyJobs, engine, checkPack, refreshWorker, clearProgress };
}

export type PdfEngine = ReturnType<typeof usePdfEngine>;
