import { describe, expect, it } from "vitest";
import type { Problem } from "../lib/pdfProblem";
import {
  IDLE_PDF_RUN,
  isGoingOn,
  nextPdfRun,
  preparingText,
  type PdfRunAction,
  type PdfRunPhase,
  type PdfRunState,
} from "./pdfRunState";

const problem: Problem = { text: "出错了", next: "再试一次。", actions: [] };
const request = {
  sourceLang: "en",
  targetLang: "zh-CN",
  requested: [2, 3],
  selection: "2-3",
  forced: true,
  carried: null,
};
const record = { runId: "run-9", targetLang: "zh-CN", requested: [1, 2, 3], forced: false };

const idle: PdfRunPhase = { kind: "idle" };
const starting: PdfRunPhase = { kind: "starting", preparing: "正在准备翻译…" };
const running: PdfRunPhase = { kind: "running", by: "command" };
const followed: PdfRunPhase = { kind: "running", by: "snapshot" };
const pausingEarly: PdfRunPhase = { kind: "pausing", by: "command", preparing: "正在启动本地运行时…" };
const pausing: PdfRunPhase = { kind: "pausing", by: "command", preparing: null };
const pausingFollowed: PdfRunPhase = { kind: "pausing", by: "snapshot", preparing: null };
const paused: PdfRunPhase = { kind: "paused", earlier: null };
const ended: PdfRunPhase = { kind: "ended" };

const inPhase = (phase: PdfRunPhase): PdfRunState => ({ ...IDLE_PDF_RUN, phase, runId: "run-1", targetLang: "zh-CN" });

describe("a PDF run's phase", () => {
  it.each<[string, PdfRunPhase, PdfRunAction, PdfRunPhase]>([
    ["a start from nothing prepares first", idle, { type: "start", request, preparing: "正在准备翻译…" }, starting],
    ["a start after a pause prepares again", paused, { type: "start", request, preparing: "正在准备翻译…" }, starting],
    [
      "a preparation step is said while starting",
      starting,
      { type: "prepare", text: "正在启动本地运行时…" },
      { kind: "starting", preparing: "正在启动本地运行时…" },
    ],
    [
      "a preparation step is said while a pause waits for the command",
      pausingEarly,
      { type: "prepare", text: "正在准备翻译…" },
      { ...pausingEarly, preparing: "正在准备翻译…" },
    ],
    ["a sent command runs", starting, { type: "send", baseUrl: "http://127.0.0.1:8000" }, running],
    ["a pause asked before the command keeps waiting once sent", pausingEarly, { type: "send", baseUrl: "x" }, pausing],
    ["a start without a service leaves nothing going on", starting, { type: "fail-start", problem }, idle],
    // A pause asked for while the run was prepared did not outlive the failed start.
    ["a failed start is not left pausing", pausingEarly, { type: "fail-start", problem }, idle],
    [
      "a pause while starting waits for the command",
      starting,
      { type: "pause" },
      { kind: "pausing", by: "command", preparing: "正在准备翻译…" },
    ],
    ["a pause while running", running, { type: "pause" }, pausing],
    ["a pause of a run read from the snapshot stays read from it", followed, { type: "pause" }, pausingFollowed],
    ["a pause that did not take goes on running", pausing, { type: "fail-pause", problem }, running],
    [
      "a pause that did not take goes on preparing",
      pausingEarly,
      { type: "fail-pause", problem },
      { kind: "starting", preparing: "正在启动本地运行时…" },
    ],
    [
      "a followed run whose pause did not take stays followed",
      pausingFollowed,
      { type: "fail-pause", problem },
      followed,
    ],
    ["an end asked to pause is paused", pausing, { type: "end", paused: true }, paused],
    ["an end that was not a pause ended", running, { type: "end", paused: false, problem }, ended],
    ["a live run of the snapshot is followed", ended, { type: "adopt", record, pausing: false }, followed],
    ["a live run of the snapshot that pauses", idle, { type: "adopt", record, pausing: true }, pausingFollowed],
    [
      "an earlier start's run cut by its exit",
      idle,
      { type: "take-earlier", record, interrupted: true },
      { kind: "paused", earlier: "interrupted" },
    ],
    [
      "an earlier start's paused run",
      ended,
      { type: "take-earlier", record, interrupted: false },
      { kind: "paused", earlier: "paused" },
    ],
  ])("%s", (_name, from, action, expected) => {
    expect(nextPdfRun(inPhase(from), action).phase).toEqual(expected);
  });

  // Actions a phase has no use for leave the state as it is, so the store is not changed.
  it.each<[string, PdfRunPhase, PdfRunAction]>([
    ["a second pause", pausing, { type: "pause" }],
    ["a pause of a paused run", paused, { type: "pause" }],
    ["a pause of an ended run", ended, { type: "pause" }],
    ["a pause with nothing going on", idle, { type: "pause" }],
    ["a preparation step once the command is sent", running, { type: "prepare", text: "x" }],
    ["a run named after it paused", paused, { type: "name", runId: "run-2" }],
  ])("%s changes nothing", (_name, from, action) => {
    const run = inPhase(from);
    expect(nextPdfRun(run, action)).toBe(run);
  });

  it("starts over the request, forgetting the last run's name and problem", () => {
    const before = { ...inPhase(ended), problem, range: "1-4", baseUrl: "http://old" };
    const next = nextPdfRun(before, { type: "start", request, preparing: "正在准备翻译…" });
    expect(next).toMatchObject({ ...request, runId: null, problem: null, range: "1-4", baseUrl: "http://old" });
  });

  it("takes a recorded run's pages and mode, keeping the range the user typed", () => {
    const typed = nextPdfRun({ ...inPhase(idle), range: "3", problem }, { type: "adopt", record, pausing: false });
    expect(typed).toMatchObject({ runId: "run-9", requested: [1, 2, 3], selection: "1-3", forced: false, range: "3" });
    expect(typed.problem).toBeNull();
    expect(nextPdfRun(inPhase(idle), { type: "take-earlier", record, interrupted: false }).range).toBe("1-3");
  });

  it("keeps the problem when the snapshot ends a run and takes the command's", () => {
    expect(nextPdfRun({ ...inPhase(followed), problem }, { type: "end", paused: false }).problem).toBe(problem);
    expect(
      nextPdfRun({ ...inPhase(pausing), problem }, { type: "end", paused: true, problem: null }).problem,
    ).toBeNull();
  });

  it.each<[PdfRunPhase, boolean, string | null]>([
    [idle, false, null],
    [starting, true, "正在准备翻译…"],
    [running, true, null],
    [pausingEarly, true, "正在启动本地运行时…"],
    [pausing, true, null],
    [paused, false, null],
    [ended, false, null],
  ])("%o goes on: %s, preparing: %s", (phase, goingOn, preparing) => {
    expect(isGoingOn(inPhase(phase))).toBe(goingOn);
    expect(preparingText(inPhase(phase))).toBe(preparing);
  });
});
