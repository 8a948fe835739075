import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { summary } from "../../testing/builders";
import { JobList } from "./JobList";
import { jobsStore, replaceJobs } from "../../lib/jobsStore";

describe("job list", () => {
  it.each([
    ["from the snapshot's total", { summary: { totalPages: 12 }, pages: { sourcePageCount: 12 } }, null, "12 页"],
    ["from the source count when the snapshot has none", { summary: { totalPages: 0 }, pages: { sourcePageCount: 7 } }, null, "7 页"],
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
});
