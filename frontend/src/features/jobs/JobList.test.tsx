import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { summary } from "../../testing/builders";
import { JobList, jobStateLabel } from "./JobList";
import { jobsStore, replaceJobs } from "../../stores/jobsStore";
import { forgetPdfPageCounts, markPdfUnreadable } from "../../stores/pdfPageCount";
import { pagesFromState } from "../../lib/pdfState";
import { forgetRunStates, IDLE_RUN, updateRun } from "../../stores/runStore";
import { dispatchPdfRun, setPdfPages } from "../../stores/pdfRuns";

describe("job list", () => {
  it.each([
    ["from the snapshot's total", { summary: { totalPages: 12 }, pages: { sourcePageCount: 12 } }, null, "0/12 页"],
    [
      "from the source count when the snapshot has none",
      { summary: { totalPages: 0 }, pages: { sourcePageCount: 7 } },
      null,
      "0/7 页",
    ],
    ["by counting the source when the snapshot fails", null, 5, "5 页"],
  ])("shows a PDF job's page count %s", async (_name, snapshot, count, shown) => {
    jobsStore.reset();
    const fake = new FakeBridge()
      .on("get_velmora_pdf_snapshot", () => {
        if (!snapshot) throw "PDF 源文件不存在。";
        return snapshot;
      })
      .on("count_velmora_pdf_pages", () => count);
    setBridge(fake);
    replaceJobs([summary("job-pdf", { format: "pdf", filename: "paper.pdf" })]);
    render(<JobList onOpen={() => {}} />);
    expect(await screen.findByText(shown)).toBeTruthy();
    if (!snapshot) expect(fake.callsOf("count_velmora_pdf_pages")).toEqual([{ jobId: "job-pdf", kind: "source" }]);
  });

  it("follows a PDF run of this page, keeps its pause, and says when the PDF cannot be read", async () => {
    jobsStore.reset();
    forgetRunStates();
    forgetPdfPageCounts();
    setBridge(
      new FakeBridge()
        .on("get_velmora_pdf_snapshot", () => ({
          summary: { totalPages: 36, completedPages: 36, failedPages: 0 },
          pages: { sourcePageCount: 36 },
        }))
        .on("list_velmora_jobs", () => []),
    );
    replaceJobs([summary("job-pdf", { format: "pdf", filename: "manual.pdf", status: "completed" })]);
    render(<JobList onOpen={() => {}} />);
    const meta = () => document.querySelector(".job-meta")!.textContent;
    expect(await screen.findByText("36/36 页")).toBeTruthy();
    // The run's pages as the view counts them: 12 of 36 done, one failed.
    const statuses = (done: number, failed: number) =>
      Array.from({ length: 36 }, (_, i) => ({
        pageNumber: i + 1,
        status: i < done ? "translated" : i < done + failed ? "failed" : "queued",
        updatedAt: "1",
        lastRunId: "run-pdf-1",
      }));
    const pagesAt = (done: number, failed: number) =>
      act(() =>
        setPdfPages("job-pdf", "zh-CN", () => ({
          pageCount: 36,
          pages: pagesFromState(
            { schemaVersion: 2, sourcePageCount: 36, targetLang: "zh-CN", pages: statuses(done, failed) },
            36,
          ),
        })),
      );
    const all = Array.from({ length: 36 }, (_, i) => i + 1);
    const request = {
      sourceLang: null,
      targetLang: "zh-CN",
      requested: all,
      selection: "1-36",
      forced: false,
      carried: null,
    };
    act(() => {
      dispatchPdfRun("job-pdf", { type: "start", request, preparing: "" });
      dispatchPdfRun("job-pdf", { type: "send", baseUrl: "http://127.0.0.1:1" });
      dispatchPdfRun("job-pdf", { type: "name", runId: "run-pdf-1" });
    });
    pagesAt(12, 1);
    expect(meta()).toMatch(/^翻译中12\/36 页失败 1/);
    // A pause keeps the run's counts, and its end counts the pages as the view does.
    act(() => dispatchPdfRun("job-pdf", { type: "end", paused: true }));
    expect(meta()).toMatch(/^已暂停12\/36 页/);
    act(() => dispatchPdfRun("job-pdf", { type: "end", paused: false }));
    pagesAt(36, 0);
    expect(meta()).toMatch(/^已完成36\/36 页/);
    act(() => markPdfUnreadable("job-pdf", true));
    expect(meta()).toMatch(/^无法打开/);
  });
});

describe("a job's state in the list", () => {
  it.each([
    ["nothing translated yet", { status: "ready", completedSegments: 0, segmentCount: 10 }, false, "未翻译"],
    ["part translated", { status: "ready", completedSegments: 4, segmentCount: 10 }, false, "部分完成"],
    ["every segment translated", { status: "ready", completedSegments: 10, segmentCount: 10 }, false, "已完成"],
    [
      "left translating by a run that ended",
      { status: "translating", completedSegments: 3, segmentCount: 10 },
      false,
      "已中断",
    ],
    ["translating now", { status: "translating", completedSegments: 3, segmentCount: 10 }, true, "翻译中"],
    ["with failures", { status: "failed", completedSegments: 3, segmentCount: 10 }, false, "有失败"],
  ] as const)("says %s", (_name, p, live, label) => {
    const job = summary("j", p);
    expect(jobStateLabel(job, live, false, { completed: job.completedSegments, total: job.segmentCount })).toBe(label);
  });

  it("shows a PDF job's pages translated and failed, read again when the job changes", async () => {
    jobsStore.reset();
    forgetRunStates();
    forgetPdfPageCounts();
    let summaryNow = { totalPages: 36, completedPages: 0, failedPages: 0 };
    setBridge(
      new FakeBridge()
        .on("get_velmora_pdf_snapshot", () => ({ summary: summaryNow, pages: { sourcePageCount: 36 } }))
        .on("count_velmora_pdf_pages", () => 36),
    );
    const job = summary("job-pdf", { format: "pdf", filename: "manual.pdf", status: "ready" });
    replaceJobs([job]);
    render(<JobList onOpen={() => {}} />);
    const meta = () => document.querySelector(".job-meta")!.textContent;
    expect(await screen.findByText("0/36 页")).toBeTruthy();
    expect(meta()).toMatch(/^未翻译0\/36 页/);
    summaryNow = { totalPages: 36, completedPages: 3, failedPages: 2 };
    act(() => replaceJobs([{ ...job, updatedAt: "1700000009999" }]));
    expect(await screen.findByText("3/36 页")).toBeTruthy();
    expect(meta()).toMatch(/^部分完成3\/36 页失败 2/);
  });
});

describe("job list by keyboard", () => {
  it("is one tab stop whose rows the arrow keys move between, and keeps those keys to itself", async () => {
    jobsStore.reset();
    setBridge(new FakeBridge());
    replaceJobs([summary("job-a", { filename: "a.txt" }), summary("job-b", { filename: "b.txt" })]);
    const pageKeys: string[] = [];
    const onKey = (e: KeyboardEvent) => !e.defaultPrevented && pageKeys.push(e.key);
    window.addEventListener("keydown", onKey);
    try {
      render(<JobList onOpen={() => {}} />);
      const a = await screen.findByRole("button", { name: /^TXTa\.txt/ });
      const b = screen.getByRole("button", { name: /^TXTb\.txt/ });
      // Only the first row's buttons are tab stops.
      const stops = screen.getAllByRole("button").filter((el) => el.closest("li") && el.tabIndex === 0);
      expect(stops.every((el) => el.closest("li") === a.closest("li"))).toBe(true);

      a.focus();
      fireEvent.keyDown(a, { key: "ArrowDown" });
      expect(document.activeElement).toBe(b);
      expect(b.tabIndex).toBe(0);
      expect(a.tabIndex).toBe(-1);
      fireEvent.keyDown(b, { key: "Home" });
      expect(document.activeElement).toBe(a);
      // What pages a PDF listens on the window: the list's keys never reach it.
      expect(pageKeys).toEqual([]);
    } finally {
      window.removeEventListener("keydown", onKey);
    }
  });
});

describe("job list of a project", () => {
  it("keeps the project's totals while one of its files is translated", async () => {
    jobsStore.reset();
    forgetRunStates();
    setBridge(new FakeBridge());
    const file = (id: string, segmentCount: number, completedSegments: number) => ({
      id,
      filename: `${id}.md`,
      relativePath: `${id}.md`,
      format: "markdown",
      sourceLang: "en",
      targetLang: "zh-CN",
      translationStatus: "ready",
      segmentCount,
      completedSegments,
      failedSegments: 0,
      translatingSegments: 0,
      blockIds: [],
    });
    replaceJobs([
      summary("job-p", {
        filename: "docs",
        format: "markdown",
        fileCount: 2,
        sourceFiles: [file("file-1", 24, 0), file("file-2", 583, 66)],
        segmentCount: 607,
        completedSegments: 66,
      }),
    ]);
    act(() =>
      updateRun("job-p", () => ({
        ...IDLE_RUN,
        active: true,
        snapshot: {
          runId: "r",
          jobId: "job-p",
          translationFileId: "tr-file-1-zh-cn",
          state: "running",
          completedSegmentIds: [],
          failedSegmentIds: [],
          message: "",
          translationFile: {
            id: "tr-file-1-zh-cn",
            sourceFileId: "file-1",
            targetLang: "zh-CN",
            status: "translating",
            segmentCount: 24,
            completedSegments: 10,
            failedSegments: 0,
            updatedAt: "1",
            exportedAt: null,
          },
          segments: [],
        },
      })),
    );
    render(<JobList onOpen={() => {}} />);
    expect(await screen.findByText("76/607")).toBeTruthy();
    expect(screen.getByText("翻译中")).toBeTruthy();
  });
});
