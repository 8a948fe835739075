// Progress of a text translation run. The start command answers only when the run has
// ended, so the page polls the run's status meanwhile; these helpers turn snapshots into
// counts and drive the polling.
import { errorCode, errorText } from "../bridge/errors";
import type { RunState, RwkvTranslationRunSnapshot } from "../bridge/records";

export interface RunCounts {
  total: number;
  completed: number;
  failed: number;
  remaining: number;
  // Segments the run itself translated: for a re-translation that ended part way, the rest of
  // `completed` are earlier translations it never reached.
  redone: number;
  percent: number; // settled share: done and failed together
  donePercent: number;
  failedPercent: number;
}

export function isFinalState(state: RunState): boolean {
  return state === "completed" || state === "failed" || state === "cancelled";
}

// Counts over the segments the run was asked for. While the run goes on they are its own
// progress: the snapshot's id lists are running totals of the whole run (ids outside the
// request are ignored). Once it has ended they are what the translation file holds for those
// segments, so that a re-translation that failed part way counts the earlier translations the
// run never reached as done, as the summary and the job list do.
export function runCounts(requested: readonly string[], snapshot: RwkvTranslationRunSnapshot | null): RunCounts {
  const wanted = new Set(requested);
  const total = wanted.size;
  if (!snapshot)
    return {
      total,
      completed: 0,
      failed: 0,
      remaining: total,
      redone: 0,
      percent: 0,
      donePercent: 0,
      failedPercent: 0,
    };
  const redone = new Set(snapshot.completedSegmentIds.filter((id) => wanted.has(id))).size;
  let completed: number;
  let failed: number;
  if (isFinalState(snapshot.state) && snapshot.segments?.length) {
    const statusOf = new Map<string, string>();
    for (const entry of snapshot.segments) {
      if (wanted.has(entry.sourceSegmentId) && !statusOf.has(entry.sourceSegmentId))
        statusOf.set(entry.sourceSegmentId, entry.status);
    }
    const statuses = [...statusOf.values()];
    completed = statuses.filter((s) => s === "done" || s === "edited").length;
    failed = statuses.filter((s) => s === "failed").length;
  } else {
    const completedIds = new Set(snapshot.completedSegmentIds.filter((id) => wanted.has(id)));
    completed = completedIds.size;
    failed = new Set(snapshot.failedSegmentIds.filter((id) => wanted.has(id) && !completedIds.has(id))).size;
  }
  const settled = completed + failed;
  const percent = total === 0 ? (isFinalState(snapshot.state) ? 100 : 0) : Math.round((settled / total) * 100);
  const share = (n: number) => (total === 0 ? 0 : (n * 100) / total);
  const donePercent = total === 0 ? percent : share(completed);
  return {
    total,
    completed,
    failed,
    remaining: total - settled,
    redone: Math.min(redone, completed),
    percent,
    donePercent,
    failedPercent: share(failed),
  };
}

export interface RunPollerOptions {
  runId: string;
  // Starts the run; resolves with the final snapshot when the run has ended.
  start: () => Promise<RwkvTranslationRunSnapshot>;
  poll: (runId: string) => Promise<RwkvTranslationRunSnapshot>;
  onSnapshot: (snapshot: RwkvTranslationRunSnapshot, final: boolean) => void;
  // The failure as a person reads it (bridge/errors).
  onError: (message: string, final: boolean) => void;
  intervalMs?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface RunPoller {
  // Resolves once the start command has answered (with a snapshot or an error).
  done: Promise<void>;
  stop(): void;
}

// Polls until the start command answers. A poll that finds no run yet is normal (the run
// registers after its first write) and stays silent; other poll failures are reported but
// do not end the run. Snapshots that arrive after the final one are dropped.
export function pollRun(options: RunPollerOptions): RunPoller {
  const interval = options.intervalMs ?? 500;
  const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  let finished = false;
  let timer: unknown = null;
  let lastPollError = "";

  const schedule = () => {
    if (finished) return;
    timer = setTimer(tick, interval);
  };
  const tick = () => {
    timer = null;
    if (finished) return;
    options.poll(options.runId).then(
      (snapshot) => {
        if (finished) return;
        lastPollError = "";
        options.onSnapshot(snapshot, false);
        schedule();
      },
      (error: unknown) => {
        if (finished) return;
        const text = errorText(error);
        if (errorCode(error) !== "run-not-found" && text !== lastPollError) options.onError(text, false);
        lastPollError = text;
        schedule();
      },
    );
  };

  const finish = () => {
    finished = true;
    if (timer !== null) clearTimer(timer);
    timer = null;
  };

  schedule();
  const done = options.start().then(
    (snapshot) => {
      finish();
      options.onSnapshot(snapshot, true);
    },
    (error: unknown) => {
      finish();
      options.onError(errorText(error), true);
    },
  );
  return { done, stop: finish };
}

// A run's failure as the person reads it. A model reply cut off at its length limit reaches
// the core as an unreadable reply with the server's own words for the cut; it is said as
// what it is, with what helps.
export const REPLY_CUT_OFF =
  "模型的回复达到长度上限被截断，译文不完整。请把速度模式改为“连贯（小批量）”，或把过长的段落拆短后重试。";

export function runErrorText(message: string): string {
  if (/truncated=true|stop_type=limit|finish_reason[^a-z]*length|length limit|长度上限/i.test(message))
    return REPLY_CUT_OFF;
  return message;
}
