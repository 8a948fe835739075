import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { summary } from "../../testing/builders";
import { JobList } from "./JobList";
import { jobsStore, replaceJobs } from "../../lib/jobsStore";
import { forgetPdfPageCounts, markPdfUnreadable } from "../../lib/pdfPageCount";
import { endPdfRunOverlay, forgetRunStates, setPdfRunOverlay } from "../../lib/runStore";

describe("job list", () => {
  it.each([
    ["from the snapshot's total", { summary: { totalPages: 12 }, pages: { sourcePageCount: 12 } }, null, "12 页"],
    [
      "from the source count when the snapshot has none",
      { summary: { totalPages: 0 }, pages: { sourcePageCount: 7 } },
      null,
      "7 页",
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
        .on("get_velmora_pdf_snapshot", () => ({ summary: { totalPages: 36 }, pages: { sourcePageCount: 36 } }))
        .on("list_velmora_jobs", () => []),
    );
    replaceJobs([summary("job-pdf", { format: "pdf", filename: "manual.pdf", status: "completed" })]);
    render(<JobList onOpen={() => {}} />);
    const meta = () => document.querySelector(".job-meta")!.textContent;
    expect(await screen.findByText("36 页")).toBeTruthy();
    act(() => setPdfRunOverlay("job-pdf", { state: "translating", completed: 12, failed: 1, total: 36 }));
    expect(meta()).toMatch(/^翻译中12\/36 页失败 1/);
    act(() => endPdfRunOverlay("job-pdf", true));
    expect(meta()).toMatch(/^已暂停12\/36 页/);
    act(() => endPdfRunOverlay("job-pdf", false));
    expect(meta()).toMatch(/^已完成36 页/);
    act(() => markPdfUnreadable("job-pdf", true));
    expect(meta()).toMatch(/^无法打开/);
  });
});
