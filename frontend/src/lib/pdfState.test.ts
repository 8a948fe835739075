import { describe, expect, it } from "vitest";
import type { PdfPageProgress, PdfPageTranslationState } from "../bridge/records";
import {
  applyEngineProgress,
  applyPageProgress,
  engineProgressText,
  formatPageRange,
  keptEarlierTranslation,
  pagesFromState,
  parsePageRange,
  phaseLabel,
  previewWidth,
  runProgress,
  untranslatedExportNote,
} from "./pdfState";

const state = (pages: PdfPageTranslationState["pages"], targetLang = "zh-CN"): PdfPageTranslationState => ({
  schemaVersion: 2,
  sourcePageCount: 3,
  targetLang,
  pages,
});
const rec = (pageNumber: number, status: string, extra: Record<string, unknown> = {}) => ({
  pageNumber,
  status,
  updatedAt: "1",
  ...extra,
});

describe("page state", () => {
  it("gives every page of the document a view, pages without a record untranslated", () => {
    const pages = pagesFromState(
      state([
        rec(2, "translated", { resultKind: "partial", translatedUnitCount: 5, artifactVersion: "10" }),
        rec(3, "failed", { error: "超时" }),
      ]),
      3,
    );
    expect([...pages.values()].map((p) => [p.pageNumber, p.status, p.error])).toEqual([
      [1, "pending", null],
      [2, "translated", null],
      [3, "failed", "超时"],
    ]);
    expect(pages.get(2)!.translatedUnitCount).toBe(5);
  });

  it("raises a page's render version when its file changes, and only then", () => {
    const first = pagesFromState(state([rec(1, "translated", { artifactVersion: "10" }), rec(2, "pending")]), 3);
    const same = pagesFromState(state([rec(1, "translated", { artifactVersion: "10" }), rec(2, "pending")]), 3, first);
    expect(same.get(1)!.renderVersion).toBe(0);
    const rewritten = pagesFromState(
      state([rec(1, "translated", { artifactVersion: "11" }), rec(2, "translated", { artifactVersion: "12" })]),
      3,
      same,
    );
    expect(rewritten.get(1)!.renderVersion).toBe(1);
    expect(rewritten.get(2)!.renderVersion).toBe(1);
    expect(rewritten.get(3)!.renderVersion).toBe(0);
  });

  const base = () =>
    pagesFromState(state([rec(1, "translated", { artifactVersion: "1" }), rec(2, "failed", { error: "旧错误" })]), 3);
  const event = (p: Partial<PdfPageProgress>): PdfPageProgress => ({
    jobId: "job-1",
    targetLang: "zh-CN",
    runId: "run-pdf-1",
    pageNumber: 2,
    status: "queued",
    ...p,
  });

  it.each([
    ["another job", event({ jobId: "job-2" })],
    ["another target language", event({ targetLang: "ja" })],
    ["a page past the end", event({ pageNumber: 9 })],
  ])("drops a page event of %s", (_, e) => {
    const pages = base();
    expect(applyPageProgress(pages, e, "job-1", "zh-CN")).toBe(pages);
  });

  it("takes an event without a language, and a commit's result with a new render version", () => {
    let pages = applyPageProgress(base(), event({ targetLang: null, status: "translating" }), "job-1", "zh-CN");
    expect(pages.get(2)).toMatchObject({ status: "translating", error: null, runId: "run-pdf-1", renderVersion: 0 });
    pages = applyPageProgress(
      pages,
      event({ status: "translated", resultKind: "partial", translatedUnitCount: 5, fallbackUnitCount: 2 }),
      "job-1",
      "zh-CN",
    );
    expect(pages.get(2)).toMatchObject({
      status: "translated",
      resultKind: "partial",
      translatedUnitCount: 5,
      fallbackUnitCount: 2,
      renderVersion: 1,
    });
    // A page re-translated and committed again is fetched again.
    pages = applyPageProgress(
      pages,
      event({ status: "translated", resultKind: "translated", translatedUnitCount: 7 }),
      "job-1",
      "zh-CN",
    );
    expect(pages.get(2)!.renderVersion).toBe(2);
    // Absent result keys are no value, not the old one.
    pages = applyPageProgress(pages, event({ status: "pending" }), "job-1", "zh-CN");
    expect(pages.get(2)).toMatchObject({ status: "pending", resultKind: null, translatedUnitCount: null });
  });

  it("knows a failed page that keeps its earlier translation, from the snapshot and through a run's events", () => {
    const path = { translatedPdfPath: "translated-pages/zh-CN/page-0001.pdf" };
    let pages = pagesFromState(
      state([rec(1, "translated", path), rec(2, "failed", { error: "超时" }), rec(3, "failed", path)]),
      3,
    );
    expect([1, 2, 3].map((n) => keptEarlierTranslation(pages.get(n)!))).toEqual([false, false, true]);
    // Forced again: the page is under way, then fails; its file stays.
    pages = applyPageProgress(pages, event({ pageNumber: 1, status: "translating" }), "job-1", "zh-CN");
    pages = applyPageProgress(
      pages,
      event({ pageNumber: 1, status: "failed", resultKind: "failed" }),
      "job-1",
      "zh-CN",
    );
    pages = applyPageProgress(
      pages,
      event({ pageNumber: 2, status: "failed", resultKind: "failed" }),
      "job-1",
      "zh-CN",
    );
    expect([1, 2].map((n) => keptEarlierTranslation(pages.get(n)!))).toEqual([true, false]);
    // A page committed in the run has a file to keep from then on.
    pages = applyPageProgress(
      pages,
      event({ pageNumber: 2, status: "translated", resultKind: "translated" }),
      "job-1",
      "zh-CN",
    );
    pages = applyPageProgress(
      pages,
      event({ pageNumber: 2, status: "failed", resultKind: "failed" }),
      "job-1",
      "zh-CN",
    );
    expect(keptEarlierTranslation(pages.get(2)!)).toBe(true);
  });

  it("counts a run's pages and units over the pages it asked for", () => {
    let pages = pagesFromState(
      state([
        rec(1, "translated", { translatedUnitCount: 4, fallbackUnitCount: 1, lastRunId: "run-1" }),
        rec(2, "failed"),
        rec(3, "pending"),
      ]),
      3,
    );
    pages = applyPageProgress(pages, event({ pageNumber: 3, status: "translating" }), "job-1", "zh-CN");
    const thisRun = { runId: "run-2", forced: false };
    expect(runProgress(pages, [1, 2, 3], thisRun)).toMatchObject({
      total: 3,
      done: 1,
      failed: 1,
      active: 1,
      translatedUnits: 0,
    });
    // Page 1's units are counted by the run that committed it, not by the next one.
    expect(runProgress(pages, [1, 2, 3], { runId: "run-1", forced: false })).toMatchObject({
      done: 1,
      translatedUnits: 4,
      fallbackUnits: 1,
    });
    expect(runProgress(pages, [3], thisRun)).toMatchObject({ total: 1, done: 0, active: 1, translatedUnits: 0 });
  });

  // Three finished pages translated again by force; the run committed page 2, then paused and
  // the snapshot was read again: pages 1 and 3 still hold the earlier run's translation.
  it.each([
    ["a forced run counts only the pages it committed", { runId: "run-2", forced: true }, 1],
    ["a forced run that committed nothing yet counts none", { runId: null, forced: true }, 0],
    ["a run that is not forced counts every finished page", { runId: "run-2", forced: false }, 3],
  ])("%s", (_name, run, done) => {
    const pages = pagesFromState(
      state([
        rec(1, "translated", { lastRunId: "run-1" }),
        rec(2, "translated", { lastRunId: "run-2" }),
        rec(3, "translated", { lastRunId: "run-1" }),
      ]),
      3,
    );
    expect(runProgress(pages, [1, 2, 3], run)).toMatchObject({ total: 3, done, failed: 0 });
  });
});

describe("engine progress", () => {
  it("keeps the previous value for a null or absent number and drops other jobs", () => {
    let p = applyEngineProgress(
      null,
      { jobId: "job-1", phase: "translate", percent: 20, message: "", currentPage: 1, totalPages: 3 },
      "job-1",
    );
    p = applyEngineProgress(
      p,
      { jobId: "job-1", phase: "render", percent: null, message: "", translatedChars: 0 },
      "job-1",
    );
    expect(p).toEqual({
      phase: "render",
      percent: 20,
      currentPage: 1,
      totalPages: 3,
      completedPages: null,
      translatedChars: 0,
    });
    expect(applyEngineProgress(p, { jobId: "job-2", phase: "translate", percent: 90, message: "" }, "job-1")).toBe(p);
  });

  it("moves the status line on with each committed page, dropping the percent of the stage before", () => {
    const job = (e: Partial<Parameters<typeof applyEngineProgress>[1]>) => ({
      jobId: "job-1",
      phase: "translate",
      percent: null,
      message: "",
      ...e,
    });
    let p = applyEngineProgress(null, job({ phase: "warmup", percent: 0, currentPage: 1, totalPages: 17 }), "job-1");
    p = applyEngineProgress(p, job({ percent: 20, currentPage: 1, totalPages: 17 }), "job-1");
    expect(engineProgressText(p)).toBe("正在翻译 · 第 1 页");
    p = applyEngineProgress(
      p,
      job({ message: "page 1 committed", completedPages: 1, totalPages: 17, translatedChars: 480 }),
      "job-1",
    );
    p = applyEngineProgress(
      p,
      job({ message: "page 2 committed", completedPages: 2, totalPages: 17, translatedChars: 910 }),
      "job-1",
    );
    expect(engineProgressText(p)).toBe("正在翻译 · 第 3 页 · 910 字符");
    // The next window's own start names its page again.
    p = applyEngineProgress(p, job({ percent: 20, currentPage: 9, totalPages: 17 }), "job-1");
    expect(engineProgressText(p)).toBe("正在翻译 · 第 9 页 · 910 字符");
    p = applyEngineProgress(p, job({ completedPages: 17, totalPages: 17 }), "job-1");
    expect(engineProgressText(p)).toBe("正在翻译 · 910 字符");
  });

  it("names the engine's page as the document numbers it, or not at all", () => {
    const p = applyEngineProgress(
      null,
      { jobId: "job-1", phase: "translate", percent: 20, message: "", currentPage: 1, totalPages: 33 },
      "job-1",
    );
    const all = Array.from({ length: 36 }, (_, i) => i + 1);
    // A document of 36 pages, all asked for; 3 were done, which the engine skips.
    expect(engineProgressText(p, { count: 36, requested: all })).toBe("正在翻译");
    // Pages 8-40 of 40 asked for: the engine counts the run's pages.
    const tail = Array.from({ length: 33 }, (_, i) => i + 8);
    expect(engineProgressText(p, { count: 40, requested: tail })).toBe("正在翻译 · 第 8 页");
    // Page 17 tried again on its own: the engine's one page is page 17, not "1 / 1".
    const one = applyEngineProgress(
      null,
      { jobId: "job-1", phase: "translate", percent: 50, message: "", currentPage: 1, totalPages: 1 },
      "job-1",
    );
    expect(engineProgressText(one, { count: 36, requested: [17] })).toBe("正在翻译 · 第 17 页");
  });

  it.each([
    ["parse", "正在分析版面"],
    ["translate", "正在翻译"],
    ["render", "正在生成 PDF"],
    ["warmup", "正在准备翻译引擎"],
    ["a-phase-of-a-newer-engine", "正在处理"],
  ])("labels phase %s", (phase, label) => expect(phaseLabel(phase)).toBe(label));
});

describe("page range", () => {
  it.each([
    ["", [1, 2, 3, 4, 5]],
    ["2", [2]],
    [" 4-5, 1 ,2-3", [1, 2, 3, 4, 5]],
    ["3，1", [1, 3]],
    ["2-2,2", [2]],
  ])("reads %j", (text, pages) => expect(parsePageRange(text, 5)).toEqual(pages));

  it.each(["0", "6", "4-2", "a", "1-", "1-9", ",", "1..3"])("refuses %j with a text", (text) => {
    expect(typeof parsePageRange(text, 5)).toBe("string");
  });

  it("writes pages back as runs", () => {
    expect(formatPageRange([5, 1, 2, 3, 7, 8, 3])).toBe("1-3,5,7-8");
    expect(formatPageRange([])).toBe("");
  });
});

describe("preview width", () => {
  it.each([
    [300, 1, 720],
    [704, 1, 720],
    [720, 1, 768],
    [500, 2, 1024],
    [500, 3, 1024], // the ratio is held to 2
    [800, 0.5, 832], // and to at least 1
    [900, 2, 1200],
    [0, 1, 720],
  ])("%d CSS px at ratio %d asks for %d", (display, ratio, width) => {
    const w = previewWidth(display, ratio);
    expect(w).toBe(width);
    expect(w % 64 === 0 || w === 720 || w === 1200).toBe(true);
  });
});

describe("an export's untranslated pages", () => {
  const pages = (statuses: string[]) =>
    pagesFromState(
      {
        schemaVersion: 2,
        sourcePageCount: statuses.length,
        targetLang: "zh-CN",
        pages: statuses.map((s, i) => rec(i + 1, s)),
      },
      statuses.length,
    );
  it.each([
    ["every page translated", ["translated", "translated"], ""],
    ["no page translated (the core says so itself)", ["pending", "pending"], ""],
    [
      "a run of pages left",
      ["translated", "translated", "pending", "failed", "pending"],
      "其中 3 页尚未翻译（第 3–5 页），导出的是原文。",
    ],
    [
      "pages apart",
      ["pending", "translated", "pending", "pending"],
      "其中 3 页尚未翻译（第 1、3–4 页），导出的是原文。",
    ],
  ])("says %s", (_name, statuses, note) => {
    expect(untranslatedExportNote(pages(statuses))).toBe(note);
  });
});
