// The state of a job's PDF run as this page follows it, and the one function that moves it on.
// Each change is an action: what the run is doing is one `phase`, so it is never both paused
// and going on, nor pausing once it ended.
import type { Problem } from "../lib/pdfProblem";
import { formatPageRange } from "../lib/pdfState";

// How a run that goes on is followed: by the answer to the command this page sent, or by
// reading the snapshot until it ends (a run of this process that the page, loaded again, did
// not start).
export type FollowedBy = "command" | "snapshot";

export type PdfRunPhase =
  // No run goes on and none of this page ended here (or the last one could not start).
  | { kind: "idle" }
  // From the click until the run's command is sent: what happens meanwhile, for the user.
  | { kind: "starting"; preparing: string }
  | { kind: "running"; by: FollowedBy }
  // A pause was asked for and the run has not ended yet; `preparing` while its command is not
  // sent yet.
  | { kind: "pausing"; by: FollowedBy; preparing: string | null }
  // The run ended in a pause the user asked for and the core answered as paused, or it is one
  // an earlier start of the program left: cut by its exit, or paused.
  | { kind: "paused"; earlier: "interrupted" | "paused" | null }
  // A run of this page ended here, not paused: the list counts its pages as the view does.
  | { kind: "ended" };

export interface PdfRunState {
  phase: PdfRunPhase;
  runId: string | null;
  sourceLang: string | null;
  targetLang: string;
  requested: number[];
  selection: string;
  // Finished pages translated again.
  forced: boolean;
  problem: Problem | null;
  // The view's page range and re-translate box as the user left them.
  range: string;
  force: boolean;
  // The service address the run sends to, fixed at its start.
  baseUrl: string | null;
  // A re-translation continued after a pause goes on counting over the pages first asked for,
  // those the runs before it redid among them, so its figures do not start again.
  carried: { requested: number[]; runIds: string[] } | null;
}

export const IDLE: PdfRunPhase = { kind: "idle" };

export const IDLE_PDF_RUN: PdfRunState = {
  phase: IDLE,
  baseUrl: null,
  carried: null,
  runId: null,
  sourceLang: null,
  targetLang: "",
  requested: [],
  selection: "",
  forced: false,
  problem: null,
  range: "",
  force: false,
};

// What a run is asked to do when it starts.
export type RunRequest = Pick<
  PdfRunState,
  "sourceLang" | "targetLang" | "requested" | "selection" | "forced" | "carried"
>;

// What the window takes over from a run record it did not start: its pages and mode.
export type RecordedRun = Pick<PdfRunState, "targetLang" | "requested" | "forced"> & { runId: string };

export type PdfRunAction =
  | { type: "start"; request: RunRequest; preparing: string }
  | { type: "prepare"; text: string }
  // The service is known; the run's command goes out to it.
  | { type: "send"; baseUrl: string }
  | { type: "fail-start"; problem: Problem }
  // The core named the run (its first page event).
  | { type: "name"; runId: string }
  | { type: "pause" }
  | { type: "fail-pause"; problem: Problem }
  // The run's command answered, or the snapshot shows it no longer goes on (which leaves the
  // problem as it is).
  | { type: "end"; paused: boolean; problem?: Problem | null }
  | { type: "adopt"; record: RecordedRun; pausing: boolean }
  | { type: "take-earlier"; record: RecordedRun; interrupted: boolean }
  | { type: "set-range"; range: string }
  | { type: "set-force"; force: boolean }
  | { type: "set-problem"; problem: Problem | null };

// From the click until the run ended (what the core counts as its one PDF run).
export function isGoingOn(run: PdfRunState): boolean {
  const { kind } = run.phase;
  return kind === "starting" || kind === "running" || kind === "pausing";
}

export function isFollowedBySnapshot(run: PdfRunState): boolean {
  return (run.phase.kind === "running" || run.phase.kind === "pausing") && run.phase.by === "snapshot";
}

// What happens before the run's command is sent ("正在准备翻译…"), or null.
export function preparingText(run: PdfRunState): string | null {
  const p = run.phase;
  return p.kind === "starting" || p.kind === "pausing" ? (p.preparing ?? null) : null;
}

function taken(run: PdfRunState, r: RecordedRun): PdfRunState {
  const selection = formatPageRange(r.requested);
  return { ...run, ...r, selection, problem: null, range: run.range || selection };
}

// Moves `run` on by `action`; an action the phase has no use for leaves the phase as it is.
export function nextPdfRun(run: PdfRunState, action: PdfRunAction): PdfRunState {
  const p = run.phase;
  switch (action.type) {
    case "start":
      return {
        ...run,
        ...action.request,
        phase: { kind: "starting", preparing: action.preparing },
        runId: null,
        problem: null,
      };
    case "prepare":
      if (p.kind === "starting") return { ...run, phase: { ...p, preparing: action.text } };
      if (p.kind === "pausing" && p.preparing !== null) return { ...run, phase: { ...p, preparing: action.text } };
      return run;
    case "send":
      if (p.kind === "starting") return { ...run, phase: { kind: "running", by: "command" }, baseUrl: action.baseUrl };
      if (p.kind === "pausing") return { ...run, phase: { ...p, preparing: null }, baseUrl: action.baseUrl };
      return { ...run, baseUrl: action.baseUrl };
    case "fail-start":
      return { ...run, phase: IDLE, problem: action.problem };
    case "name":
      return isGoingOn(run) ? { ...run, runId: action.runId } : run;
    case "pause":
      if (p.kind === "starting") return { ...run, phase: { kind: "pausing", by: "command", preparing: p.preparing } };
      if (p.kind === "running") return { ...run, phase: { kind: "pausing", by: p.by, preparing: null } };
      return run;
    case "fail-pause": {
      if (p.kind !== "pausing") return { ...run, problem: action.problem };
      const phase: PdfRunPhase =
        p.preparing !== null ? { kind: "starting", preparing: p.preparing } : { kind: "running", by: p.by };
      return { ...run, phase, problem: action.problem };
    }
    case "end":
      return {
        ...run,
        phase: action.paused ? { kind: "paused", earlier: null } : { kind: "ended" },
        problem: action.problem === undefined ? run.problem : action.problem,
      };
    case "adopt": {
      const phase: PdfRunPhase = action.pausing
        ? { kind: "pausing", by: "snapshot", preparing: null }
        : { kind: "running", by: "snapshot" };
      return { ...taken(run, action.record), phase };
    }
    case "take-earlier":
      return {
        ...taken(run, action.record),
        phase: { kind: "paused", earlier: action.interrupted ? "interrupted" : "paused" },
      };
    case "set-range":
      return { ...run, range: action.range };
    case "set-force":
      return { ...run, force: action.force };
    case "set-problem":
      return run.problem === action.problem ? run : { ...run, problem: action.problem };
  }
}
