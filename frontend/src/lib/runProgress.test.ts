import { describe, expect, it } from "vitest";
import type { RwkvTranslationRunSnapshot } from "../bridge/records";
import { failure } from "../bridge/fake";
import { pollRun, runCounts } from "./runProgress";

const snap = (p: Partial<RwkvTranslationRunSnapshot> = {}): RwkvTranslationRunSnapshot => ({
  runId: "run-1",
  jobId: "j",
  translationFileId: "tr",
  state: "running",
  completedSegmentIds: [],
  failedSegmentIds: [],
  message: "翻译运行已开始。",
  translationFile: null,
  segments: [],
  ...p,
});

const entry = (sourceSegmentId: string, status: string) => ({
  sourceSegmentId,
  translatedText: status === "done" ? "译" : null,
  targetLang: "zh-CN",
  status,
  error: null,
  translationHistory: [],
});

describe("run counts", () => {
  it.each([
    ["no snapshot yet", ["a", "b"], null, { total: 2, completed: 0, failed: 0, remaining: 2, percent: 0 }],
    [
      "half done",
      ["a", "b"],
      snap({ completedSegmentIds: ["a"] }),
      { total: 2, completed: 1, failed: 0, remaining: 1, percent: 50 },
    ],
    [
      "done and failed",
      ["a", "b", "c"],
      snap({ completedSegmentIds: ["a"], failedSegmentIds: ["b", "c"], state: "failed" }),
      { total: 3, completed: 1, failed: 2, remaining: 0, percent: 100, donePercent: 100 / 3, failedPercent: 200 / 3 },
    ],
    [
      "ids outside the request are ignored",
      ["a"],
      snap({ completedSegmentIds: ["x", "a"] }),
      { total: 1, completed: 1, failed: 0, remaining: 0, percent: 100 },
    ],
    [
      "an id listed as done and failed counts once as done",
      ["a", "b"],
      snap({ completedSegmentIds: ["a"], failedSegmentIds: ["a"] }),
      { total: 2, completed: 1, failed: 0, remaining: 1, percent: 50 },
    ],
    [
      "nothing to translate, finished",
      [],
      snap({ state: "completed" }),
      { total: 0, completed: 0, failed: 0, remaining: 0, percent: 100 },
    ],
    // A forced re-translation of a, b, c, d that failed at its second batch: the file still
    // holds d's earlier translation, which the run never reached.
    [
      "an ended run counts what the file holds",
      ["a", "b", "c", "d"],
      snap({
        state: "failed",
        completedSegmentIds: ["a"],
        failedSegmentIds: ["b", "c"],
        segments: [
          entry("a", "done"),
          entry("b", "failed"),
          entry("c", "failed"),
          entry("d", "done"),
          entry("x", "done"),
        ],
      }),
      { total: 4, completed: 2, failed: 2, remaining: 0, percent: 100 },
    ],
    [
      "a stopped run's batch back to pending",
      ["a", "b"],
      snap({ state: "cancelled", completedSegmentIds: ["a"], segments: [entry("a", "done"), entry("b", "pending")] }),
      { total: 2, completed: 1, failed: 0, remaining: 1, percent: 50 },
    ],
  ])("%s", (_name, requested, snapshot, expected) => {
    expect(runCounts(requested, snapshot)).toMatchObject(expected);
  });
});

// Manual timers: each scheduled poll waits until the test runs it.
function manualTimers() {
  const pending: (() => void)[] = [];
  return {
    setTimer: (fn: () => void) => {
      pending.push(fn);
      return pending.length;
    },
    clearTimer: () => {
      pending.length = 0;
    },
    async runNext() {
      const fn = pending.shift();
      fn?.();
      await new Promise((r) => setTimeout(r, 0));
    },
    get count() {
      return pending.length;
    },
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("run polling", () => {
  it("shows snapshots while the run works and the final one when the start answers", async () => {
    const timers = manualTimers();
    const start = deferred<RwkvTranslationRunSnapshot>();
    const polls = [
      Promise.reject(failure("run-not-found", "翻译运行不存在。")),
      Promise.resolve(snap({ completedSegmentIds: ["a"], message: "已完成 1 段。" })),
    ];
    polls[0].catch(() => {});
    const seen: [string, boolean][] = [];
    const errors: string[] = [];
    const poller = pollRun({
      runId: "run-1",
      start: () => start.promise,
      poll: () => polls.shift() ?? Promise.resolve(snap()),
      onSnapshot: (s, final) => seen.push([s.message, final]),
      onError: (m) => errors.push(m),
      ...timers,
    });
    await timers.runNext(); // not registered yet: silent
    await timers.runNext();
    start.resolve(snap({ state: "completed", completedSegmentIds: ["a", "b"], message: "翻译运行完成。" }));
    await poller.done;
    expect(seen).toEqual([
      ["已完成 1 段。", false],
      ["翻译运行完成。", true],
    ]);
    expect(errors).toEqual([]);
    expect(timers.count).toBe(0);
  });

  it("reports a failing poll once and keeps polling; the start's error ends the run", async () => {
    const timers = manualTimers();
    const start = deferred<RwkvTranslationRunSnapshot>();
    const errors: [string, boolean][] = [];
    const poller = pollRun({
      runId: "run-1",
      start: () => start.promise,
      poll: () => Promise.reject("翻译运行状态锁不可用。"),
      onSnapshot: () => {},
      onError: (m, final) => errors.push([m, final]),
      ...timers,
    });
    await timers.runNext();
    await timers.runNext();
    expect(timers.count).toBe(1);
    start.reject("request: missing field `baseUrl`");
    await poller.done;
    expect(errors).toEqual([
      ["翻译运行状态锁不可用。", false],
      ["request: missing field `baseUrl`", true],
    ]);
    expect(timers.count).toBe(0);
  });

  it("drops a poll answer that arrives after the final snapshot", async () => {
    const timers = manualTimers();
    const late = deferred<RwkvTranslationRunSnapshot>();
    const seen: string[] = [];
    const start = deferred<RwkvTranslationRunSnapshot>();
    const poller = pollRun({
      runId: "run-1",
      start: () => start.promise,
      poll: () => late.promise,
      onSnapshot: (s) => seen.push(s.state),
      onError: () => {},
      ...timers,
    });
    await timers.runNext(); // poll in flight
    start.resolve(snap({ state: "cancelled" }));
    await poller.done;
    late.resolve(snap({ state: "running" }));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(["cancelled"]);
  });
});
