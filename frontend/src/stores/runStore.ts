// The text runs this page follows, per job, outside any view: leaving a document and coming
// back finds its run still followed, and the job list shows what the runs do.
import { useMemo } from "react";
import type { RwkvTranslationRunSnapshot } from "../bridge/records";
import { runCounts, type RunCounts } from "../lib/runProgress";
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
  pausing: boolean;
  // The run replaces finished translations (a revision was kept first): a segment it fails
  // loses its earlier text, which only the revision holds.
  replacing: boolean;
  // The local engine could not take the run: what is missing, the steps offered, and the run
  // to start once it is fixed.
  blocked: { text: string; steps: RuntimeStep[]; target: RunTarget; ids: string[]; replacing: boolean } | null;
}

export const IDLE_RUN: RunView = {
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

// The text runs by job, and the PDF runs of this page as the job list shows them: the PDF
// view reports its pages done, failed and asked for while a run goes on, and the pause it
// ended in.
interface Runs {
  text: ReadonlyMap<string, RunView>;
  pdf: ReadonlyMap<string, RunOverlay>;
}

const store = createStore<Runs>({ text: new Map(), pdf: new Map() });

export function runOf(jobId: string): RunView {
  return store.get().text.get(jobId) ?? IDLE_RUN;
}

export function updateRun(jobId: string, change: (v: RunView) => RunView) {
  const next = change(runOf(jobId));
  store.update((runs) => ({ ...runs, text: new Map(runs.text).set(jobId, next) }));
}

export const subscribeRuns = store.subscribe;

export function useRun(jobId: string): RunView {
  return useStore(store, (runs) => runs.text.get(jobId) ?? IDLE_RUN);
}

export function setPdfRunOverlay(jobId: string, overlay: RunOverlay | null) {
  const before = store.get().pdf.get(jobId);
  if (overlay ? JSON.stringify(before) === JSON.stringify(overlay) : !before) return;
  store.update((runs) => {
    const pdf = new Map(runs.pdf);
    if (overlay) pdf.set(jobId, overlay);
    else pdf.delete(jobId);
    return { ...runs, pdf };
  });
}

// The counts of a PDF run the list shows, which its start made and its end has not taken
// away: an update that comes late, after the end, changes nothing.
export function updatePdfRunCounts(jobId: string, counts: Pick<RunOverlay, "completed" | "failed" | "total">) {
  const before = store.get().pdf.get(jobId);
  if (before) setPdfRunOverlay(jobId, { ...before, ...counts });
}

// A PDF run ended: a pause keeps its counts in the list, any other end leaves the stored
// summary to speak.
export function endPdfRunOverlay(jobId: string, paused: boolean) {
  const before = store.get().pdf.get(jobId);
  setPdfRunOverlay(jobId, paused && before ? { ...before, state: "paused" } : null);
}

// Jobs whose run this page follows now, as a stable text for subscriptions.
function liveRunKey({ text: runs, pdf: pdfRuns }: Runs): string {
  return [
    ...[...runs.entries()].filter(([, v]) => v.active).map(([id]) => id),
    ...[...pdfRuns.entries()].filter(([, o]) => o.state === "translating").map(([id]) => id),
  ]
    .sort()
    .join("\n");
}

// What the job list shows of the runs this page follows: the run's own counts while it goes
// on or after it paused, since the stored summary follows only at the run's end.
export interface RunOverlay {
  state: "translating" | "paused";
  // From the run's translation file (pages, for a PDF run); null until a snapshot carried one.
  completed: number | null;
  failed: number | null;
  total: number | null;
}

function overlayKey({ text: runs, pdf: pdfRuns }: Runs): string {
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
  for (const [jobId, overlay] of pdfRuns.entries()) out[jobId] = overlay;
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
  store.set({ text: new Map(), pdf: new Map() });
}
