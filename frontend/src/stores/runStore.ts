// The text runs this page follows, per job, outside any view: leaving a document and coming
// back finds its run still followed, and the job list shows what the runs do.
import { useMemo } from "react";
import { errorText } from "../bridge";
import * as api from "../bridge/commands";
import type { RwkvTranslationRunSnapshot } from "../bridge/records";
import { runCounts, type RunCounts } from "../lib/runProgress";
import type { SettingsSection } from "../lib/hashRoute";
import type { RuntimeStep } from "../lib/runtime";
import { createStore, useStore } from "./store";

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
  // The settings section the error carries from where it was made.
  errorFix: SettingsSection | null;
  pausing: boolean;
  // The run replaces finished translations (a revision was kept first); a segment whose batch
  // fails or stops keeps its earlier text.
  replacing: boolean;
  // The local engine could not take the run: what is missing, the steps offered, and the run
  // to start once it is fixed.
  blocked: { text: string; steps: RuntimeStep[]; target: RunTarget; ids: string[]; replacing: boolean } | null;
  // The run ended and the job list has not read the summary its end stored yet.
  settling: boolean;
  // The service address the run sends to, fixed at its start.
  baseUrl: string | null;
}

export const IDLE_RUN: RunView = {
  active: false,
  baseUrl: null,
  phase: "",
  runId: null,
  translationFileId: null,
  snapshot: null,
  requested: [],
  counts: runCounts([], null),
  error: null,
  errorFix: null,
  pausing: false,
  replacing: false,
  blocked: null,
  settling: false,
};

// The text runs by job (the PDF runs are in pdfRuns).
interface Runs {
  text: ReadonlyMap<string, RunView>;
}

const store = createStore<Runs>({ text: new Map() });

export function runOf(jobId: string): RunView {
  return store.get().text.get(jobId) ?? IDLE_RUN;
}

export function updateRun(jobId: string, change: (v: RunView) => RunView) {
  const next = change(runOf(jobId));
  store.update((runs) => ({ ...runs, text: new Map(runs.text).set(jobId, next) }));
}

export const subscribeRuns = store.subscribe;

// A pause is a cancel of the run: what it did is kept, a continue starts a new run over the rest.
export async function pauseTextRun(jobId: string) {
  const runId = runOf(jobId).runId;
  if (!runId) return;
  updateRun(jobId, (v) => ({ ...v, pausing: true, phase: "正在停止翻译。" }));
  try {
    const snapshot = await api.cancelRun(runId);
    updateRun(jobId, (v) => ({ ...v, snapshot, phase: snapshot.message }));
  } catch (e) {
    updateRun(jobId, (v) => ({ ...v, pausing: false, error: errorText(e), errorFix: null }));
  }
}

export function useRun(jobId: string): RunView {
  return useStore(store, (runs) => runs.text.get(jobId) ?? IDLE_RUN);
}

// Jobs whose run this page follows now, as a stable text for subscriptions.
function liveRunKey({ text: runs }: Runs): string {
  return [...runs.entries()]
    .filter(([, v]) => v.active)
    .map(([id]) => id)
    .sort()
    .join("\n");
}

// What the job list shows of the runs this page follows: the run's own counts while it goes
// on, after it paused, and from its end until the list has read the summary the end stored.
export interface RunOverlay {
  state: "translating" | "paused" | "ended";
  // From the run's translation file (pages, for a PDF run); null until a snapshot carried one.
  completed: number | null;
  failed: number | null;
  total: number | null;
  // The job's file the run translates: a project's other files keep their own counts.
  sourceFileId?: string;
}

function overlayKey({ text: runs }: Runs): string {
  const out: Record<string, RunOverlay> = {};
  for (const [jobId, v] of runs.entries()) {
    const file = v.snapshot?.translationFile;
    const paused = !v.active && v.snapshot?.state === "cancelled";
    if (!v.active && !paused && !v.settling) continue;
    out[jobId] = {
      state: v.active ? "translating" : paused ? "paused" : "ended",
      completed: file?.completedSegments ?? null,
      failed: file?.failedSegments ?? null,
      total: file?.segmentCount ?? null,
      ...(file ? { sourceFileId: file.sourceFileId } : {}),
    };
  }
  return JSON.stringify(out);
}

export function useRunOverlays(): Record<string, RunOverlay> {
  const key = useStore(store, overlayKey);
  return useMemo(() => JSON.parse(key) as Record<string, RunOverlay>, [key]);
}

export function useLiveRunJobIds(): Set<string> {
  const key = useStore(store, liveRunKey);
  return useMemo(() => new Set(key ? key.split("\n") : []), [key]);
}

// Tests start each case without runs of earlier ones.
export function forgetRunStates() {
  store.set({ text: new Map() });
}
